// Timers as a seam. A window that decides by time (a move ends after a pause,
// a report waits for the last of a burst of steps, a help goes away) takes a
// TimerSource, so that a test fires its timers by hand instead of waiting for
// them on a machine whose load it does not know.
//
//   auto timer = source.one_shot("move_end", 400, [this] { on_pause(); });
//   timer->start();  // fires once, 400 ms after the last start
//
// qt_timers() gives QTimers; FakeTimers fires only when told. GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonara::gui {

// Fires once, its interval after the last start(); start() while it runs
// starts it again; stop() keeps it from firing.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  virtual int interval_ms() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // A stopped timer named `name` (what a test fires it by) that runs `fire`
  // on the thread that made it.
  virtual std::unique_ptr<OneShotTimer> one_shot(const std::string& name, int interval_ms,
                                                 std::function<void()> fire) = 0;
};

// Timers of Qt's event loop.
TimerSource& qt_timers();

// Timers that fire only when the test says so. Outlives what it made.
class FakeTimers : public TimerSource {
 public:
  FakeTimers() = default;
  FakeTimers(const FakeTimers&) = delete;
  FakeTimers& operator=(const FakeTimers&) = delete;
  ~FakeTimers() override;

  std::unique_ptr<OneShotTimer> one_shot(const std::string& name, int interval_ms,
                                         std::function<void()> fire) override;
  // Whether a timer of that name runs.
  bool is_active(const std::string& name) const;
  // Fires every running timer of that name, as its interval had passed:
  // false when none runs.
  bool fire(const std::string& name);
  // How many times timers of that name were started.
  int starts(const std::string& name) const;

 private:
  class Timer;
  friend class Timer;
  std::vector<Timer*> timers_;
};

}  // namespace sonara::gui
