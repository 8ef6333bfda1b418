// A scripted PortAudio for tests of the capture modules (header only).
//
//   auto port = std::make_shared<sonara::testing::FakePaPort>();
//   port->add_device("Mic", 1, 0, 16000.0);               // global index 0
//   port->default_input = 0;
//   sonara::AudioCaptureSeams seams; seams.port = port;
//   sonara::AudioCapture cap("microphone", ..., seams);
//   cap.start(0);
//   port->stream(0)->feed(bytes);                         // what the device "hears"
//
// Blocking streams hand out queued blocks; with none queued they wait, or,
// after idle_silence(), produce silence at a device-like pace. A "hang" item
// makes a read ignore stop/close until release(). Counters record opens,
// terminates, stops, closes and whether a stream was stopped or closed while
// a read was in progress.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "sonara_engine/paport.h"

namespace sonara::testing {

// Waits, with a deadline, until `pred` holds (what another thread does).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and with a zero limit pred is still called once.
  return pred();
}

// A blocking stream driven from two sides: the test queues items while the code under test sits in
// read(). mu_ guards the queue, the flags and the counters, and each change that could let a
// waiting read go on notifies cv_.
class FakeBlockingStream : public PaBlockingStream {
 public:
  explicit FakeBlockingStream(PaStreamParams params) : params_(params) {}

  // ---- script ----
  void feed(std::string bytes) { push({std::move(bytes), {}, false}); }
  void feed_error(std::string message) { push({{}, std::move(message), false}); }
  void feed_hang() { push({{}, {}, true}); }
  // released_ is never reset, so one release() frees the current hang and lets later hang items
  // return at once.
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // With nothing queued, a read returns zeros after `period` (a device's pace).
  void idle_silence(std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_period_ = period;
    cv_.notify_all();
  }
  // A failing stop() is still counted, but it throws before stopped_ is set, so a waiting read
  // goes on as if stop() had not been called. fail_close() does the same for close().
  void fail_stop(std::string message) { stop_error_ = std::move(message); }
  void fail_close(std::string message) { close_error_ = std::move(message); }

