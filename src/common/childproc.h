// The one child-process helper of the whole system: every program Sonara starts
// (the system-audio capture program, the file opener, ...) goes through it.
//
//   sonara::SpawnOptions opts;
//   opts.argv = {"/usr/bin/soundsiphon"};
//   opts.stderr_lines = [](const std::string& line) { logger().info("%s", line); };
//   auto child = sonara::ChildProcess::spawn(std::move(opts));   // throws on failure
//   std::string block = child->read_stdout(2048);                 // < 2048 only at EOF
//   child->close_stdin();
//   child->terminate();
//   if (!child->wait_for(std::chrono::seconds(3))) child->kill_and_reap();
//
// What it guarantees:
// - No shell: argv[0] is the program (a path, or a name looked up on PATH when
//   `search_path` is set), the other elements are passed as they are.
// - The parent's ends of the pipes are close-on-exec, and the child gets only its
//   three standard streams: every other descriptor of the parent is closed in it.
//   The child starts with an empty signal mask and default signal actions.
// - A failure to start (no such program, not executable, not a program) is thrown
//   from spawn(): FileNotFoundError for a missing program, FileSystemError otherwise,
//   with the system's text, e.g. "[Errno 13] Permission denied: '/x'".
// - Standard error, when a line sink is given, is read on the object's own thread
//   and handed over line by line, so a child that writes a lot there never blocks.
// - No zombie: the destructor kills a child that is still running and reaps it.
//   A caller who wants the child to outlive the object must not use this class.
//
// Threads: terminate/kill/poll/wait_for/pid may be called from any thread, also
// while another thread waits in wait() (a signal can end that wait). The
// standard output is read by one thread at a time; close_stdout() must not run
// while a read is in progress (the descriptor would be freed under it). The line
// sink runs on the object's standard-error thread and must not throw (an
// exception from it is swallowed).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonara {

// How one standard stream of the child is connected.
enum class ChildStream {
  kPipe,     // a new pipe; the parent holds the other end
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program; must not be empty
  bool search_path = false;       // look argv[0] up on PATH when it has no '/'
  // Variables added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env_add;
  std::optional<std::string> cwd;  // working directory of the child; inherited when empty

  ChildStream stdin_mode = ChildStream::kPipe;
  ChildStream stdout_mode = ChildStream::kPipe;
  ChildStream stderr_mode = ChildStream::kPipe;
  // With stderr_mode kPipe and a sink: standard error is read on the object's own
  // thread and each line (without its line feed; a last unterminated line too) is
  // given to the sink. Without a sink the caller reads stderr_fd() itself.
  std::function<void(const std::string& line)> stderr_lines;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal
  int code = 0;           // exit status, or the signal number when signaled

  // Python-style return code: the exit status, or minus the signal number.
  int returncode() const { return signaled ? -code : code; }
  bool success() const { return !signaled && code == 0; }
  // "0", "1", "signal 15 (SIGTERM)"...
  std::string describe() const;
};

