// Measures how long the GUI thread goes without serving its event loop.
//
// A precise timer ticks every `interval_ms` on the thread that owns the watch;
// the longest gap between two ticks, less the interval, is the longest stall.
// Used by tests and by the program's stall log to check that no work blocks
// the interface.
//
//   GuiStallWatch watch;
//   watch.start();
//   ... run the event loop while the work happens ...
//   watch.stop();
//   double worst = watch.max_stall_ms();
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

  double max_stall_ms() const { return max_stall_ms_; }
  long long ticks() const { return ticks_; }

 private:
  void tick();

  int interval_ms_;
  QTimer timer_;
  QElapsedTimer since_last_;
  double max_stall_ms_ = 0.0;
  long long ticks_ = 0;
};

}  // namespace sonara::gui
