// Failed slots reach the person at the screen; the stall watch sees a blocked
// GUI thread.
#include "sonara_gui/utils/slotguard.h"
#include "sonara_gui/utils/stallwatch.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/logcore.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {
namespace {

TEST(SlotGuardTest, AThrowingBodyIsLoggedPostedAndGivesTheFallback) {
  UserNotices notices;
  QSignalSpy spy(&notices, &UserNotices::noticePosted);
  LogCapture capture(logger());

  struct Case {
    const char* name;
    std::function<int()> body;
    int expected;
    const char* notice;  // nullptr: nothing posted
  };
  const Case cases[] = {
      {"returns", [] { return 7; }, 7, nullptr},
      {"std exception", []() -> int { throw std::runtime_error("磁盘已满"); }, -1, "保存模板失败: 磁盘已满"},
      {"anything else", []() -> int { throw 42; }, -1, "保存模板失败: 未知错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spy.clear();
    capture.clear();
    EXPECT_EQ(guard_slot("保存模板", -1, c.body, notices), c.expected);
    if (c.notice == nullptr) {
      EXPECT_EQ(spy.count(), 0);
      EXPECT_TRUE(capture.messages_at(LogLevel::kError).empty());
    } else {
      ASSERT_EQ(spy.count(), 1);
      EXPECT_EQ(spy.at(0).at(0).toString().toStdString(), c.notice);
      EXPECT_EQ(notices.lastNotice().toStdString(), c.notice);
      EXPECT_TRUE(capture.contains(c.notice));
    }
  }

  bool ran = false;
  guard_slot("打开目录", [&] { ran = true; throw std::runtime_error("没有权限"); }, notices);
  EXPECT_TRUE(ran);
  EXPECT_EQ(notices.lastNotice().toStdString(), "打开目录失败: 没有权限");
}

TEST(SlotGuardTest, ANoticePostedOnAWorkerReachesAReceiverOnThisThread) {
  UserNotices& notices = user_notices();
  EXPECT_EQ(&notices, &user_notices());
  EXPECT_EQ(notices.thread(), QCoreApplication::instance()->thread());

  QObject receiver;
  QString got;
  Qt::HANDLE received_on = nullptr;
  QObject::connect(&notices, &UserNotices::noticePosted, &receiver, [&](const QString& text) {
    got = text;
    received_on = QThread::currentThreadId();
  });
  std::thread worker([] { guard_slot("下载模型", [] { throw std::runtime_error("连接超时"); }); });
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !got.isEmpty(); }, 5000));
  EXPECT_EQ(got.toStdString(), "下载模型失败: 连接超时");
  EXPECT_EQ(received_on, QThread::currentThreadId());
}

TEST(GuiStallWatchTest, SeesABlockedEventLoopAndNotAnIdleOne) {
  GuiStallWatch watch(5);
  watch.start();
  // A few ticks, however long a busy machine takes to give them.
  EXPECT_TRUE(QTest::qWaitFor([&] { return watch.ticks() > 3; }, 30000));
  watch.stop();
  // An idle loop's gaps, less the waits for a processor, hold no stall.
  const double idle = watch.max_blocked_ms();

  watch.start();
  QTest::qWait(20);
  QTimer::singleShot(0, [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  QTest::qWait(60);
  watch.stop();
  EXPECT_GE(watch.max_stall_ms(), 140.0);
  EXPECT_LT(idle, watch.max_blocked_ms());
  // A thread that sleeps in a call is blocked, however long it then waits for
  // a processor.
  EXPECT_GE(watch.max_blocked_ms(), 140.0);
  EXPECT_LE(watch.max_blocked_ms(), watch.max_stall_ms() + 1e-6);

  // A stall still running when the watch stops counts as well.
  watch.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  watch.stop();
  EXPECT_GE(watch.max_stall_ms(), 70.0);
  EXPECT_GE(watch.max_blocked_ms(), 70.0);
}

// Processor time the thread spends, measured by its own clock: the same on an
// idle machine and a busy one.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Work done on the thread is what max_busy_ms() sees; a sleep in a call, and
// the wall time the machine adds, it does not.
TEST(GuiStallWatchTest, CountsTheWorkOnTheThreadAndNotItsSleep) {
  GuiStallWatch watch(5);
  watch.start();
  QTest::qWait(20);
  QTimer::singleShot(0, [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  QTest::qWait(60);
  watch.stop();
  EXPECT_GE(watch.max_stall_ms(), 140.0);
  EXPECT_LT(watch.max_busy_ms(), 100.0);

  watch.start();
  QTest::qWait(20);
  volatile double sink = 0;
  QTimer::singleShot(0, [&sink] {
    const double from = thread_cpu_ms();
    while (thread_cpu_ms() - from < 150.0) sink = sink + 1.0;
  });
  QTest::qWait(60);
  watch.stop();
  EXPECT_GE(watch.max_busy_ms(), 140.0);
  EXPECT_LE(watch.max_busy_ms(), watch.max_stall_ms() + 6.0);  // the gap holds the interval too
}

}  // namespace
}  // namespace sonara::gui