  // ---- PaBlockingStream ----
  std::string read(unsigned long frames) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++in_read_;
    // Declared after the lock, so it is destroyed first: in_read_ drops while mu_ is still held,
    // on a normal return and on a throw alike.
    struct Leave {
      FakeBlockingStream* self;
      ~Leave() {
        --self->in_read_;
        self->cv_.notify_all();
      }
    } leave{this};
    ++reads_;
    for (;;) {
      // The queue comes before the stopped and closed flags, so blocks fed before a stop can still
      // be read after it.
      if (!items_.empty()) {
        Item item = std::move(items_.front());
        items_.pop_front();
        if (item.hang) {
          // Set before the wait and announced through cv_, which is what wait_hanging() waits for.
          hanging_ = true;
          cv_.notify_all();
          // Waiting gives up mu_, so stop() and close() can run meanwhile and note that a read was
          // in progress. Their flags are not part of the condition; only release() ends this wait.
          cv_.wait(lock, [&] { return released_; });
          hanging_ = false;
          // Silence of the size asked for: 512 frames of 2 channels at 2 bytes a sample make 2048
          // zero bytes.
          return std::string(frames * static_cast<size_t>(params_.channels) * sample_size(params_.format), '\0');
        }
        if (item.error) throw RuntimeError(*item.error);
        // The block goes out exactly as fed, whatever number of frames was asked for, so a test
        // can hand over short or empty blocks.
        return item.bytes;
      }
      // Reached only with an empty queue. A read that was already waiting when the stream stopped
      // also ends here, after its wake-up.
      if (closed_ || stopped_) throw RuntimeError("[Errno -9983] Stream is stopped");
      if (idle_period_) {
        // True means an item arrived or the stream ended, and the loop sorts out which. False
        // means the whole period passed with neither, so one block of silence is due.
        if (cv_.wait_for(lock, *idle_period_, [&] { return !items_.empty() || closed_ || stopped_; })) continue;
        return std::string(frames * static_cast<size_t>(params_.channels) * sample_size(params_.format), '\0');
      }
      // No condition is needed here, since the loop checks everything again after each wake-up, a
      // spurious one included.
      cv_.wait(lock);
    }
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++stops_;
    // Noted before the scripted error can throw, so the observation holds for a failing stop as
    // well.
    if (in_read_ > 0) stopped_during_read_ = true;
    if (!stop_error_.empty()) throw RuntimeError(stop_error_);
    stopped_ = true;
    cv_.notify_all();
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
    if (in_read_ > 0) closed_during_read_ = true;
    if (!close_error_.empty()) throw RuntimeError(close_error_);
    closed_ = true;
    cv_.notify_all();
  }

  // ---- observations ----
  const PaStreamParams& params() const { return params_; }
  int reads() const { return locked([&] { return reads_; }); }
  int stops() const { return locked([&] { return stops_; }); }
  int closes() const { return locked([&] { return closes_; }); }
  bool stopped_during_read() const { return locked([&] { return stopped_during_read_; }); }
  bool closed_during_read() const { return locked([&] { return closed_during_read_; }); }
  bool hanging() const { return locked([&] { return hanging_; }); }
  // Waits until a read is blocked in a hang item.
  bool wait_hanging(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mu_);
    while (!hanging_) {
      // The wait takes mu_ again before it returns, so on a timeout hanging_ is read under the
      // lock and a hang that began at the last moment still counts.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return hanging_;
    }
    return true;
  }

 private:
  // One scripted answer to a read. hang is tested first, then error; otherwise bytes is returned,
  // even when empty.
  struct Item {
    std::string bytes;
    std::optional<std::string> error;
    bool hang = false;
  };
  void push(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Runs f under mu_. The getters' lambdas return by value, so the copy is made before the lock is
  // released.
  template <typename F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

  // Const after construction, which is why params() can hand out a reference without locking.
  const PaStreamParams params_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::optional<std::chrono::milliseconds> idle_period_;
  std::string stop_error_, close_error_;
  bool released_ = false, stopped_ = false, closed_ = false, hanging_ = false;
  bool stopped_during_read_ = false, closed_during_read_ = false;
  int in_read_ = 0, reads_ = 0, stops_ = 0, closes_ = 0;
};

// A callback stream with no thread of its own: deliver() runs the handler on the caller's thread
// and returns when the handler does. Nothing here is locked.
class FakeCallbackStream : public PaCallbackStream {
 public:
  FakeCallbackStream(PaStreamParams params, PaBlockHandler handler) : params_(params), handler_(std::move(handler)) {}

  void start() override {
    if (!start_error.empty()) throw RuntimeError(start_error);
    started = true;
  }
  void stop() override {
    ++stops;
    if (!stop_error.empty()) throw RuntimeError(stop_error);
  }
  void close() override {
    ++closes;
    if (!close_error.empty()) throw RuntimeError(close_error);
  }

  // Plays the audio thread: hands one block of interleaved float frames to the handler.
  void deliver(const std::vector<float>& interleaved, unsigned long status_flags = 0) {
    // Whole frames only: 7 floats in 2 channels count as 3 frames. The max() keeps a channel count
    // of 0 from dividing by zero.
    unsigned long frames = static_cast<unsigned long>(interleaved.size() / std::max(1, params_.channels));
    handler_(interleaved.data(), frames, status_flags);
  }
  const PaStreamParams& params() const { return params_; }

  std::string start_error, stop_error, close_error;
  bool started = false;
  int stops = 0, closes = 0;

 private:
  PaStreamParams params_;
  PaBlockHandler handler_;
};

// State shared by a FakePaPort and every instance it opened. Tests set the
// public fields before the code under test runs and read the counters after.
struct FakePaState {
  // Guards the state for the port and its instances. Each blocking stream has its own mutex, which
  // open_blocking_input() takes while holding this one, so the order is state first, then stream.
  std::mutex mu;
  // Devices by global index; host APIs list global indexes (empty: one API with all).
  std::vector<PaDeviceRecord> devices;
  std::vector<std::vector<int>> host_apis;
  std::optional<int> default_input;
  std::string default_input_error;           // default_input_device throws it
  std::map<int, std::string> device_info_errors;  // device_info(index) throws it
  std::string open_error;                    // open() throws RuntimeError
  bool open_missing = false;                 // open() throws MissingFacilityError
  std::string stream_open_error;             // open_*_input throws it
  std::string terminate_error;               // terminate() throws it (after counting)
  bool idle_silence = true;                  // new blocking streams produce silence when not fed
  std::chrono::milliseconds idle_period{5};

