// Counters of pack reads, owned by the root and reported when it shuts down.
#pragma once

#include <atomic>
#include <cstdint>

namespace kaz {

// One per root; the pack file systems add to it through a non-owning pointer, from any thread
// (each counter is updated on its own, without a lock). Zeroed when the root is constructed and
// when it unmounts everything. Counters wrap at 2^32.
struct ReadStatistics {
  std::atomic<uint32_t> filesOpened{0};        // 1 per successful OpenFile of any pack
  std::atomic<uint32_t> bytesRead{0};          // bytes delivered by each ReadFile
  std::atomic<uint32_t> storedBytesOpened{0};  // stored size of each file opened
  std::atomic<uint32_t> readClockTicks{0};     // milliseconds of a steady clock spent in ReadFile

  void Add(std::atomic<uint32_t>& counter, uint32_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  void Reset() {
    filesOpened.store(0, std::memory_order_relaxed);
    bytesRead.store(0, std::memory_order_relaxed);
    storedBytesOpened.store(0, std::memory_order_relaxed);
    readClockTicks.store(0, std::memory_order_relaxed);
  }
};

}  // namespace kaz
