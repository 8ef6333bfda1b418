// Injectable clocks. Components take a `const Clock&` (default: system_clock())
// so tests move time by hand with FakeClock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace sonara {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;       // wall time
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;  // monotonic
  // Seconds on the monotonic clock, as a real.
  double monotonic() const;
};

// The process's real clocks.
const Clock& system_clock();

// Starts at a fixed wall time; only advance() moves it. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::microseconds by);
  void advance_seconds(double seconds);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;    // guarded by mu_
  std::chrono::steady_clock::time_point steady_;  // guarded by mu_
};

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" in UTC; the fraction only when non-zero.
std::string utc_iso(std::chrono::system_clock::time_point tp);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]" in local time, no zone.
std::string local_iso(std::chrono::system_clock::time_point tp);

}  // namespace sonara
