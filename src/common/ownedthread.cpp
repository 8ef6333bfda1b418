/*
 * Runs a body on a thread and shares one control object per run between that thread and its owner.
 * The control's mutex orders the run's end against the owner's decision to give up, so a run is
 * either joined or abandoned, never both. A join waits for the ended flag; on timeout it marks the
 * run abandoned, detaches it and keeps its control in a list for later waiting. Errors that escape
 * the body are stored in the control before the run counts as ended.
 */
#include "common/ownedthread.h"

#include <utility>

#include "common/errors.h"
#include "common/textform.h"

namespace sonara {

namespace {

std::chrono::nanoseconds to_wait(std::chrono::duration<double> d) {
  // Zero or a negative duration becomes a plain check without waiting.
  if (d.count() <= 0) return std::chrono::nanoseconds(0);
  // Far beyond any bound we use; keeps the conversion from overflowing.
  if (d.count() > 1e9) return std::chrono::hours(24 * 365 * 30);
  // At most 1e9 s reaches this cast, which is 1e18 ns and fits in 64 bits; 0.5 s becomes 500000000
  // ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

// ---- ThreadControl ----------------------------------------------------------

bool ThreadControl::wait_for(std::chrono::duration<double> timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // A stop set before this wait began has already sent its notification, so without this check the
  // full timeout would pass.
  if (stop_.load()) return true;
  // There is no predicate, so a wake or a spurious wakeup also ends the wait; callers should
  // recheck their own state.
  cv_.wait_for(lock, to_wait(timeout));
  return stop_.load();
}

bool ThreadControl::wait_for(std::chrono::duration<double> timeout, const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, to_wait(timeout), [&] { return stop_.load() || ready(); });
  // Asks ready again, so work that is available wins even when stop was requested. False means a
  // stop or a timeout, which stop_requested tells apart.
  return ready();
}

void ThreadControl::wake() {
  // Taking the lock orders this wake after a waiter's check of its condition.
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

void ThreadControl::request_stop() {
  {
    // The flag is atomic, yet it is set under the lock so that it cannot fall between a waiter's
    // check and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
}

// ---- OwnedThread ------------------------------------------------------------

OwnedThread::OwnedThread(OwnedThreadOptions options) : options_(std::move(options)) {
  if (!options_.logger) throw ValueError(sformat("线程 %s 缺少 logger", options_.name));
  if (options_.join_bound.count() < 0) {
    throw ValueError(sformat("join_bound 不能为负数: %s", options_.join_bound.count()));
  }
}

OwnedThread::~OwnedThread() {
  try {
    stop();
  } catch (...) {
  }
}

void OwnedThread::start(Body body, std::function<void()> after_abandoned) {
  // A finished run stays joinable until joined, and assigning over a joinable std::thread would
  // terminate the process.
  if (thread_.joinable()) {
    if (running()) throw RuntimeError(sformat("线程 %s 仍在运行", options_.name));
    thread_.join();
  }
  // A fresh control per run leaves an earlier abandoned run with its own stop flag, which this
  // start cannot reset.
  auto control = std::make_shared<ThreadControl>();
  Logger* log = options_.logger;
  std::string name = options_.name;
  // Captures copies and not `this`, so a detached run can outlive the OwnedThread.
  auto run = [control, log, name, body = std::move(body), after = std::move(after_abandoned)]() mutable {
    {
      // The body and its captures go before the run counts as ended.
      Body b = std::move(body);
      try {
        b(*control);
      } catch (...) {
        std::exception_ptr e = std::current_exception();
        // Logging can throw as well, and an exception leaving a thread's function would end the
        // process.
        try {
          log->error("%s 线程出错: %s", name, error_text(e));
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(control->mu_);
        control->error_ = e;
      }
    }
    std::function<void()> cleanup = std::move(after);
    std::unique_lock<std::mutex> lock(control->mu_);
    // join_for sets this flag under the same mutex. Either ended_ is set first and the owner
    // joins, or the flag is seen here and the cleanup runs.
    if (control->abandoned_.load()) {
      // Nobody joins an abandoned run: it releases what it was left, and
      // counts as ended only afterwards, so wait_abandoned covers the release.
      lock.unlock();
      if (cleanup) {
        try {
          cleanup();
        } catch (...) {
          try {
            log->error("%s 线程出错: %s", name, error_text(std::current_exception()));
          } catch (...) {
          }
        }
      }
      // Destroys what the cleanup captured before the run counts as ended.
      cleanup = nullptr;
      lock.lock();
    }
    control->ended_ = true;
    lock.unlock();
    control->cv_.notify_all();
  };
  try {
    thread_ = std::thread(std::move(run));
  } catch (const std::system_error& e) {
    throw RuntimeError(sformat("无法创建线程 %s: %s", options_.name, e.what()));
  }
  // Replaced only once the thread exists, so after a failed creation error() still reports the
  // previous run.
  control_ = std::move(control);
}

void OwnedThread::request_stop() {
  if (control_) control_->request_stop();
}

void OwnedThread::wake() {
  if (control_) control_->wake();
}

bool OwnedThread::running() const {
  if (!control_ || !thread_.joinable()) return false;
  std::lock_guard<std::mutex> lock(control_->mu_);
  return !control_->ended_;
}

std::exception_ptr OwnedThread::error() const {
  if (!control_) return nullptr;
  std::lock_guard<std::mutex> lock(control_->mu_);
  return control_->error_;
}

bool OwnedThread::join_for(std::chrono::duration<double> bound, const std::function<void()>& hand_over) {
  if (!thread_.joinable()) return true;
  // control_ keeps pointing to this run even after it is abandoned, so error() and request_stop()
  // still reach it until the next start.
  std::shared_ptr<ThreadControl> c = control_;
  std::unique_lock<std::mutex> lock(c->mu_);
  if (c->cv_.wait_for(lock, to_wait(bound), [&] { return c->ended_; })) {
    lock.unlock();
    thread_.join();
    return true;
  }
  c->abandoned_.store(true);
  if (hand_over) {
    try {
      hand_over();
    } catch (...) {
      // A failed hand-over leaves the thread what it already has.
    }
  }
  // Released before logging, so the thread can finish while the warning is written.
  lock.unlock();
  try {
    if (options_.abandon_warning.empty()) {
      options_.logger->warning("%s 线程未能在 %s 秒内退出", options_.name, py_float_repr(bound.count()));
    } else {
      options_.logger->warning("%s", options_.abandon_warning);
    }
  } catch (...) {
  }
  thread_.detach();
  abandoned_.push_back(std::move(c));
  return false;
}

bool OwnedThread::stop() {
  request_stop();
  return join_for(options_.join_bound);
}

// Counts the live runs and drops the ended ones from the list in the same pass.
size_t OwnedThread::abandoned_count() {
  size_t alive = 0;
  std::vector<std::shared_ptr<ThreadControl>> keep;
  for (auto& c : abandoned_) {
    std::lock_guard<std::mutex> lock(c->mu_);
    if (!c->ended_) {
      ++alive;
      keep.push_back(c);
    }
  }
  abandoned_ = std::move(keep);
  return alive;
}

bool OwnedThread::wait_abandoned(std::optional<std::chrono::duration<double>> bound) {
  // One deadline covers all runs: with a 5 s bound, if the first takes 3 s, the others share the
  // remaining 2 s.
  const auto deadline = bound ? std::chrono::steady_clock::now() + to_wait(*bound)
                              : std::chrono::steady_clock::time_point::max();
  for (auto& c : abandoned_) {
    std::unique_lock<std::mutex> lock(c->mu_);
    if (bound) {
      c->cv_.wait_until(lock, deadline, [&] { return c->ended_; });
    } else {
      c->cv_.wait(lock, [&] { return c->ended_; });
    }
  }
  return abandoned_count() == 0;
}

}  // namespace sonara
