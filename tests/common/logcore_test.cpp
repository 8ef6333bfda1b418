/*
 * Checks the logger's level filter, its %s formatting, the escaping of arguments and the stream
 * handler under many writers. The first three tests read records back in memory, while the last
 * sends them through a real pipe and judges the bytes that come out. Each test builds its own
 * Logger, so no level or handler carries over to the next.
 */
#include "common/logcore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace sonara {
namespace {

TEST(Logger, LevelFiltersAndArgumentsFormat) {
  Logger log("t");
  auto cap = std::make_shared<CaptureHandler>();
  log.add_handler(cap);
  log.set_level(LogLevel::kInfo);
  log.debug("hidden %s", 1);
  log.info("模型 %s 已加载, 用时 %s 秒", "whisper-small", 1.5);
  log.warning("plain");
  auto msgs = cap->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "模型 whisper-small 已加载, 用时 1.5 秒");
  EXPECT_EQ(cap->messages_at(LogLevel::kWarning), std::vector<std::string>{"plain"});
}

// An argument from outside (a task id, a path) cannot break the record's line
// or colour the terminal; the format's own line break stays.
TEST(Logger, ArgumentsAreShownEscaped) {
  Logger log("t");
  auto cap = std::make_shared<CaptureHandler>();
  log.add_handler(cap);
  log.set_level(LogLevel::kInfo);
  log.info("任务 %s 已保存: %s\n%s", std::string("\x1b[31mX\nY"), "/tmp/\xff", 7);
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"任务 \\x1b[31mX\\nY 已保存: /tmp/\xEF\xBF\xBD\n7"});
}

TEST(Logger, UnsetLevelShowsWarningsAndAbove) {
  Logger log("t");
  EXPECT_EQ(log.effective_level(), LogLevel::kWarning);
  EXPECT_FALSE(log.is_enabled_for(LogLevel::kInfo));
  {
    // The capture lets even debug records through while it lives. After the block both its handler
    // and its level must be gone again, which the last two checks confirm.
    LogCapture cap(log);
    log.debug("seen");
    EXPECT_TRUE(cap.contains("seen"));
  }
  EXPECT_TRUE(log.handlers().empty());
  EXPECT_EQ(log.effective_level(), LogLevel::kWarning);
}

TEST(Logger, PlainHandlerWritesWholeLinesFromManyThreads) {
  sonara::testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger log("t");
  log.set_level(LogLevel::kDebug);
  log.add_handler(std::make_shared<PlainStreamHandler>(fds[1]));
  std::string collected;
  // The reader has to run alongside the writers: 1600 lines of over 100 bytes are more than a
  // Linux pipe holds by default, so with nobody draining it the writers would block for good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.info("thread-%s-line-%s-%s", t, i, std::string(100, 'x'));
    });
  }
  // The writers finish first, then the write end is closed, which makes read return 0 and ends the
  // reader. Joining the reader before that close would hang.
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::set<std::string> lines;
  size_t start = 0;
  while (start < collected.size()) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = collected.substr(start, end - start);
    EXPECT_EQ(line.rfind("thread-", 0), 0u) << line;
    // A line torn or mixed with another would not end in exactly 100 bytes after its last hyphen.
    EXPECT_EQ(line.size() - line.rfind('-') - 1, 100u) << line;
    lines.insert(line);
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), 8u * 200u);
}

}  // namespace
}  // namespace sonara
