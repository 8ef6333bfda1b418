/*
 * Runs child programs with fork and execve, exchanges data with them over pipes and collects each
 * exit status once. spawn() prepares everything in the parent, run_child() sets up the child, and
 * a close-on-exec pipe reports whether execve worked. The status is cached under reap_mu_, so
 * signals and waits from several threads agree on whether the pid is still ours. Standard input
 * has its own lock and closing flag, and standard error can go line by line to a callback on a
 * reader thread. run_process() builds on this to run a program to its end; FakeProcessRunner
 * answers from a script instead.
 */
#include "common/childproc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/hostpaths.h"

extern char** environ;

namespace sonara {

namespace {

// "[Errno 13] Permission denied: '/x'": the form users and logs already know.
std::string errno_text(int err, const std::string& what) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!what.empty()) text += ": '" + what + "'";
  return text;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
  // ENOENT has its own type, so callers can tell a missing program or working directory from other
  // failures.
  if (err == ENOENT) throw FileNotFoundError(errno_text(err, what));
  throw FileSystemError(errno_text(err, what));
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // The -1 makes a second call harmless, which spawn()'s cleanup relies on.
    fd = -1;
  }
}

// What execvp would run for `name`, looked up in the parent so the child only execs.
std::optional<std::string> search_path_for(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The fallback list is used only when PATH is unset; an empty PATH is passed on as it is.
  return find_in_search_path(path ? path : "/usr/local/bin:/usr/bin:/bin", name);
}

// Both ends close-on-exec; throws on failure.
void make_pipe(int fds[2]) {
#if defined(__APPLE__)
  // No pipe2 here: a fork on another thread between the two calls could leak
  // the ends into that child, which the close-all in our own children makes harmless.
  if (::pipe(fds) != 0) throw_errno(errno, "pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  // The flag is set in the same call, so a fork on another thread cannot slip in between and
  // inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
#endif
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return nullptr;
  }
}

int open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, "/dev/null");
  return fd;
}

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct ChildPlan {
  std::string program;
  // Points into the strings of SpawnOptions::argv, which must stay put until after the fork.
  std::vector<char*> argv;
  // Owns the KEY=value texts that envp points into.
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int std_fds[3] = {-1, -1, -1};  // child's ends; -1 = inherit
  int err_w = -1;                 // reports exec failures
  // Upper bound of the loop that closes descriptors one by one; spawn() replaces it with the
  // process limit when that is finite.
  int max_fd = 1024;
};

// Sent as raw bytes from child to parent. It is far smaller than PIPE_BUF, so it arrives whole or
// not at all.
struct ExecFailure {
  int stage;  // 0 exec, 1 chdir, 2 descriptor set-up
  int err;
};

[[noreturn]] void child_fail(int err_w, int stage) {
  // errno is taken before the write can change it. Ending with _exit skips the exit handlers and
  // unflushed stdio buffers copied from the parent, which would otherwise run or be written twice.
  ExecFailure f{stage, errno};
  ssize_t ignored = ::write(err_w, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Default signal actions and an empty mask: ignored signals (SIGPIPE in
  // particular) would otherwise be inherited across exec.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The system does not let the action of these two be changed.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move our ends above 2 first so that putting one in place never clobbers another.
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = plan.std_fds[i];
    if (fds[i] >= 0 && fds[i] < 3) {
      // Suppose stdout's end is descriptor 0 and stdin's is 4: dup2(4, 0) would overwrite stdout's
      // end before it was used. Asking for a number of at least 3 avoids this.
      fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) child_fail(plan.err_w, 2);
    }
  }
  for (int i = 0; i < 3; ++i) {
    // The copy made by dup2 is not close-on-exec, so it survives into the program. A -1 leaves the
    // inherited stream alone.
    if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) child_fail(plan.err_w, 2);
  }
  // Done before execve, so a relative program path is resolved against the new directory.
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.err_w, 1);

  // Nothing but the three standard streams reaches the program.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
  {
    // Runs when close_range is not available or fails. err_w is spared because a failing execve
    // must still be reported through it; a successful one closes it by its flag.
    for (int fd = 3; fd < plan.max_fd; ++fd) {
      if (fd != plan.err_w) ::close(fd);
    }
  }
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only if execve returned, which it does only on failure.
  child_fail(plan.err_w, 0);
}

}  // namespace