class ChildProcess {
 public:
  // Starts the child; throws FileNotFoundError / FileSystemError / ValueError
  // (empty argv) when it cannot be started. Nothing is left behind on failure.
  static std::unique_ptr<ChildProcess> spawn(SpawnOptions options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // Parent ends of the pipes, -1 when not piped or already closed.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;  // -1 as well when the line thread owns it

  // Writes all of `data` to the child's standard input, waiting while the pipe is
  // full. False when the child has closed its end (no SIGPIPE reaches the
  // parent), stdin is not a pipe, or close_stdin() cut the write short.
  bool write_stdin(std::string_view data);
  // Closes the parent's end of standard input (the child sees end of file); a
  // write_stdin() in progress on another thread gives up within about 50 ms
  // first. Idempotent.
  void close_stdin();

  // Reads up to `max_bytes` from standard output, waiting until all of them have
  // come or the output has ended: fewer bytes only at the end, "" at the end.
  std::string read_stdout(size_t max_bytes);
  // Reads what is there (at least 1 byte, waiting for it), up to max_bytes; "" at the end.
  std::string read_stdout_some(size_t max_bytes);
  // Reads standard output to its end.
  std::string read_stdout_all();
  void close_stdout();

  // Sends a signal; does nothing once the child has been reaped (so a recycled
  // pid is never hit). Returns false only when kill(2) itself failed.
  bool send_signal(int sig);
  bool terminate();  // SIGTERM
  bool kill();       // SIGKILL

  // Reaps the child if it has ended; its status, or nothing while it runs.
  std::optional<ExitStatus> poll();
  // Waits at most `timeout` for the child to end; nothing when it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::duration<double> timeout);
  // Waits as long as it takes.
  ExitStatus wait();
  // SIGKILL (when still running) and wait: always returns the final status.
  ExitStatus kill_and_reap();
  // The status once reaped, without waiting.
  std::optional<ExitStatus> exit_status() const;

  // Waits at most `timeout` for the standard-error thread to hand over the last
  // line (it ends when every holder of the pipe's write end has closed it).
  // True when the thread has ended (or there is none).
  bool wait_stderr_drained(std::chrono::duration<double> timeout);

 private:
  ChildProcess() = default;
  void start_stderr_thread(int fd, std::function<void(const std::string&)> sink);
  void stop_stderr_thread();
  std::optional<ExitStatus> reap_locked(bool block);
  // Blocks until the child has ended, without reaping it and without reap_mu_.
  void wait_until_ended();

  std::vector<std::string> argv_;
  pid_t pid_ = -1;

  std::mutex stdin_mu_;              // held by a write in progress and by close_stdin
  std::atomic<int> stdin_fd_{-1};    // changed under stdin_mu_; non-blocking
  std::atomic<bool> stdin_closing_{false};

  mutable std::mutex fd_mu_;
  int stdout_fd_ = -1;  // guarded by fd_mu_; read without the lock by the one reading thread
  int stderr_fd_ = -1;  // guarded by fd_mu_; -1 when the line thread owns it

  mutable std::mutex reap_mu_;
  std::optional<ExitStatus> status_;  // guarded by reap_mu_; set once reaped

  // Standard-error line thread.
  struct StderrState;
  std::shared_ptr<StderrState> stderr_state_;
  std::thread stderr_thread_;
};

// ---------------------------------------------------------------------------
// Running a program to its end.
//
//   RunResult r = run_process({"xdg-open", path}, {.timeout_s = 10.0});
//   if (!r.status.success()) logger().warning("打开失败: %s", r.err);

struct RunOptions {
  std::string input;                // written to standard input, which is then closed
  std::optional<double> timeout_s;  // the program is killed after this long; none = no limit
  std::vector<std::pair<std::string, std::string>> env_add;
  std::optional<std::string> cwd;
  bool search_path = true;  // argv[0] without '/' is looked up on PATH
  // The program uses this process's own standard input, output and error:
  // nothing is captured (out and err stay empty) and `input` must be empty.
  bool inherit_streams = false;
};

struct RunResult {
  ExitStatus status;
  std::string out;         // all of standard output
  std::string err;         // all of standard error
  bool timed_out = false;  // killed at the time-out (status then says SIGKILL)
};

// Runs argv to its end and collects both outputs. Output still held open by a
// program's own children (a browser started by an opener, say) is collected
// only until the program itself has ended. Throws what ChildProcess::spawn throws.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// The seam for code that runs programs: production passes system_process_runner(),
// tests a FakeProcessRunner.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
};

// run_process behind the seam; one shared, stateless instance.
ProcessRunner& system_process_runner();

// Records every call and answers from a script: the next queued result, or a
// default success with empty output when none is queued. Thread-safe.
class FakeProcessRunner : public ProcessRunner {
 public:
  struct Call {
    std::vector<std::string> argv;
    RunOptions options;
  };
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override;
  void push_result(RunResult result);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;       // guarded by mu_
  std::vector<RunResult> script_;  // guarded by mu_; answered front first
};

}  // namespace sonara
