/*
 * Takes an OwnedThread through start, wake, stop, bounded join, abandonment and destruction. A
 * body that waits on its ThreadControl ends soon after it is asked to; one blocked on a Gate
 * cannot, so the owner gives up once the join bound has passed and the thread runs on alone. For
 * that reason whatever a stuck body touches is held by shared_ptrs captured by value. Log records
 * go to the fixture's logger, where the capture lets tests compare whole warning and error texts.
 */
#include "common/ownedthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "common/errors.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;

// A gate a body blocks on without looking at its stop flag, as a blocking read does.
struct Gate {
  std::promise<void> open_promise;
  // Members are initialised in declaration order, so open_promise has to stand above this one,
  // which takes its future.
  std::shared_future<void> opened = open_promise.get_future().share();
  // Good for one call per gate: a second set_value would throw std::future_error.
  void open() { open_promise.set_value(); }
};

class OwnedThreadTest : public ::testing::Test {
 protected:
  // Declared before capture_, which is built on it and must be destroyed first.
  Logger log_{"ownedthread-test"};
  LogCapture capture_{log_};

  // With the warning left empty, the thread words its own from the name and the bound, as the
  // destruction test shows.
  OwnedThreadOptions options(std::string warning = {}) {
    OwnedThreadOptions o;
    o.name = "reader";
    o.logger = &log_;
    o.join_bound = 5s;
    o.abandon_warning = std::move(warning);
    return o;
  }
};

TEST_F(OwnedThreadTest, StopWakesAWaitingBodyAndJoins) {
  OwnedThread t(options());
  auto loops = std::make_shared<std::atomic<int>>(0);
  t.start([loops](ThreadControl& ctl) {
    while (!ctl.wait_for(3600s)) ++*loops;  // only stop ends an hour-long wait
  });
  EXPECT_TRUE(t.running());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.stop());
  // 4 s is below the 5 s join bound, so a stop that merely sat out the bound would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_FALSE(t.running());
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.error(), nullptr);
  EXPECT_EQ(t.abandoned_count(), 0u);
  EXPECT_TRUE(capture_.messages_at(LogLevel::kWarning).empty());
  EXPECT_TRUE(t.stop());  // idempotent
}

TEST_F(OwnedThreadTest, WakeRechecksTheBodysCondition) {
  OwnedThread t(options());
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto saw = std::make_shared<std::promise<bool>>();
  auto seen = saw->get_future();
  t.start([ready, saw](ThreadControl& ctl) { saw->set_value(ctl.wait_for(3600s, [&] { return ready->load(); })); });
  // The flag is set before the wake. A body woken first would find it still false and return to
  // its hour-long wait.
  ready->store(true);
  t.wake();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_TRUE(t.join_for(10s));
}

TEST_F(OwnedThreadTest, AnExceptionFromTheBodyIsLoggedAndKept) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {"our error", [] { throw ValueError("坏的输入"); }, "reader 线程出错: 坏的输入"},
      {"std error", [] { throw std::out_of_range("past the end"); }, "reader 线程出错: past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    OwnedThread t(options());
    t.start([&c](ThreadControl&) { c.fail(); });
    EXPECT_TRUE(t.join_for(10s));
    ASSERT_NE(t.error(), nullptr);
    EXPECT_EQ(capture_.messages_at(LogLevel::kError), std::vector<std::string>{c.text});
    t.start([](ThreadControl&) {});  // a new run forgets the old error
    EXPECT_TRUE(t.join_for(10s));
    EXPECT_EQ(t.error(), nullptr);
  }
}

TEST_F(OwnedThreadTest, StartWhileARunIsGoingIsRefusedAndAnEndedRunIsReplaced) {
  OwnedThread t(options());
  t.start([](ThreadControl& ctl) { ctl.wait_for(3600s); });
  EXPECT_THROW(t.start([](ThreadControl&) {}), RuntimeError);
  EXPECT_TRUE(t.stop());
  auto ran = std::make_shared<std::atomic<int>>(0);
  t.start([ran](ThreadControl&) { ++*ran; });
  EXPECT_TRUE(t.join_for(10s));
  EXPECT_EQ(ran->load(), 1);
}