  // WASAPI loopback extension.
  bool wasapi_available = false;
  std::vector<PaDeviceRecord> loopback_devices;
  int loopback_walk_fail_after = -1;  // throw after this many devices (-1: never)
  std::optional<PaDeviceRecord> default_loopback;
  std::string default_loopback_error;

  // Observations.
  int opens = 0, wasapi_opens = 0, terminates = 0;
  // In opening order, across all instances. The shared pointers keep a stream open to inspection
  // after the code under test has dropped it.
  std::vector<std::shared_ptr<FakeBlockingStream>> streams;
  std::vector<std::shared_ptr<FakeCallbackStream>> callback_streams;
};

class FakePaInstance : public PaInstance {
 public:
  explicit FakePaInstance(std::shared_ptr<FakePaState> st) : st_(std::move(st)) {}
  ~FakePaInstance() override {
    // Like the real instance: one not terminated explicitly is terminated when dropped.
    std::lock_guard<std::mutex> lock(st_->mu);
    // terminated_ keeps the count at one per instance, whether it was terminated explicitly or
    // just dropped.
    if (!terminated_) ++st_->terminates;
  }

  void terminate() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (terminated_) return;
    // Set before the scripted error throws, so neither a second call nor the destructor counts
    // this instance again.
    terminated_ = true;
    ++st_->terminates;
    if (!st_->terminate_error.empty()) throw RuntimeError(st_->terminate_error);
  }
  bool terminated() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return terminated_;
  }

  int host_api_device_count(int host_api) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    // With no APIs scripted, API 0 owns all devices and any other index is an error.
    if (st_->host_apis.empty()) {
      if (host_api != 0) throw RuntimeError("[Errno -9978] Invalid host api info");
      return static_cast<int>(st_->devices.size());
    }
    if (host_api < 0 || host_api >= static_cast<int>(st_->host_apis.size())) {
      throw RuntimeError("[Errno -9978] Invalid host api info");
    }
    return static_cast<int>(st_->host_apis[host_api].size());
  }
  int host_api_device_index_to_device_index(int host_api, int position) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    // The single implied API lists the devices in global order, so position and global index are
    // the same number.
    if (st_->host_apis.empty()) return position;
    // With host_apis {{0, 2}, {1}}, API 0 at position 1 gives global index 2. A bad index makes
    // at() throw std::out_of_range, not RuntimeError.
    return st_->host_apis.at(host_api).at(position);
  }
  int device_count() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    return static_cast<int>(st_->devices.size());
  }
  PaDeviceRecord device_info(int index) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto err = st_->device_info_errors.find(index);
    // Looked up before the range check, so an error can be scripted for an index that has no
    // device.
    if (err != st_->device_info_errors.end()) throw RuntimeError(err->second);
    if (index < 0 || index >= static_cast<int>(st_->devices.size())) {
      throw RuntimeError("[Errno -9996] Invalid device index");
    }
    return st_->devices[index];
  }
  std::optional<int> default_input_device() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->default_input_error.empty()) throw RuntimeError(st_->default_input_error);
    return st_->default_input;
  }

  std::shared_ptr<PaBlockingStream> open_blocking_input(const PaStreamParams& params) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->stream_open_error.empty()) throw RuntimeError(st_->stream_open_error);
    if (params.device && (*params.device < 0 || *params.device >= static_cast<int>(st_->devices.size()))) {
      throw RuntimeError("[Errno -9996] Invalid device");
    }
    // An unset device means the default input, so one must be scripted; the stream's params()
    // still show the device as unset.
    if (!params.device && !st_->default_input) throw RuntimeError("[Errno -9996] No default input device available");
    auto s = std::make_shared<FakeBlockingStream>(params);
    // Applied once, at opening: later changes to the state's idle fields reach only streams opened
    // afterwards.
    if (st_->idle_silence) s->idle_silence(st_->idle_period);
    st_->streams.push_back(s);
    return s;
  }
  std::shared_ptr<PaCallbackStream> open_callback_input(const PaStreamParams& params, PaBlockHandler handler) override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->stream_open_error.empty()) throw RuntimeError(st_->stream_open_error);
    auto s = std::make_shared<FakeCallbackStream>(params, std::move(handler));
    st_->callback_streams.push_back(s);
    return s;
  }

  void for_each_loopback_device(const std::function<void(const PaDeviceRecord&)>& visit) override {
    std::vector<PaDeviceRecord> devices;
    int fail_after;
    {
      // Copies the list and drops the lock before visiting, because visit may call back into this
      // instance and mu is not recursive.
      std::lock_guard<std::mutex> lock(st_->mu);
      devices = st_->loopback_devices;
      fail_after = st_->loopback_walk_fail_after;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
      // With a limit of 2 and three devices, devices 0 and 1 are visited and then the walk throws.
      // A limit at or past the end of the list never throws.
      if (fail_after >= 0 && static_cast<int>(i) == fail_after) throw RuntimeError("device walk failed");
      visit(devices[i]);
    }
  }
  std::optional<PaDeviceRecord> default_wasapi_loopback_device() override {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->default_loopback_error.empty()) throw RuntimeError(st_->default_loopback_error);
    return st_->default_loopback;
  }

 private:
  std::shared_ptr<FakePaState> st_;
  bool terminated_ = false;  // guarded by st_->mu
};