std::string ExitStatus::describe() const {
  // Exit code 3 gives "3", a code of -1 gives "unknown", and signal 9 gives "signal 9 (SIGKILL)".
  // A signal without a name in the table shows its number alone.
  if (!signaled) return code < 0 ? std::string("unknown") : std::to_string(code);
  const char* name = signal_name(code);
  std::string text = "signal " + std::to_string(code);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

// Held by shared_ptr from both the object and the reader thread. A byte written to wake_w ends the
// reader's poll(), and done means its last line has been delivered.
struct ChildProcess::StderrState {
  int fd = -1;
  int wake_r = -1;
  int wake_w = -1;
  std::function<void(const std::string&)> sink;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

std::unique_ptr<ChildProcess> ChildProcess::spawn(SpawnOptions options) {
  if (options.argv.empty()) throw ValueError("argv must not be empty");

  ChildPlan plan;
  plan.program = options.argv[0];
  // As with execvp, a name containing a slash is not searched for. The program still sees the name
  // as given in argv[0]; only the path to execute changes.
  if (options.search_path && plan.program.find('/') == std::string::npos) {
    auto found = search_path_for(plan.program);
    if (!found) throw_errno(ENOENT, plan.program);
    plan.program = *found;
  }
  for (auto& a : options.argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);

  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An added variable replaces the inherited one: HOME=/a in the parent and HOME set to /b in
    // env_add leave only HOME=/b.
    for (const auto& [k, v] : options.env_add) replaced = replaced || k == key;
    if (!replaced) plan.env_store.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env_add) plan.env_store.push_back(k + "=" + v);
  // Pointers are taken only once env_store is complete, since a growing vector may move its
  // strings.
  for (auto& e : plan.env_store) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (options.cwd) plan.cwd = options.cwd->c_str();

  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // The cap keeps the closing loop short when the limit is huge. An infinite or unreadable limit
    // leaves the default of 1024.
    plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 65536));
  }

  // Parent ends (kept) and child ends (closed after fork), per standard stream.
  int parent_end[3] = {-1, -1, -1};
  int child_end[3] = {-1, -1, -1};
  int err_pipe[2] = {-1, -1};
  // Can run at any stage: ends not yet made, or already closed, are -1 and are skipped.
  auto cleanup = [&] {
    for (int i = 0; i < 3; ++i) {
      close_fd(parent_end[i]);
      close_fd(child_end[i]);
    }
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
  };
  try {
    const ChildStream modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == ChildStream::kPipe) {
        int p[2];
        make_pipe(p);
        // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
        child_end[i] = i == 0 ? p[0] : p[1];
        parent_end[i] = i == 0 ? p[1] : p[0];
      } else if (modes[i] == ChildStream::kNull) {
        child_end[i] = open_null(i == 0 ? O_RDONLY : O_WRONLY);
      }
      // Still -1 for an inherited stream, which tells run_child() to leave it untouched.
      plan.std_fds[i] = child_end[i];
    }
    make_pipe(err_pipe);
    plan.err_w = err_pipe[1];
  } catch (...) {
    cleanup();
    throw;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved because the closes in cleanup may change errno.
    int err = errno;
    cleanup();
    throw_errno(err, plan.program);
  }
  if (pid == 0) run_child(plan);

  // If the parent kept the write ends of stdout and stderr, it would never see end of file on
  // them.
  for (int i = 0; i < 3; ++i) close_fd(child_end[i]);
  // For the same reason: with our own write end open, the read below would never end after a
  // successful execve.
  close_fd(err_pipe[1]);
  ExecFailure failure{};
  ssize_t got;
  do {
    // Blocks until the child has either failed or become the program. End of file means execve
    // worked and closed the pipe; a full record means a set-up step failed.
    got = ::read(err_pipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close_fd(err_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int st;
    // The failed child is about to exit and is collected here so that no zombie stays behind.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    // Stage 1 is the failed chdir, which is tried only when cwd is set, so the dereference is
    // valid.
    const std::string& what = failure.stage == 1 ? *options.cwd : plan.program;
    throw_errno(failure.err, what);
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->argv_ = std::move(options.argv);
  child->pid_ = pid;
  if (parent_end[0] >= 0) {
    // Writes wait in poll(), so that close_stdin() can always cut them short.
    ::fcntl(parent_end[0], F_SETFL, ::fcntl(parent_end[0], F_GETFL) | O_NONBLOCK);
  }
  child->stdin_fd_ = parent_end[0];
  child->stdout_fd_ = parent_end[1];
  // With a callback the reader thread's state owns this descriptor; otherwise the caller reads it
  // through stderr_fd().
  if (parent_end[2] >= 0 && options.stderr_lines) {
    // On failure the fd is closed and the unique_ptr's destructor kills and reaps.
    child->start_stderr_thread(parent_end[2], std::move(options.stderr_lines));
  } else {
    child->stderr_fd_ = parent_end[2];
  }
  return child;
}

ChildProcess::~ChildProcess() {
  close_stdin();
  {
    std::lock_guard<std::mutex> lock(reap_mu_);
    // A child whose status was never collected is killed and waited for, so destroying the object
    // leaves neither a running child nor a zombie.
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap_locked(true);
    }
  }
  // The last lines normally follow the child's end at once; a grandchild that
  // still holds the pipe must not hold us up.
  wait_stderr_drained(std::chrono::milliseconds(200));
  stop_stderr_thread();
  std::lock_guard<std::mutex> lock(fd_mu_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

int ChildProcess::stdin_fd() const { return stdin_fd_.load(); }
int ChildProcess::stdout_fd() const {
  std::lock_guard<std::mutex> lock(fd_mu_);
  return stdout_fd_;
}
int ChildProcess::stderr_fd() const {
  std::lock_guard<std::mutex> lock(fd_mu_);
  return stderr_fd_;
}

// Writes all of data or returns false, in which case part of it may already have reached the
// child. stdin_mu_ is held throughout, so two writers cannot interleave and the descriptor cannot
// be closed under a running write.
bool ChildProcess::write_stdin(std::string_view data) {
  std::lock_guard<std::mutex> lock(stdin_mu_);
  const int fd = stdin_fd_.load();
  if (fd < 0 || stdin_closing_.load()) return false;
  // A closed reader must give EPIPE here, not a SIGPIPE that ends the parent:
  // block it on this thread and take back a signal that our write raised.
#if defined(__APPLE__)
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
#else
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was pending beforehand is not ours and must not be taken away below.
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
#endif
  bool ok = true;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The pipe is full. close_stdin() sets the flag but cannot wake the poll below, whose 50
        // ms limit bounds how long the flag goes unseen.
        if (stdin_closing_.load()) {
          ok = false;
          break;
        }
        struct pollfd pf = {fd, POLLOUT, 0};
        ::poll(&pf, 1, 50);
        continue;
      }
#if !defined(__APPLE__)
      if (errno == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        // Takes our SIGPIPE back without waiting. Left pending, it would be delivered as soon as
        // the old mask returns.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
#endif
      ok = false;
      break;
    }
    // A write may take only part of the data; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
#if !defined(__APPLE__)
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
#endif
  return ok;
}

void ChildProcess::close_stdin() {
  // Set before taking the lock, because a writer waiting on a full pipe holds it and gives up only
  // when it sees this flag. It is not reset here, so later writes return false.
  stdin_closing_.store(true);
  std::lock_guard<std::mutex> lock(stdin_mu_);
  // The exchange makes a repeated call do nothing.
  int fd = stdin_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Blocks until max_bytes have come or the stream ends, so a shorter result means end of file:
// asking for 4096 with 1000 bytes left returns 1000. A closed stdout gives an empty string.
std::string ChildProcess::read_stdout(size_t max_bytes) {
  int fd = stdout_fd();
  std::string out;
  if (fd < 0) return out;
  out.resize(max_bytes);
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(fd, out.data() + got, max_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "stdout");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Returns as soon as anything is there, after one successful read. For a non-zero max_bytes, empty
// means end of file or a closed stdout.
std::string ChildProcess::read_stdout_some(size_t max_bytes) {
  int fd = stdout_fd();
  std::string out;
  if (fd < 0 || max_bytes == 0) return out;
  out.resize(max_bytes);
  ssize_t n;
  do {
    n = ::read(fd, out.data(), max_bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw_errno(errno, "stdout");
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ChildProcess::read_stdout_all() {
  std::string all;
  for (;;) {
    std::string part = read_stdout_some(65536);
    // Relies on read_stdout_some() returning nothing only at the end, as the size asked for is not
    // zero.
    if (part.empty()) return all;
    all += part;
  }
}

void ChildProcess::close_stdout() {
  std::lock_guard<std::mutex> lock(fd_mu_);
  close_fd(stdout_fd_);
}

// The caller must hold reap_mu_. The system hands out a status once and may then reuse the pid, so
// the result is stored and later calls return the stored one. Empty comes back only when block is
// false and the child is still running.
std::optional<ExitStatus> ChildProcess::reap_locked(bool block) {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  ExitStatus s;
  if (r < 0) {
    s.code = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  } else if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.code = WTERMSIG(st);
  } else {
    // No stopped children are asked for, so a child not ended by a signal has exited.
    s.code = WEXITSTATUS(st);
  }
  status_ = s;
  return status_;
}

bool ChildProcess::send_signal(int sig) {
  std::lock_guard<std::mutex> lock(reap_mu_);
  // Once the child is reaped its pid may belong to another process, so nothing is sent and the
  // call counts as done. Holding the lock keeps a reap from falling between this check and the
  // kill.
  if (status_ || pid_ <= 0) return true;
  return ::kill(pid_, sig) == 0 || errno == ESRCH;
}

bool ChildProcess::terminate() { return send_signal(SIGTERM); }
bool ChildProcess::kill() { return send_signal(SIGKILL); }

std::optional<ExitStatus> ChildProcess::poll() {
  std::lock_guard<std::mutex> lock(reap_mu_);
  return reap_locked(false);
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::duration<double> timeout) {
  using clock = std::chrono::steady_clock;
  // Polls at least once, even for a zero or negative timeout. The pauses grow 0.5, 1, 2, 4, 8, 16,
  // then 20 ms, and the last is cut to the time left. On time-out the child keeps running.
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(timeout);
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    if (auto s = poll()) return s;
    auto now = clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

void ChildProcess::wait_until_ended() {
  // The child is not reaped here, so its pid cannot be recycled while signals
  // are still sent to it; the lock is not held, so they can be sent meanwhile.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

ExitStatus ChildProcess::wait() {
  {
    std::lock_guard<std::mutex> lock(reap_mu_);
    if (status_) return *status_;
  }
  wait_until_ended();
  std::lock_guard<std::mutex> lock(reap_mu_);
  // The child has ended, so this does not wait for it. If another thread reaped it meanwhile, the
  // stored status comes back; a blocking reap never returns empty.
  return *reap_locked(true);
}

ExitStatus ChildProcess::kill_and_reap() {
  {
    std::lock_guard<std::mutex> lock(reap_mu_);
    // The check and the kill share one lock, so the signal cannot hit a reused pid. A child that
    // had already ended keeps its real status, since killing a zombie changes nothing.
    if (status_) return *status_;
    ::kill(pid_, SIGKILL);
  }
  wait_until_ended();
  std::lock_guard<std::mutex> lock(reap_mu_);
  return *reap_locked(true);
}

std::optional<ExitStatus> ChildProcess::exit_status() const {
  std::lock_guard<std::mutex> lock(reap_mu_);
  return status_;
}

void ChildProcess::start_stderr_thread(int fd, std::function<void(const std::string&)> sink) {
  // Takes over fd at once: it is closed here if the wake pipe cannot be made, and by
  // stop_stderr_thread() otherwise.
  auto state = std::make_shared<StderrState>();
  state->fd = fd;
  state->sink = std::move(sink);
  int wake[2];
  try {
    make_pipe(wake);
  } catch (...) {
    ::close(fd);
    throw;
  }
  state->wake_r = wake[0];
  state->wake_w = wake[1];
  stderr_state_ = state;
  stderr_thread_ = std::thread([state] {
    constexpr size_t kMaxLine = 64 * 1024;  // a line without end is handed over in pieces
    std::string pending;
    // An exception leaving the thread function would end the whole process, so what the callback
    // throws is dropped and reading goes on.
    auto deliver = [&](const std::string& line) {
      try {
        state->sink(line);
      } catch (...) {
      }
    };
    char buf[4096];
    for (;;) {
      struct pollfd pf[2] = {{state->fd, POLLIN, 0}, {state->wake_r, POLLIN, 0}};
      int r = ::poll(pf, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before the data, so a stop request wins over output still in the pipe.
      if (pf[1].revents) break;
      if (!pf[0].revents) continue;
      ssize_t n = ::read(state->fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      // With "a\r\nb\nc" pending this delivers "a" and "b" and keeps "c" for the next read. Blank
      // lines are delivered as empty strings.
      for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        deliver(line);
        start = nl + 1;
      }
      pending.erase(0, start);
      // A line of 150 KiB is delivered as two pieces of 64 KiB and a last one of 22 KiB.
      while (pending.size() >= kMaxLine) {
        deliver(pending.substr(0, kMaxLine));
        pending.erase(0, kMaxLine);
      }
    }
    // Text after the last newline still counts as a line.
    if (!pending.empty()) deliver(pending);
    {
      // Set under the lock, so a waiter cannot miss it between its test and going to sleep.
      std::lock_guard<std::mutex> lock(state->mu);
      state->done = true;
    }
    state->cv.notify_all();
  });
}

// True when the reader has finished or there is none; false when the time ran out first.
bool ChildProcess::wait_stderr_drained(std::chrono::duration<double> timeout) {
  auto state = stderr_state_;
  if (!state) return true;
  std::unique_lock<std::mutex> lock(state->mu);
  return state->cv.wait_for(lock, timeout, [&] { return state->done; });
}

void ChildProcess::stop_stderr_thread() {
  auto state = stderr_state_;
  if (!state) return;
  char one = 1;
  ssize_t ignored = ::write(state->wake_w, &one, 1);
  (void)ignored;
  // Joined before the descriptors are closed, because the thread polls them until it ends and
  // their numbers could be reused.
  if (stderr_thread_.joinable()) stderr_thread_.join();
  close_fd(state->fd);
  close_fd(state->wake_r);
  close_fd(state->wake_w);
  stderr_state_.reset();
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.search_path = options.search_path;
  spawn.env_add = options.env_add;
  spawn.cwd = options.cwd;
  using clock = std::chrono::steady_clock;
  if (options.inherit_streams) {
    // No pipe leads to the child in this mode, so the input would be lost silently.
    if (!options.input.empty()) throw ValueError("run_process: input cannot go to an inherited standard input");
    spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = ChildStream::kInherit;
    std::unique_ptr<ChildProcess> child = ChildProcess::spawn(std::move(spawn));
    RunResult result;
    if (!options.timeout_s) {
      result.status = child->wait();
      return result;
    }
    // A negative timeout counts as zero: one look at the child, then the kill.
    if (auto status = child->wait_for(std::chrono::duration<double>(std::max(0.0, *options.timeout_s)))) {
      result.status = *status;
    } else {
      result.timed_out = true;
      result.status = child->kill_and_reap();
    }
    return result;
  }
  std::unique_ptr<ChildProcess> child = ChildProcess::spawn(std::move(spawn));

  // Input goes in on its own thread so that a program writing a lot before it
  // reads can never deadlock with us.
  std::thread writer;
  if (options.input.empty()) {
    // Closed at once, so a program that reads its input sees end of file instead of waiting.
    child->close_stdin();
  } else {
    // Uses child and options by reference, so it must be joined before this function returns.
    writer = std::thread([&child, &options] {
      child->write_stdin(options.input);
      child->close_stdin();
    });
  }

  std::optional<clock::time_point> deadline;
  if (options.timeout_s) {
    deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                  std::chrono::duration<double>(std::max(0.0, *options.timeout_s)));
  }
  RunResult result;
  const int fds[2] = {child->stdout_fd(), child->stderr_fd()};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  char buf[16384];
  std::optional<ExitStatus> status;
  // Reads what is there; waits at most wait_ms for something to come.
  auto pump = [&](int wait_ms) {
    struct pollfd pf[2];
    int map[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (open[i]) {
        pf[n] = {fds[i], POLLIN, 0};
        // map leads from the poll slot back to the stream: with only stderr open, slot 0 maps to
        // 1.
        map[n++] = i;
      }
    }
    if (n == 0) {
      // A child may close both streams and run on; without this sleep the loop below would spin.
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return false;
    }
    int r = ::poll(pf, n, wait_ms);
    if (r <= 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      if (!pf[k].revents) continue;
      ssize_t got = ::read(pf[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[map[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file or a real read error takes the stream out of later polls; an interrupted
        // read leaves it in.
        open[map[k]] = false;
      }
    }
    return true;
  };
  // Ends on the child's exit and not on end of file, since a grandchild may hold the pipes open
  // much longer. The 20 ms limit on each wait bounds how late an exit or a passed deadline is
  // noticed.
  while (!status) {
    pump(20);
    status = child->poll();
    if (!status && deadline && clock::now() >= deadline) {
      result.timed_out = true;
      status = child->kill_and_reap();
    }
  }
  // Collects what the child left in the pipes. pump(0) returns false once nothing is ready, so a
  // pipe still held open elsewhere does not keep us here.
  while ((open[0] || open[1]) && pump(0)) {
  }
  child->close_stdin();  // lets a writer blocked on a full pipe see EPIPE
  if (writer.joinable()) writer.join();
  result.status = *status;
  return result;
}

namespace {
class SystemProcessRunner : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
    return run_process(argv, options);
  }
};
}  // namespace

ProcessRunner& system_process_runner() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers.
  static SystemProcessRunner runner;
  return runner;
}

RunResult FakeProcessRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded before the script is consulted, so a call with no scripted result is counted too.
  // Results are handed out in the order pushed, then default ones.
  calls_.push_back({argv, options});
  if (script_.empty()) return RunResult{};
  RunResult r = std::move(script_.front());
  script_.erase(script_.begin());
  return r;
}

void FakeProcessRunner::push_result(RunResult result) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(result));
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy, so the caller can look through it while other threads go on calling run().
  return calls_;
}

}  // namespace sonara
