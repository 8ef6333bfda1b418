// System audio through the capture program `soundsiphon`.
//
//   sonara::ScreenCaptureAudioSource src;
//   src.start();                                   // FileNotFoundError: no program found
//   while (auto chunk = src.read_chunk(true, 0.5)) feed(*chunk);
//   src.stop();
//
// The program writes raw float32 little-endian mono 16 kHz samples on its
// standard output; a reader thread reads them in blocks of CHUNK_SIZE bytes and
// puts each block, as signed 16-bit little-endian samples (normally 512 samples,
// 1024 bytes; only the last block before the program's end may be shorter), on an
// unbounded queue. The program's standard error is read on its own thread and
// logged; its standard input is its lifeline, closed by stop().
//
// Threads: start/stop/read_chunk come from the controlling thread (read_chunk may
// come from another consumer thread too); is_running/helper_path/child_pid may be
// read from any thread. The reader thread never outlives the state it uses: a
// reader that does not end within the join time-out is detached with that state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blockingqueue.h"
#include "common/childproc.h"
#include "common/ownedthread.h"
#include "common/platform.h"

namespace sonara {

// The finder's inputs, gathered from the running process by
// _helper_search_places(); tests build their own.
struct HelperSearchPlaces {
  std::optional<std::string> env_path;            // SONARA_SOUNDSIPHON_PATH when set
  std::optional<std::string> packaged_resources;  // resource directory, packaged application only
  std::vector<std::string> engine_candidates;     // full paths beside the engine, in order
  std::optional<std::string> path_env;            // PATH
};

// The places of this process: the environment variable, the packaged resource
// directory (when packaged), `bin/soundsiphon` two levels above the binary that
// holds the engine, `soundsiphon` beside that binary, the build tree's own copy in
// a development build, and PATH.
HelperSearchPlaces _helper_search_places(Platform platform = build_platform());

// First hit: the variable's path when something exists there (a directory counts
// too); `<resources>/bin/soundsiphon` when it exists; the engine candidates that
// exist; the first executable regular file `soundsiphon` on PATH (as `which`).
std::optional<std::string> _find_helper_in(const HelperSearchPlaces& places);

// Path of the capture program, or nothing. Throws nothing of its own.
std::optional<std::string> _find_helper();

// Where the packaged application keeps its resources (`bin/soundsiphon` inside):
// `<bundle>/Contents/Resources` on macOS, the executable's directory elsewhere.
std::string _packaged_resources_dir(Platform platform = build_platform());
// The same for the executable at `executable`.
std::string _packaged_resources_dir(Platform platform, const std::string& executable);

struct ScreenCaptureOptions {
  // Finds the program; _find_helper when empty.
  std::function<std::optional<std::string>()> find_helper;
  // Starts the program; ChildProcess::spawn when empty.
  std::function<std::unique_ptr<ChildProcess>(SpawnOptions)> spawn;
  double terminate_wait_s = 3.0;  // wait for the program after the termination signal
  double join_wait_s = 2.0;       // wait for the reader thread
};

class ScreenCaptureAudioSource {
 public:
  static constexpr int CHUNK_SAMPLES = 512;              // samples per read from the child
  static constexpr int CHUNK_SIZE = CHUNK_SAMPLES * 4;  // bytes of float32 per read

  ScreenCaptureAudioSource();
  explicit ScreenCaptureAudioSource(ScreenCaptureOptions options);
  ~ScreenCaptureAudioSource();  // stop()
  ScreenCaptureAudioSource(const ScreenCaptureAudioSource&) = delete;
  ScreenCaptureAudioSource& operator=(const ScreenCaptureAudioSource&) = delete;

  // The chunk queue: created with the source, never replaced, never emptied by it;
  // chunks of an earlier run are still there after stop and a new start.
  BlockingQueue<std::string>& audio_queue() { return *_audio_queue; }
  std::shared_ptr<BlockingQueue<std::string>> shared_audio_queue() const { return _audio_queue; }

  // Finds and starts the program (device_index is accepted and ignored: the
  // program always captures the first display's audio). Already running: logs
  // a warning and returns. Throws FileNotFoundError when no program is found,
  // and the process-creation error (FileNotFoundError / FileSystemError) when it
  // cannot be started; the source then stays idle.
  void start(std::optional<int> device_index = std::nullopt);

  // Closes the program's lifeline, sends the termination signal and waits up to
  // terminate_wait_s; a program still running then is killed and reaped. Joins the
  // reader up to join_wait_s. Idempotent; throws nothing.
  void stop();

  // The next chunk: block=false does not wait; timeout in seconds (none = no
  // limit). Nothing when no chunk came.
  std::optional<std::string> read_chunk(bool block = true, std::optional<double> timeout = std::nullopt);

  // True from a successful start until stop, also after the program has ended by itself.
  bool is_running() const { return is_running_.load(); }
  // The program used by the last start (set before the child is started).
  std::optional<std::string> helper_path() const;
  // The running child's process id (from start until stop), else nothing.
  std::optional<pid_t> child_pid() const;

 private:
  struct ReaderRun;
  static void _reader_loop(ReaderRun& run, ThreadControl& ctl);

  ScreenCaptureOptions options_;
  const std::shared_ptr<BlockingQueue<std::string>> _audio_queue;
  std::atomic<bool> is_running_{false};

  mutable std::mutex mu_;
  std::shared_ptr<ChildProcess> _proc;       // guarded by mu_
  std::shared_ptr<ReaderRun> run_;           // guarded by mu_
  OwnedThread _thread;                       // the reader; only touched by start/stop
  std::optional<std::string> _helper_path;   // guarded by mu_
};

}  // namespace sonara
