// Measures how long the GUI thread goes without serving its event loop.
//
// A precise timer ticks every `interval_ms` on the thread that owns the watch;
// the longest gap between two ticks, less the interval, is the longest stall.
// Used by tests and by the program's stall log to check that no work blocks
// the interface.
//
// On a loaded machine the thread also waits for a processor now and then; that
// wait is not the program's doing. Where the system reports it (Linux
// schedstat), max_blocked_ms() leaves it out: what remains is time the thread
// spent running other work or sleeping in a call. A sleep still grows with the
// machine's load (the display server or the thread holding a lock may itself
// wait for a processor), so what a test holds the code to is max_busy_ms():
// the processor time the thread itself spent between two ticks, which is what
// work done on the thread (recognition, reading or writing files) costs, on
// an idle machine and a busy one alike.
//
//   GuiStallWatch watch;
//   watch.start();
//   ... run the event loop while the work happens ...
//   watch.stop();
//   double worst = watch.max_busy_ms();
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace sonara::gui {

class GuiStallWatch : public QObject {
  Q_OBJECT

 public:
  explicit GuiStallWatch(int interval_ms = 5, QObject* parent = nullptr);

  void start();  // clears the figures and starts ticking
  void stop();   // keeps the figures

  // Longest gap beyond the interval, as the wall clock saw it.
  double max_stall_ms() const { return max_stall_ms_; }
  // The same less the time the thread waited for a processor in that gap
  // (equal to max_stall_ms() where the system does not report the wait).
  double max_blocked_ms() const { return max_blocked_ms_; }
  // The most processor time the thread spent between two ticks (its own
  // thread CPU clock: user and system time).
  double max_busy_ms() const { return max_busy_ms_; }
  long long ticks() const { return ticks_; }

 private:
  void tick();

  int interval_ms_;
  QTimer timer_;
  QElapsedTimer since_last_;
  double max_stall_ms_ = 0.0;
  double max_blocked_ms_ = 0.0;
  double max_busy_ms_ = 0.0;
  long long last_cpu_ns_ = 0;    // the thread's processor time at the last tick
  long long last_wait_ns_ = -1;  // the thread's run-queue wait so far, -1: not reported
  long long ticks_ = 0;
};

}  // namespace sonara::gui
