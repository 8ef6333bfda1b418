/*
 * Supplies a real clock and a hand-moved one behind the same interface, and turns wall times into
 * ISO text. Both text functions go through iso_text, which takes the zone as a flag. The fake
 * keeps its wall and steady times under one mutex, so an advance moves them together.
 */
#include "common/clock.h"

#include <ctime>

namespace sonara {

namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

std::string iso_text(std::chrono::system_clock::time_point tp, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
  // The cast truncates toward zero, so a fractional time before 1970 lands up to a second late;
  // stepping back keeps the fraction non-negative. -0.25 s becomes second -1 plus 750000 µs.
  if (secs > tp) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  if (utc) out += "+00:00";
  return out;
}

}  // namespace

double Clock::monotonic() const {
  return std::chrono::duration<double>(steady_now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// Steady time starts one hour in, so monotonic() begins at 3600.
FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

void FakeClock::advance(std::chrono::microseconds by) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += by;
  steady_ += by;
}

void FakeClock::advance_seconds(double seconds) {
  // The cast drops the fraction, so half a microsecond is first added away from zero: 2.7 µs gives
  // 3, -2.7 gives -3.
  advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6 + (seconds >= 0 ? 0.5 : -0.5))));
}

std::string utc_iso(std::chrono::system_clock::time_point tp) { return iso_text(tp, true); }
std::string local_iso(std::chrono::system_clock::time_point tp) { return iso_text(tp, false); }

}  // namespace sonara
