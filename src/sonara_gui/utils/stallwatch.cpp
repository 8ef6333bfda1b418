#include "sonara_gui/utils/stallwatch.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace sonara::gui {

namespace {

// Nanoseconds the calling thread has spent waiting on a run queue, from
// /proc/thread-self/schedstat ("<on cpu> <waiting> <slices>"); -1 where the
// system does not report it.
long long run_queue_wait_ns() {
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* end = nullptr;
  std::strtoll(buf, &end, 10);  // time on a processor
  if (end == buf) return -1;
  char* after = nullptr;
  const long long wait = std::strtoll(end, &after, 10);
  return after == end ? -1 : wait;
}

// Processor time of the calling thread so far, in nanoseconds.
long long thread_cpu_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

GuiStallWatch::GuiStallWatch(int interval_ms, QObject* parent)
    : QObject(parent), interval_ms_(std::max(1, interval_ms)) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(interval_ms_);
  connect(&timer_, &QTimer::timeout, this, &GuiStallWatch::tick);
}

void GuiStallWatch::start() {
  max_stall_ms_ = 0.0;
  max_blocked_ms_ = 0.0;
  max_busy_ms_ = 0.0;
  ticks_ = 0;
  last_cpu_ns_ = thread_cpu_ns();
  last_wait_ns_ = run_queue_wait_ns();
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
  const long long wait_ns = run_queue_wait_ns();
  const double waited_ms =
      (wait_ns >= 0 && last_wait_ns_ >= 0) ? static_cast<double>(wait_ns - last_wait_ns_) / 1e6 : 0.0;
  last_wait_ns_ = wait_ns;
  const long long cpu_ns = thread_cpu_ns();
  max_busy_ms_ = std::max(max_busy_ms_, static_cast<double>(cpu_ns - last_cpu_ns_) / 1e6);
  last_cpu_ns_ = cpu_ns;
  max_stall_ms_ = std::max(max_stall_ms_, gap_ms - interval_ms_);
  max_blocked_ms_ = std::max(max_blocked_ms_, gap_ms - interval_ms_ - waited_ms);
}

}  // namespace sonara::gui
