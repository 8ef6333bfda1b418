// One thread with one owner: started with a body, asked to stop through a
// flag the body polls or waits on, joined with a bound, and abandoned (not
// freed under it) when it does not end within that bound.
//
//   sonara::OwnedThread worker({"transcriber", logger(), std::chrono::seconds(5)});
//   worker.start([queue](sonara::ThreadControl& ctl) {      // the body owns what it captures
//     while (!ctl.stop_requested()) {
//       if (auto item = queue->get(true, std::chrono::milliseconds(500))) handle(*item);
//     }
//   });
//   ...
//   worker.stop();              // flag + wake + join for at most 5 s
//   worker.wait_abandoned();    // before a restart or destruction, when the
//                               // worker must never run twice at once
//
// Lifetime. Whatever the body needs it captures by value, as shared_ptr where
// the owner uses it too: when a join gives up, the thread is detached and keeps
// its captures and its control until it ends, so nothing is freed under it and
// the process can still exit. The body's captures are destroyed on the thread,
// before the thread counts as ended.
//
// A body blocked in a call the flag cannot interrupt (a blocking read, a pipe)
// is woken by its owner: request_stop(), then whatever makes that call return
// (stop a stream, close a pipe), then join_for(). A body that waits on its own
// condition (a queue, a state change) waits through ThreadControl::wait_for, which
// stop and wake() interrupt; whoever changes that state calls wake() afterwards.
//
// Abandoned threads. When join_for gives up, a warning is logged (the
// `abandon_warning` text, or one naming the thread and the bound), the thread
// is detached and counts as abandoned: ThreadControl::abandoned() turns true for
// its body, and once the body returns the thread runs the start's
// `after_abandoned` step (releasing what its owner left to it). join_for's
// `hand_over` runs at the moment of giving up, under the control's lock, so the
// thread sees everything it hands over. wait_abandoned() waits for abandoned
// threads to end. A new start() does not wait for them.
//
// Errors. No exception leaves the body: one that escapes is logged as an error
// on the given logger ("{name} 线程出错: {message}") and kept; error() returns it
// until the next start.
//
// Threads: an OwnedThread is used from its owner's thread only (start, stop,
// join, wait, destruction); ThreadControl is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logcore.h"

namespace sonara {

// What the body of one run sees of its owner. Shared between the owner and the
// thread; outlives both as long as either holds it.
class ThreadControl {
 public:
  // Set by the owner's request_stop/stop; never cleared for this run.
  bool stop_requested() const noexcept { return stop_.load(); }
  // True once the owner gave up waiting for this run.
  bool abandoned() const noexcept { return abandoned_.load(); }

  // Waits until stop is requested, wake() is called or `timeout` passes.
  // Returns stop_requested().
  bool wait_for(std::chrono::duration<double> timeout);
  // Waits until `ready()` holds or stop is requested, at most `timeout`.
  // `ready` runs under the control's lock, so the state it reads must be
  // changed before a wake() call. Returns ready().
  bool wait_for(std::chrono::duration<double> timeout, const std::function<bool()>& ready);

  // Wakes a wait_for in the body.
  void wake();
  void request_stop();

 private:
  friend class OwnedThread;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abandoned_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;       // guarded by mu_: the body and its captures are gone
  std::exception_ptr error_;  // guarded by mu_: what escaped the body
};

struct OwnedThreadOptions {
  std::string name = "worker";                     // names the thread in log lines
  Logger* logger = nullptr;                        // required; must outlive every run (a process-wide logger)
  std::chrono::duration<double> join_bound{2.0};   // stop() and the destructor wait this long
  std::string abandon_warning;                     // warning when a join gives up; empty: a default text
};

class OwnedThread {
 public:
  using Body = std::function<void(ThreadControl&)>;

  // Throws the value error when no logger is given or the bound is negative.
  explicit OwnedThread(OwnedThreadOptions options);
  // request_stop, then a join for at most join_bound; never throws. An
  // abandoned thread keeps running on its own state.
  ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Starts a new run of `body`. `after_abandoned` (may be empty) runs on the
  // thread after the body returns, only when its owner gave up waiting for it.
  // A run that has ended is joined first; throws the runtime error when a run
  // is still going (stop it first), or the thread cannot be created (nothing
  // runs then).
  void start(Body body, std::function<void()> after_abandoned = {});

  // Sets the stop flag and wakes the body's wait. Idempotent.
  void request_stop();
  // Wakes the body's wait without asking it to stop.
  void wake();

  // Waits up to `bound` for the current run to end, then joins it; true when
  // it ended (or nothing runs). Otherwise logs the warning, runs `hand_over`
  // under the control's lock (it must not call the control), detaches the
  // thread and returns false. Does not set the stop flag.
  bool join_for(std::chrono::duration<double> bound, const std::function<void()>& hand_over = {});
  // request_stop + join_for(join_bound).
  bool stop();

  // A run was started and has not been joined or abandoned.
  bool joinable() const { return thread_.joinable(); }
  // The current run's body has not returned yet.
  bool running() const;
  // What escaped the last run's body, or null.
  std::exception_ptr error() const;

  // Abandoned runs that are still going.
  size_t abandoned_count();
  // Waits for every abandoned run to end (none: no limit); true when none is
  // left. Ended runs are forgotten.
  bool wait_abandoned(std::optional<std::chrono::duration<double>> bound = std::nullopt);

  const std::string& name() const { return options_.name; }
  std::chrono::duration<double> join_bound() const { return options_.join_bound; }

 private:
  OwnedThreadOptions options_;
  std::shared_ptr<ThreadControl> control_;                  // the current or last run
  std::thread thread_;                                      // the current run, until joined or detached
  std::vector<std::shared_ptr<ThreadControl>> abandoned_;   // runs a join gave up on
};

}  // namespace sonara
