/*
 * Runs real programs, mostly short shell scripts, to pin down how a child process is started, fed,
 * read, signalled and reaped. The first tests drive ChildProcess directly: spawn takes the
 * options, the parent talks through its pipe ends, and wait, poll or kill_and_reap yields the
 * status. The later ones use run_process, which does this in a single call and returns outputs and
 * status together, and then the runner interface with its scripted fake. Several tests ask waitpid
 * about any child of the whole test process, so a child left by an earlier test would fail them
 * too.
 */
#include "common/childproc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Builds options that run `script` with `args` as its positional parameters. The word after the
// script becomes $0, so the first element of `args` is $1 and "$@" holds exactly `args`; without
// that word the first argument would be swallowed.
SpawnOptions sh(const std::string& script, std::vector<std::string> args = {}) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script, "sh"};
  for (auto& a : args) o.argv.push_back(std::move(a));
  return o;
}

// True when no child of this process is left, zombie or running.
bool no_children_left() {
  errno = 0;
  // A running child makes waitpid return 0 and a zombie makes it return the pid, reaping it on the
  // way. Only -1 with ECHILD means that there is none.
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  // printf repeats its format for each argument, so every "|" marks where one ended. A shell in
  // between would split "a b", expand $HOME and *, and run the echo.
  auto child = ChildProcess::spawn(sh(R"(printf '%s|' "$@")", {"a b", "$HOME", ";echo x", "*"}));
  EXPECT_EQ(child->read_stdout_all(), "a b|$HOME|;echo x|*|");
  EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcess, EnvironmentAdditionsAddAndReplace) {
  testing::ScopedEnv keep("SONARA_CHILD_KEEP", "kept");
  testing::ScopedEnv old("SONARA_CHILD_OLD", "old");
  auto o = sh(R"(printf '%s,%s,%s' "$SONARA_CHILD_KEEP" "$SONARA_CHILD_OLD" "$SONARA_CHILD_NEW")");
  o.env_add = {{"SONARA_CHILD_OLD", "replaced"}, {"SONARA_CHILD_NEW", "added"}};
  auto child = ChildProcess::spawn(std::move(o));
  EXPECT_EQ(child->read_stdout_all(), "kept,replaced,added");
}

TEST(ChildProcess, WorkingDirectoryAndPathSearch) {
  TempDir dir;
  SpawnOptions o;
  // A bare name without a slash, so it is found only through the PATH search enabled below.
  o.argv = {"pwd"};
  o.search_path = true;
  o.cwd = dir.path().string();
  auto child = ChildProcess::spawn(std::move(o));
  // The temporary path may contain symbolic links, which canonical resolves, as pwd may print the
  // resolved directory.
  EXPECT_EQ(child->read_stdout_all(), std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, StdinIsWrittenAndClosed) {
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  auto child = ChildProcess::spawn(std::move(o));
  ASSERT_TRUE(child->write_stdin("hello\n"));
  // Nobody reads standard output yet, so cat can pass on only what its output pipe takes. Two
  // pipes of 64 KiB hold 131072 bytes, enough for the 100006 sent; a much larger string could
  // stall here.
  ASSERT_TRUE(child->write_stdin(std::string(100000, 'x')));  // more than a pipe holds
  // cat ends only at end of file on its input, so without this close read_stdout_all would wait
  // forever.
  child->close_stdin();
  child->close_stdin();  // idempotent
  EXPECT_FALSE(child->write_stdin("late"));
  EXPECT_EQ(child->read_stdout_all(), "hello\n" + std::string(100000, 'x'));
  EXPECT_EQ(child->wait().returncode(), 0);
}

TEST(ChildProcess, CloseStdinCutsShortAWriteToAProgramThatDoesNotRead) {
  // exec puts sleep in the shell's place, so the pid belongs to sleep and ending the child leaves
  // no grandchild behind.
  auto child = ChildProcess::spawn(sh("exec sleep 30"));
  std::atomic<bool> done{false};
  // A plain bool is enough because it is read only after the join; `done` is read while the writer
  // still runs and must be atomic.
  bool ok = true;
  std::thread writer([&] {
    ok = child->write_stdin(std::string(1 << 20, 'x'));  // far more than the pipe holds
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());  // waiting for room in the pipe
  auto t0 = Clock::now();
  // Called while the other thread is blocked in write_stdin. If the close did not wake that write,
  // the join would last until sleep exits after 30 seconds and its end of the pipe closes.
  child->close_stdin();
  writer.join();
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(ok);
  EXPECT_EQ(child->stdin_fd(), -1);
}

TEST(ChildProcess, WriteToAChildThatClosedStdinFailsWithoutSigpipe) {
  // The shell closes its input before it prints, and the wait below sees it exit, so the pipe has
  // no reader left when the write comes. By default such a write raises SIGPIPE, which would kill
  // the test process.
  auto child = ChildProcess::spawn(sh("exec 0<&-; echo gone"));
  EXPECT_EQ(child->read_stdout_all(), "gone\n");
  child->wait();
  EXPECT_FALSE(child->write_stdin("nobody reads this"));  // the test process lives on
}

TEST(ChildProcess, ReadStdoutWaitsForFullBlocksAndGivesARaggedTail) {
  // A single read would return just "ab". read_stdout(4) keeps reading until it has 4 bytes or the
  // stream ends, so the five bytes come as 4, then 1, then an empty string for end of file.
  auto child = ChildProcess::spawn(sh("printf ab; sleep 0.1; printf cde"));
  EXPECT_EQ(child->read_stdout(4), "abcd");  // waited across the pause
  EXPECT_EQ(child->read_stdout(4), "e");
  EXPECT_EQ(child->read_stdout(4), "");
}

TEST(ChildProcess, StderrLinesGoToTheSinkOnTheirOwnThread) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Covers three line ends: LF, CRLF, and a last line with none, which is still delivered when the
  // stream closes. The bare echo goes to standard output and must not turn up among the lines.
  auto o = sh(R"(echo one >&2; printf 'two\r\n' >&2; echo; printf 'tail' >&2)");
  o.stderr_lines = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  auto child = ChildProcess::spawn(std::move(o));
  EXPECT_EQ(child->stderr_fd(), -1);  // owned by the line thread
  EXPECT_EQ(child->read_stdout_all(), "\n");
  child->wait();
  // The child's exit does not mean that the line thread has handed over everything still in the
  // pipe, so the lines are compared only after the drain.
  ASSERT_TRUE(child->wait_stderr_drained(5s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "tail"}));
}