TEST_F(OwnedThreadTest, AnAbandonedRunKeepsItsStateAndReleasesWhatItWasHandedOver) {
  struct Shared {
    std::atomic<bool> saw_abandoned{false};
    std::atomic<int> released{0};
    // A plain int on purpose of the check: the write happens on the owner's side and the read on
    // the thread, so the order between them has to come from OwnedThread.
    int handed_over = 0;  // written by the hand-over, read by the thread after its body
  };
  auto gate = std::make_shared<Gate>();
  auto shared = std::make_shared<Shared>();
  // Watches the lifetime of Shared without prolonging it.
  std::weak_ptr<Shared> watch = shared;
  {
    OwnedThread t(options("录制线程未能在 2 秒内退出"));
    t.start(
        [gate, shared](ThreadControl& ctl) {
          gate->opened.wait();  // deaf to the stop flag
          shared->saw_abandoned = ctl.abandoned();
        },
        [shared] { shared->released += shared->handed_over; });
    t.request_stop();
    // The body is still blocked, so the 50 ms run out, the hand-over sets 7 and the run is given
    // up. From here the object has nothing to join, yet counts one abandoned run until that thread
    // ends.
    EXPECT_FALSE(t.join_for(50ms, [&] { shared->handed_over = 7; }));
    EXPECT_EQ(capture_.messages_at(LogLevel::kWarning), std::vector<std::string>{"录制线程未能在 2 秒内退出"});
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.abandoned_count(), 1u);
    EXPECT_FALSE(t.wait_abandoned(50ms));

    // A new run may start while the abandoned one still blocks.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    t.start([ran](ThreadControl&) { *ran = true; });
    EXPECT_TRUE(t.join_for(10s));
    EXPECT_TRUE(ran->load());

    shared.reset();  // the owner lets go; the thread still holds its state
    EXPECT_FALSE(watch.expired());
    gate->open();
    EXPECT_TRUE(t.wait_abandoned());  // covers the release step too
    EXPECT_EQ(t.abandoned_count(), 0u);
  }
  EXPECT_TRUE(watch.expired());  // gone with the thread's captures
}

TEST_F(OwnedThreadTest, TheReleaseStepRunsOnlyForAnAbandonedRun) {
  OwnedThread t(options());
  auto released = std::make_shared<std::atomic<bool>>(false);
  // This body ends on stop within the bound, so there is no hand-over and the second callback must
  // stay unused.
  t.start([](ThreadControl& ctl) { ctl.wait_for(3600s); }, [released] { *released = true; });
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(released->load());
}

TEST_F(OwnedThreadTest, DestructionAbandonsAStuckRunWithTheDefaultWarning) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::promise<void>>();
  // Once t is destroyed, this future is the test's only way to learn that the abandoned body
  // reached its end.
  auto ended_f = ended->get_future();
  {
    OwnedThreadOptions o = options();
    // A short bound keeps the destructor quick; the warning gives it in seconds, so 20 ms reads as
    // 0.02.
    o.join_bound = 20ms;
    OwnedThread t(o);
    t.start([gate, ended](ThreadControl&) {
      gate->opened.wait();
      ended->set_value();
    });
  }
  EXPECT_EQ(capture_.messages_at(LogLevel::kWarning), std::vector<std::string>{"reader 线程未能在 0.02 秒内退出"});
  // The gate opens only after t is gone. The body can still finish because its captures own gate
  // and ended.
  gate->open();
  EXPECT_EQ(ended_f.wait_for(10s), std::future_status::ready);
}

TEST_F(OwnedThreadTest, OptionsAreChecked) {
  OwnedThreadOptions no_logger;
  EXPECT_THROW(OwnedThread{no_logger}, ValueError);
  // Starts from options that are otherwise accepted, so only the negative bound can cause the
  // throw.
  OwnedThreadOptions negative = options();
  negative.join_bound = std::chrono::duration<double>(-1.0);
  EXPECT_THROW(OwnedThread{negative}, ValueError);
}

}  // namespace
}  // namespace sonara
