/*
 * Covers the choice of log level, the one-time setup of the shared logger and the text that
 * reaches standard error. The logging state belongs to the whole process, so the fixture resets it
 * around each test. Tests of real output fork a child, set up and log there, and compare what
 * comes back through a pipe, which leaves the parent's logger and streams untouched.
 */
#include "sonara_engine/utils/log.h"

#include "sonara_engine/utils/log_internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/testutil.h"

namespace sonara {
namespace {

class SetupLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { _reset_logging_for_testing(); }
  void TearDown() override { _reset_logging_for_testing(); }
};

TEST(LevelRule, VerboseWordsAndFallbacks) {
  struct Case {
    bool verbose;
    std::optional<std::string> level;
    LogLevel want;
  };
  // Without verbose the level word is ignored, so even "debug" gives warning. With it, case does
  // not matter, but the word must match exactly: " debug" and "warn" fall back to info.
  const Case cases[] = {
      {false, "debug", LogLevel::kWarning},  {false, std::nullopt, LogLevel::kWarning},
      {true, std::nullopt, LogLevel::kInfo}, {true, "", LogLevel::kInfo},
      {true, "DEBUG", LogLevel::kDebug},     {true, "Debug", LogLevel::kDebug},
      {true, "Critical", LogLevel::kCritical}, {true, "error", LogLevel::kError},
      {true, "warn", LogLevel::kInfo},       {true, "trace", LogLevel::kInfo},
      {true, " debug", LogLevel::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verbose ? "verbose " : "quiet ") + c.level.value_or("<none>"));
    EXPECT_EQ(choose_level(c.verbose, c.level), c.want);
  }
}

TEST_F(SetupLoggingTest, FirstCallWinsAndLeavesOneHandler) {
  // Taken before setup, so the address check below shows that setup configures the existing
  // logger, not a new one.
  Logger& before = get_logger();
  setup_logging(false, std::string("debug"));
  // Would give debug if it counted; the warning level and the single handler below show that it
  // changed nothing.
  setup_logging(true, std::string("debug"));
  Logger& log = get_logger();
  EXPECT_EQ(&before, &log);
  EXPECT_EQ(&logger(), &log);
  EXPECT_EQ(log.name(), "sonara");
  EXPECT_EQ(log.effective_level(), LogLevel::kWarning);
  EXPECT_EQ(log.handlers().size(), 1u);
  EXPECT_FALSE(log.propagate());
  EXPECT_TRUE(_logging_initialized());
}

TEST_F(SetupLoggingTest, ConfigRecordKeepsItsFieldOrder) {
  const Json& cfg = LOGGING_CONFIG();
  std::vector<std::string> keys;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "datefmt", "handlers", "default_level"}));
  EXPECT_EQ(cfg["format"], "%(message)s");
  EXPECT_EQ(cfg["datefmt"], "[%X]");
  EXPECT_EQ(cfg["handlers"]["stream_handler"]["use_rich"], true);
}

// Runs `body` in a child whose standard error goes to a pipe; returns what it wrote.
template <typename F>
std::string stderr_of_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // Works on the child's copy of the logging state. _exit then skips the exit handlers and test
    // teardown inherited from the parent, and flushes no stdio buffers.
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now; otherwise read would never report the end and the
  // loop would hang.
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Waiting comes after draining the pipe, since a child blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(SetupLoggingTest, WithoutColourFacilityRecordsAreBareMessages) {
  std::string out = stderr_of_child([] {
    // Set before setup_logging, which installs the handler, and only in the child.
    _set_colour_console_available_for_testing(false);
    setup_logging(true, std::string("info"));
    logger().debug("not shown");
    logger().info("第一行 %s", 1);
    logger().warning("second");
  });
  EXPECT_EQ(out, "第一行 1\nsecond\n");
}

TEST_F(SetupLoggingTest, ColourHandlerShowsTimeLevelAndMessage) {
  std::string out = stderr_of_child([] {
    // Quiet mode means warning level, so the info record is dropped and the error passes.
    setup_logging(false);
    logger().info("hidden");
    logger().error("boom");
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(out.front(), '[');
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("boom"), std::string::npos);
  EXPECT_EQ(out.find(".cpp"), std::string::npos);  // no source location
}

TEST_F(SetupLoggingTest, MissingStandardStreamsAreReplacedByTheNullDevice) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    setup_logging(true, std::string("debug"));
    logger().error("goes nowhere");
    // F_GETFD fails on a closed descriptor, so this proves both streams were reopened. The result
    // travels as the exit code.
    bool ok = ::fcntl(STDERR_FILENO, F_GETFD) != -1 && ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code means something only after a normal exit; a child killed by a signal stops here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SetupLoggingTest, RecordsBeforeSetupAreAccepted) {
  std::string out = stderr_of_child([] {
    logger().info("early info");
    logger().warning("early warning");
  });
  // Before setup the logger already drops info and writes warnings without time or level.
  EXPECT_EQ(out, "early warning\n");
}

}  // namespace
}  // namespace sonara
