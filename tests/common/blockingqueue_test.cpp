/*
 * Checks a queue that carries integers between threads: order of delivery, takes that give up at
 * once or after a time limit, and four producers feeding one consumer.
 */
#include "common/blockingqueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sonara {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, FifoAndNonBlockingTake) {
  BlockingQueue<int> q;
  EXPECT_FALSE(q.get(false).has_value());
  for (int i = 0; i < 5; ++i) q.put(i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.get(false), i);
  EXPECT_TRUE(q.empty());
}

TEST(BlockingQueue, TimedTakeReturnsEmptyAfterTheTimeout) {
  BlockingQueue<int> q;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.get(true, 50ms).has_value());
  // The bound sits 5 ms under the 50 ms asked for, which leaves room for a slightly early wake.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
}

TEST(BlockingQueue, WakesAWaitingConsumerAndLosesNothingAcrossThreads) {
  BlockingQueue<int> q;
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) q.put(i);
    });
  }
  long long sum = 0;
  int got = 0;
  while (got < 4 * kPerProducer) {
    auto v = q.get(true, 2s);
    ASSERT_TRUE(v.has_value()) << "consumer starved after " << got;
    sum += *v;
    ++got;
  }
  for (auto& t : producers) t.join();
  // Each producer puts 0 to 1999, which adds up to 1999000, so four give 7996000; a lost or
  // doubled nonzero item would change the sum.
  EXPECT_EQ(sum, 4LL * kPerProducer * (kPerProducer - 1) / 2);
  q.put(7);
  EXPECT_EQ(q.clear(), 1u);
}

}  // namespace
}  // namespace sonara
