/*
 * Checks that a SlottedCounter gives one 32-bit total for additions made on many threads, and that
 * ReadStatistics::Reset zeroes the counters added to.
 */
#include "fs/read_statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kaz {
namespace {

TEST(SlottedCounter, TotalsAdditionsFromManyThreadsAndWrapsAsOneCounter) {
  SlottedCounter counter;
  EXPECT_EQ(counter.Load(), 0u);
  // More threads than slots, so that some share one.
  constexpr uint32_t kThreads = kThreadSlots + 4;
  constexpr uint32_t kAdds = 20000;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (uint32_t i = 0; i < kAdds; ++i) counter.Add(t + 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Thread t adds t + 1 each time, hence kAdds times the sum 1 to kThreads; the product must stay
  // below 2^32 before it is halved.
  EXPECT_EQ(counter.Load(), kAdds * kThreads * (kThreads + 1) / 2);

  counter = 0xFFFFFFF0u;
  counter.Add(0x20);
  std::thread([&counter] { counter.Add(1); }).join();
  // 0xFFFFFFF0 + 0x20 wraps to 0x10, and the other thread's 1 makes 0x11.
  EXPECT_EQ(static_cast<uint32_t>(counter), 0x11u);

  ReadStatistics stats;
  stats.Add(stats.bytesRead, 7);
  stats.Add(stats.readClockTicks, 3);
  stats.Add(stats.filesOpened, 1);
  stats.Add(stats.storedBytesOpened, 5);
  stats.Reset();
  EXPECT_EQ(stats.bytesRead + stats.readClockTicks + stats.filesOpened + stats.storedBytesOpened, 0u);
}

}  // namespace
}  // namespace kaz
