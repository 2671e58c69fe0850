#include "cache/slotted_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kaz {
namespace {

// Readers on more threads than there are slots look at a pair that writers change in two steps:
// a reader that ran beside a writer sees the pair torn (and a sanitizer sees the race).
TEST(TableLockTest, ReadersNeverSeeAWriteHalfDone) {
  TableLock lock;
  uint64_t first = 0, second = 0;  // equal whenever the lock is free
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> torn{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < kThreadSlots + 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        TableLock::Shared hold(lock);
        if (first != second) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        TableLock::Exclusive hold(lock);
        ++first;
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(first, 4000u);
  EXPECT_EQ(second, 4000u);
  EXPECT_GT(reads.load(), 0u);
}

// A reader waits for a writer that holds the lock, and a writer for a reader that holds it.
TEST(TableLockTest, EachSideWaitsForTheOther) {
  TableLock lock;
  std::atomic<int> step{0};
  {
    lock.LockExclusive();
    std::thread reader([&] {
      TableLock::Shared hold(lock);
      step.store(step.load() == 1 ? 2 : -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    step.store(1);
    lock.UnlockExclusive();
    reader.join();
    EXPECT_EQ(step.load(), 2);
  }
  {
    const uint32_t slot = lock.LockShared();
    std::thread writer([&] {
      TableLock::Exclusive hold(lock);
      step.store(step.load() == 3 ? 4 : -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    step.store(3);
    lock.UnlockShared(slot);
    writer.join();
    EXPECT_EQ(step.load(), 4);
  }
}

}  // namespace
}  // namespace kaz
