// Unbounded thread-safe first-in first-out queue.
//
//   BlockingQueue<AudioChunk> q;
//   q.put(chunk);                                  // any thread, never blocks
//   auto c = q.get(true, std::chrono::milliseconds(100));  // empty on time-out
//
// Thread-safe: any number of producers and consumers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace sonara {

template <typename T>
class BlockingQueue {
 public:
  void put(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // block=false: take an item if one is there. block=true with no timeout: wait
  // for one. block=true with a timeout: wait at most that long. Empty when nothing came.
  std::optional<T> get(bool block = true,
                       std::optional<std::chrono::duration<double>> timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    if (block) {
      auto ready = [this] { return !items_.empty(); };
      if (timeout) {
        auto wait_for = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout);
        if (wait_for.count() < 0) wait_for = std::chrono::nanoseconds(0);
        cv_.wait_for(lock, wait_for, ready);
      } else {
        cv_.wait(lock, ready);
      }
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> get_nowait() { return get(false); }

  // Drops every queued item; returns how many were dropped.
  size_t clear() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = items_.size();
    items_.clear();
    return n;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
};

}  // namespace sonara
