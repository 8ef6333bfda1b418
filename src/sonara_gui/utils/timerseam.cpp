/*
 * Supplies one-shot timers behind one interface, in a form driven by Qt's event loop and a form
 * fired by hand. The manual source keeps raw pointers to the timers it handed out, while the
 * callers own them. Each such timer enters itself in that list when made and leaves it when
 * destroyed, and look-ups by name walk the list.
 */
#include "sonara_gui/utils/timerseam.h"

#include <QObject>
#include <QTimer>
#include <algorithm>

namespace sonara::gui {
namespace {

class QtOneShot : public OneShotTimer {
 public:
  QtOneShot(int interval_ms, std::function<void()> fire) {
    timer_.setSingleShot(true);
    timer_.setInterval(interval_ms);
    // With the timer as context object, the callback runs on the timer's thread and the connection
    // ends with the timer.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
  }
  void start() override { timer_.start(); }
  void stop() override { timer_.stop(); }
  bool is_active() const override { return timer_.isActive(); }
  int interval_ms() const override { return timer_.interval(); }

 private:
  QTimer timer_;
};

class QtTimers : public TimerSource {
 public:
  std::unique_ptr<OneShotTimer> one_shot(const std::string&, int interval_ms, std::function<void()> fire) override {
    return std::make_unique<QtOneShot>(interval_ms, std::move(fire));
  }
};

}  // namespace

TimerSource& qt_timers() {
  static QtTimers timers;
  return timers;
}

class FakeTimers::Timer : public OneShotTimer {
 public:
  Timer(FakeTimers& owner, std::string name, int interval_ms, std::function<void()> fire)
      : owner_(&owner), name_(std::move(name)), interval_ms_(interval_ms), fire_(std::move(fire)) {
    owner_->timers_.push_back(this);
  }
  ~Timer() override {
    // The owner is null once the source has been destroyed first; there is then no list to leave.
    if (owner_ != nullptr) std::erase(owner_->timers_, this);
  }
  void start() override {
    active_ = true;
    ++starts_;
  }
  void stop() override { active_ = false; }
  bool is_active() const override { return active_; }
  int interval_ms() const override { return interval_ms_; }

  FakeTimers* owner_;
  const std::string name_;
  const int interval_ms_;
  std::function<void()> fire_;
  bool active_ = false;
  int starts_ = 0;
};

FakeTimers::~FakeTimers() {
  for (Timer* t : timers_) t->owner_ = nullptr;
}

std::unique_ptr<OneShotTimer> FakeTimers::one_shot(const std::string& name, int interval_ms,
                                                   std::function<void()> fire) {
  return std::make_unique<Timer>(*this, name, interval_ms, std::move(fire));
}

bool FakeTimers::is_active(const std::string& name) const {
  return std::any_of(timers_.begin(), timers_.end(), [&](const Timer* t) { return t->name_ == name && t->active_; });
}

bool FakeTimers::fire(const std::string& name) {
  // What fires may start, stop or destroy timers: pick first, then fire those
  // still running.
  std::vector<Timer*> due;
  for (Timer* t : timers_)
    if (t->name_ == name && t->active_) due.push_back(t);
  for (Timer* t : due) {
    // An earlier callback may have destroyed this timer, so the pointer is looked up in the list
    // before it is dereferenced. With two running timers of one name, where the first stops the
    // second, one callback runs and the result is still true.
    if (std::find(timers_.begin(), timers_.end(), t) == timers_.end() || !t->active_) continue;
    // Cleared before the callback, so a start() made inside it leaves the timer running again.
    t->active_ = false;
    t->fire_();
  }
  return !due.empty();
}

// Adds up the timers still alive; a destroyed timer takes its count with it.
int FakeTimers::starts(const std::string& name) const {
  int n = 0;
  for (const Timer* t : timers_)
    if (t->name_ == name) n += t->starts_;
  return n;
}

}  // namespace sonara::gui