TEST(ChildProcess, AStderrFloodDoesNotStallStdout) {
  std::atomic<size_t> bytes{0};
  // 1 MiB on standard error before a word on standard output: without the line
  // thread the child would block once the pipe (64 KiB) is full.
  auto o = sh("head -c 1048576 /dev/zero | tr '\\0' 'e' | fold -w 100 >&2; echo done");
  o.stderr_lines = [&](const std::string& line) { bytes += line.size(); };
  auto child = ChildProcess::spawn(std::move(o));
  EXPECT_EQ(child->read_stdout_all(), "done\n");
  EXPECT_TRUE(child->wait_for(10s));
  ASSERT_TRUE(child->wait_stderr_drained(5s));
  // fold adds a line break after every 100 characters, giving 10485 full lines and a tail of 76.
  // The sink gets lines without their breaks, so the sizes add up to the original 1048576.
  EXPECT_EQ(bytes.load(), 1048576u);
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor the parent opened without close-on-exec, and the parent's pipe
  // ends of another running child, must all be closed in a new child.
  int plain = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are open in the child anyway, so a lower descriptor would prove nothing.
  ASSERT_GE(plain, 3);
  SpawnOptions cat;
  cat.argv = {"/bin/cat"};
  auto other = ChildProcess::spawn(std::move(cat));
  std::vector<int> fds = {plain, other->stdin_fd(), other->stdout_fd(), other->stderr_fd()};
  // The shell looks up each number among its own descriptors in /proc and names those it finds
  // open. The final "end" shows that the loop really ran, so silence is not mistaken for success.
  std::string script = "for f in \"$@\"; do if [ -e /proc/self/fd/$f ]; then echo open $f; fi; done; echo end";
  std::vector<std::string> args;
  for (int fd : fds) args.push_back(std::to_string(fd));
  auto child = ChildProcess::spawn(sh(script, args));
  EXPECT_EQ(child->read_stdout_all(), "end\n");
  ::close(plain);
  // The parent's own ends are close-on-exec too.
  for (int fd : {child->stdin_fd(), other->stdin_fd(), other->stdout_fd()}) {
    // If another program inherited the write end of a child's input, that child would not see end
    // of file after the parent closed its own copy.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
}

TEST(ChildProcess, ChildStartsWithDefaultSignalActions) {
  // A parent that ignores SIGTERM and SIGPIPE must not pass that on.
  struct sigaction ign {}, old_term{}, old_pipe{};
  // An ignored signal stays ignored across exec, unlike one with a handler, so spawn has to reset
  // it in the child. The parent's own actions are put back right after the spawn.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old_term);
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  auto child = ChildProcess::spawn(sh("echo ready; exec sleep 30"));
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(child->read_stdout(6), "ready\n");
  ASSERT_TRUE(child->terminate());
  auto st = child->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->code, SIGTERM);
  // A death by signal is reported as the negated number, here -15, which keeps it apart from exit
  // codes, which are not negative.
  EXPECT_EQ(st->returncode(), -SIGTERM);
  EXPECT_EQ(st->describe(), "signal 15 (SIGTERM)");
}