class FakePaPort : public PaPort {
 public:
  FakePaPort() : st(std::make_shared<FakePaState>()) {}

  std::shared_ptr<PaInstance> open() override {
    std::lock_guard<std::mutex> lock(st->mu);
    // Failed opens throw before the counter moves, so opens counts only instances handed out, and
    // terminates can be compared with it.
    if (st->open_missing) throw MissingFacilityError("PortAudio 无法加载");
    if (!st->open_error.empty()) throw RuntimeError(st->open_error);
    ++st->opens;
    return std::make_shared<FakePaInstance>(st);
  }
  std::shared_ptr<PaInstance> open_wasapi_loopback() override {
    std::lock_guard<std::mutex> lock(st->mu);
    if (!st->wasapi_available) throw MissingFacilityError("PortAudio WASAPI loopback 扩展不可用");
    if (!st->open_error.empty()) throw RuntimeError(st->open_error);
    ++st->wasapi_opens;
    // A loopback open counts in both counters, so opens is the total of both kinds.
    ++st->opens;
    return std::make_shared<FakePaInstance>(st);
  }

  // Appends a device and returns its global index.
  int add_device(const std::string& name, int max_in, int max_out, double rate, int host_api = 0) {
    std::lock_guard<std::mutex> lock(st->mu);
    PaDeviceRecord d;
    // The size before the append is the new index: the first device gets 0.
    d.index = static_cast<int>(st->devices.size());
    d.name = name;
    d.max_input_channels = max_in;
    d.max_output_channels = max_out;
    d.default_sample_rate = rate;
    // Only labels the record. A test that fills host_apis must list the returned index there
    // itself.
    d.host_api = host_api;
    st->devices.push_back(d);
    return d.index;
  }
  // Null until the i-th stream has been opened, so a test can poll for it while another thread
  // starts the capture.
  std::shared_ptr<FakeBlockingStream> stream(size_t i) {
    std::lock_guard<std::mutex> lock(st->mu);
    return i < st->streams.size() ? st->streams[i] : nullptr;
  }
  std::shared_ptr<FakeCallbackStream> callback_stream(size_t i) {
    std::lock_guard<std::mutex> lock(st->mu);
    return i < st->callback_streams.size() ? st->callback_streams[i] : nullptr;
  }
  int opens() {
    std::lock_guard<std::mutex> lock(st->mu);
    return st->opens;
  }
  int terminates() {
    std::lock_guard<std::mutex> lock(st->mu);
    return st->terminates;
  }

  // Shared with each instance, so the state outlives the port for as long as an instance is held.
  std::shared_ptr<FakePaState> st;
};

}  // namespace sonara::testing
