// A live audio source for engine tests and benchmarks: plays 16 kHz mono
// samples in 512-sample chunks, either all at once (everything is queued the
// moment it starts) or paced at a multiple of real time, and can fail after a
// given number of chunks the way a lost device does. Header-only; programs
// that include it link the engine.
//
//   auto src = std::make_shared<sonara::testing::FakeLiveSource>(samples);
//   seams.make_audio_source = sonara::testing::FakeLiveSource::factory(src);
//   ...
//   src->played_at(sample);   // monotonic seconds at which a sample was "heard"
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sonara_engine/core.h"

namespace sonara::testing {

struct FakeLiveSourceOptions {
  double speed = 0.0;                       // times real time; 0: everything at once
  int64_t total_samples = -1;               // -1: the samples once; more: they repeat
  std::optional<int64_t> fail_after_chunks;  // then nothing more and failure() says why
  std::string fail_start;                   // non-empty: start() throws this
  size_t chunk_samples = 512;
};

class FakeLiveSource : public LiveAudioSource {
 public:
  explicit FakeLiveSource(std::vector<int16_t> samples, FakeLiveSourceOptions o = {})
      : samples_(std::move(samples)), o_(o) {
    total_ = o_.total_samples >= 0 ? o_.total_samples : static_cast<int64_t>(samples_.size());
  }

  // A seam that hands out this source (shared: the test keeps a hold on it).
  static std::function<std::unique_ptr<LiveAudioSource>(const std::string&)> factory(
      std::shared_ptr<FakeLiveSource> src) {
    return [src](const std::string&) -> std::unique_ptr<LiveAudioSource> { return std::make_unique<Handle>(src); };
  }

  void start(std::optional<int>) override {
    if (!o_.fail_start.empty()) throw std::runtime_error(o_.fail_start);
    std::lock_guard<std::mutex> lock(mu_);
    t0_ = std::chrono::steady_clock::now();
    started_ = true;
  }

  std::optional<AudioChunk> read_chunk(std::chrono::duration<double> timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (true) {
      if (!started_ || failed_ || pos_ >= limit_locked()) return std::nullopt;
      if (o_.fail_after_chunks && chunks_ >= *o_.fail_after_chunks) {
        failed_ = true;
        return std::nullopt;
      }
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(o_.chunk_samples), total_ - pos_);
      const auto due = due_locked(pos_ + n);
      if (std::chrono::steady_clock::now() >= due) {
        AudioChunk out(static_cast<size_t>(n) * 2, '\0');
        for (int64_t i = 0; i < n; ++i) {
          const auto v = static_cast<uint16_t>(samples_[static_cast<size_t>((pos_ + i) % samples_.size())]);
          out[2 * i] = static_cast<char>(v & 0xff);
          out[2 * i + 1] = static_cast<char>(v >> 8);
        }
        pos_ += n;
        ++chunks_;
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      cv_.wait_until(lock, std::min(due, deadline));
    }
  }

  std::optional<std::string> failure() const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed_) return std::string("设备已断开");
    return std::nullopt;
  }

  // Chunks due by now stay readable; nothing later comes.
  void stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_at_) return;
    int64_t played = total_;
    if (o_.speed > 0 && started_) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
      played = std::min<int64_t>(total_, static_cast<int64_t>(secs * o_.speed * 16000));
      played -= played % static_cast<int64_t>(o_.chunk_samples);
    }
    stopped_at_ = std::max(played, pos_);
    ++stops;
    cv_.notify_all();
  }
  void close() override { ++closes; }

  // Monotonic time at which sample `index` is played.
  std::chrono::steady_clock::time_point played_at(int64_t index) const {
    std::lock_guard<std::mutex> lock(mu_);
    return due_locked(index);
  }
  int64_t position() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pos_;
  }
  bool finished() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pos_ >= limit_locked();
  }

  std::atomic<int> stops{0};
  std::atomic<int> closes{0};

 private:
  // Forwards to a shared source so the engine may own "its" source.
  struct Handle : LiveAudioSource {
    explicit Handle(std::shared_ptr<FakeLiveSource> s) : s(std::move(s)) {}
    void start(std::optional<int> d) override { s->start(d); }
    std::optional<AudioChunk> read_chunk(std::chrono::duration<double> t) override { return s->read_chunk(t); }
    std::optional<std::string> failure() const override { return s->failure(); }
    void stop() override { s->stop(); }
    void close() override { s->close(); }
    std::shared_ptr<FakeLiveSource> s;
  };

  int64_t limit_locked() const { return stopped_at_ ? *stopped_at_ : total_; }
  std::chrono::steady_clock::time_point due_locked(int64_t sample_end) const {
    if (o_.speed <= 0) return t0_;
    return t0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(sample_end) / 16000.0 / o_.speed));
  }

  const std::vector<int16_t> samples_;
  const FakeLiveSourceOptions o_;
  int64_t total_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point t0_;  // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  bool failed_ = false;                       // guarded by mu_
  int64_t pos_ = 0;                           // guarded by mu_
  int64_t chunks_ = 0;                        // guarded by mu_
  std::optional<int64_t> stopped_at_;         // guarded by mu_
};

// Tone bursts (speech stand-ins for an energy detector) and silences: each
// pair is (seconds of tone, seconds of silence after it).
inline std::vector<int16_t> tone_bursts(const std::vector<std::pair<double, double>>& parts, double lead = 0.5) {
  std::vector<int16_t> out(static_cast<size_t>(lead * 16000), 0);
  for (const auto& [tone, gap] : parts) {
    const auto n = static_cast<size_t>(tone * 16000);
    for (size_t i = 0; i < n; ++i) {
      out.push_back(static_cast<int16_t>(9000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0)));
    }
    out.resize(out.size() + static_cast<size_t>(gap * 16000), 0);
  }
  return out;
}

}  // namespace sonara::testing
