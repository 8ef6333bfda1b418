#include "sonara_gui/utils/stallwatch.h"

#include <algorithm>

namespace sonara::gui {

GuiStallWatch::GuiStallWatch(int interval_ms, QObject* parent)
    : QObject(parent), interval_ms_(std::max(1, interval_ms)) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(interval_ms_);
  connect(&timer_, &QTimer::timeout, this, &GuiStallWatch::tick);
}

void GuiStallWatch::start() {
  max_stall_ms_ = 0.0;
  ticks_ = 0;
  since_last_.start();
  timer_.start();
}

void GuiStallWatch::stop() {
  if (!timer_.isActive()) return;
  tick();  // a stall running right up to stop() counts too
  timer_.stop();
}

void GuiStallWatch::tick() {
  const double gap_ms = static_cast<double>(since_last_.nsecsElapsed()) / 1e6;
  since_last_.restart();
  ++ticks_;
  max_stall_ms_ = std::max(max_stall_ms_, gap_ms - interval_ms_);
}

}  // namespace sonara::gui
