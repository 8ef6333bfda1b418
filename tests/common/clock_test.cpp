#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/testutil.h"

namespace sonara {
namespace {

using namespace std::chrono;

TEST(Clock, UtcIsoLeavesOutAZeroFraction) {
  system_clock::time_point t(seconds(1700000000));  // 2023-11-14T22:13:20Z
  EXPECT_EQ(utc_iso(t), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(utc_iso(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
  EXPECT_EQ(utc_iso(t + milliseconds(250)), "2023-11-14T22:13:20.250000+00:00");
}

TEST(Clock, LocalIsoHasNoZone) {
  sonara::testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  tzset();
  system_clock::time_point t(seconds(1700000000));
  EXPECT_EQ(local_iso(t), "2023-11-15T06:13:20");
  unsetenv("TZ");
}

TEST(Clock, FakeClockMovesOnlyByHand) {
  FakeClock clock;
  auto wall = clock.now();
  double mono = clock.monotonic();
  clock.advance_seconds(0.2);
  EXPECT_EQ(clock.now() - wall, milliseconds(200));
  EXPECT_NEAR(clock.monotonic() - mono, 0.2, 1e-9);
}

}  // namespace
}  // namespace sonara