TEST(ChildProcess, ExitStatusesAreReported) {
  struct Case {
    const char* script;
    int returncode;
    const char* text;
  } cases[] = {{"exit 0", 0, "0"}, {"exit 3", 3, "3"}, {"kill -9 $$", -9, "signal 9 (SIGKILL)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::spawn(sh(c.script));
    auto st = child->wait();
    EXPECT_EQ(st.returncode(), c.returncode);
    EXPECT_EQ(st.describe(), c.text);
    // The kernel hands out an exit status once, so later calls have to answer from the stored one.
    EXPECT_EQ(child->poll()->returncode(), c.returncode);
    EXPECT_EQ(child->exit_status()->returncode(), c.returncode);
    // Once reaped, the pid may be given to an unrelated process, so a real signal could hit the
    // wrong one.
    EXPECT_TRUE(child->terminate());  // after reaping: nothing is sent anywhere
  }
}

TEST(ChildProcess, WaitWithATimeOutThenKillLeavesNoZombie) {
  // "ready" is printed after the trap is set, so terminate cannot arrive too early. The short
  // sleeps matter too: the one left running when the shell is killed ends by itself within 0.05
  // seconds.
  auto child = ChildProcess::spawn(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_EQ(child->read_stdout(6), "ready\n");
  pid_t pid = child->pid();
  EXPECT_FALSE(child->poll());
  ASSERT_TRUE(child->terminate());
  auto t0 = Clock::now();
  EXPECT_FALSE(child->wait_for(300ms));  // the termination signal is ignored
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  auto st = child->kill_and_reap();
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.code, SIGKILL);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped by us
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, SignalsReachAChildThatAnotherThreadWaitsFor) {
  struct Case {
    const char* name;
    std::function<ExitStatus(ChildProcess&)> end;  // from the main thread
    int signal;
  } cases[] = {
      {"terminate", [](ChildProcess& c) { EXPECT_TRUE(c.terminate()); return c.wait(); }, SIGTERM},
      {"kill_and_reap", [](ChildProcess& c) { return c.kill_and_reap(); }, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(sh("echo ready; exec sleep 5"));
    ASSERT_EQ(child->read_stdout(6), "ready\n");
    std::optional<ExitStatus> waited;
    std::thread waiter([&] { waited = child->wait(); });
    std::this_thread::sleep_for(50ms);  // let the waiter block first
    auto t0 = Clock::now();
    // If a blocked wait kept signals out until it returned, this call would last the full 5
    // seconds of the sleep; the 2 second bound tells the two apart.
    ExitStatus st = c.end(*child);
    waiter.join();
    EXPECT_LT(Clock::now() - t0, 2s);  // not held up until the program ends by itself
    EXPECT_TRUE(st.signaled);
    EXPECT_EQ(st.code, c.signal);
    ASSERT_TRUE(waited);
    // Only one waitpid call can collect the child, yet both threads must get the same status.
    EXPECT_EQ(waited->returncode(), st.returncode());
    EXPECT_TRUE(child->poll());
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn(sh("exec sleep 30"));
    pid = child->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  errno = 0;
  // Signal 0 sends nothing and only tests whether the pid exists. It succeeds for a zombie as
  // well, so ESRCH proves that the child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, StartFailuresAreThrownAndLeaveNothingBehind) {
  TempDir dir;
  auto plain = dir / "plain.txt";
  testing::write_file(plain, "just text\n");
  auto garbage = dir / "garbage";
  // These bytes match no program format, and the execute bit set below gets the file past the
  // permission check, so exec fails with error 8. The plain file has no such bit and fails earlier
  // with error 13.
  testing::write_file(garbage, std::string("\x01\x02\x03\x04 not a program"));
  ::chmod(garbage.c_str(), 0755);
  auto missing = (dir / "missing").string();

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    bool search;
    ErrorKind kind;
    // The quoted path is the one that failed: with a missing working directory it names that
    // directory and not /bin/true, and a name not found on PATH appears as it was given.
    std::string message;
  } cases[] = {
      {"missing program", {missing}, std::nullopt, false, ErrorKind::kFileNotFound,
       "[Errno 2] No such file or directory: '" + missing + "'"},
      {"not executable", {plain.string()}, std::nullopt, false, ErrorKind::kFileSystem,
       "[Errno 13] Permission denied: '" + plain.string() + "'"},
      {"a directory", {dir.path().string()}, std::nullopt, false, ErrorKind::kFileSystem,
       "[Errno 13] Permission denied: '" + dir.path().string() + "'"},
      {"not a program", {garbage.string()}, std::nullopt, false, ErrorKind::kFileSystem,
       "[Errno 8] Exec format error: '" + garbage.string() + "'"},
      {"not on PATH", {"sonara-no-such-program"}, std::nullopt, true, ErrorKind::kFileNotFound,
       "[Errno 2] No such file or directory: 'sonara-no-such-program'"},
      {"missing working directory", {"/bin/true"}, missing, false, ErrorKind::kFileNotFound,
       "[Errno 2] No such file or directory: '" + missing + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    o.search_path = c.search;
    try {
      ChildProcess::spawn(std::move(o));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(no_children_left());
  }
  SpawnOptions empty;
  EXPECT_THROW(ChildProcess::spawn(std::move(empty)), ValueError);
}

TEST(ChildProcess, NullAndInheritedStreams) {
  SpawnOptions o = sh("cat; echo out; echo err >&2");
  // With a pipe here, cat would wait for input until the parent closed its end. A null stream has
  // no parent end, hence the -1 below.
  o.stdin_mode = ChildStream::kNull;
  o.stderr_mode = ChildStream::kNull;
  auto child = ChildProcess::spawn(std::move(o));
  EXPECT_EQ(child->stdin_fd(), -1);
  EXPECT_EQ(child->stderr_fd(), -1);
  EXPECT_EQ(child->read_stdout_all(), "out\n");  // cat saw end of file at once
  EXPECT_TRUE(child->wait().success());
}

// ---------------------------------------------------------------- run_process

TEST(RunProcess, CollectsBothOutputsAndTheStatus) {
  RunOptions o;
  o.env_add = {{"SONARA_RUN_WORD", "word"}};
  auto r = run_process({"sh", "-c", "echo out $SONARA_RUN_WORD; echo err >&2; exit 4"}, o);
  EXPECT_EQ(r.out, "out word\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status.returncode(), 4);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, InheritedStreamsReachOurOwnOutputAndNothingIsCaptured) {
  testing::TempDir dir;
  const auto file = dir / "streams.txt";
  RunResult r;
  {
    // The redirection lasts only for this block, so the file is read after the streams are back;
    // `r` is declared outside to outlive it.
    testing::StdStreamsToFile redirect(file);
    RunOptions o;
    o.inherit_streams = true;
    r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, o);
  }
  EXPECT_EQ(testing::read_file(file), "out\nerr\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status.returncode(), 3);
  RunOptions with_input;
  with_input.inherit_streams = true;
  with_input.input = "x";
  EXPECT_THROW(run_process({"cat"}, with_input), ValueError);
}

TEST(RunProcess, FeedsInputLargerThanAPipeHolds) {
  // More than a pipe holds in both directions. cat writes back while it reads, so sending all the
  // input before reading any output would leave both sides blocked.
  std::string input(300000, 'i');
  RunOptions o;
  o.input = input;
  auto r = run_process({"cat"}, o);
  EXPECT_EQ(r.out, input);
  EXPECT_TRUE(r.status.success());
}

TEST(RunProcess, KillsAtTheTimeOut) {
  RunOptions o;
  o.timeout_s = 0.2;
  auto t0 = Clock::now();
  // exec makes sleep the process that is killed. As a grandchild it would survive and keep the
  // output pipe open. What was written before the time-out is still returned.
  auto r = run_process({"sh", "-c", "echo begun; exec sleep 30"}, o);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.returncode(), -SIGKILL);
  EXPECT_EQ(r.out, "begun\n");
  EXPECT_TRUE(no_children_left());
}

TEST(RunProcess, ReturnsWhenTheProgramEndsEvenIfItsChildHoldsTheOutput) {
  // An opener that starts a long-lived application which inherits its streams.
  auto t0 = Clock::now();
  // The background sleep keeps the output pipe open for 3 seconds, so the result has to come from
  // the shell's exit and not from end of file, with the text already written still collected.
  auto r = run_process({"sh", "-c", "sleep 3 & echo started"});
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_TRUE(r.status.success());
}

TEST(RunProcess, SeamsRunForRealOrFromAScript) {
  RunOptions o;
  auto real = system_process_runner().run({"printf", "%s", "x y"}, o);
  EXPECT_EQ(real.out, "x y");
  EXPECT_THROW(system_process_runner().run({"sonara-no-such-program"}, o), FileNotFoundError);

  FakeProcessRunner fake;
  RunResult scripted;
  scripted.status.code = 2;
  scripted.err = "no";
  // The fake starts no program: the first run returns this pushed result, and each call's
  // arguments and options are recorded for the checks below.
  fake.push_result(scripted);
  o.timeout_s = 5.0;
  EXPECT_EQ(fake.run({"open", "/tmp/a b.txt"}, o).status.returncode(), 2);
  EXPECT_TRUE(fake.run({"open", "again"}, o).status.success());  // nothing scripted: success
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"open", "/tmp/a b.txt"}));
  EXPECT_EQ(calls[0].options.timeout_s, 5.0);
  EXPECT_EQ(calls[1].argv[1], "again");
}

}  // namespace
}  // namespace sonara
