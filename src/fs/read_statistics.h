// Counters of pack reads, owned by the root and reported when it shuts down.
#pragma once

#include <atomic>
#include <cstdint>

#include "cache/thread_slot.h"

namespace kaz {

// A counter that many threads add to at once: each adds to its own slot (ThreadSlot), on a cache
// line of its own, and reading it sums the slots. Additions from the same thread are seen in
// order; the sum wraps at 2^32 as one counter would.
class SlottedCounter {
 public:
  SlottedCounter() = default;
  SlottedCounter(const SlottedCounter&) = delete;
  SlottedCounter& operator=(const SlottedCounter&) = delete;

  void Add(uint32_t n) { slots_[ThreadSlot()].value.fetch_add(n, std::memory_order_relaxed); }
  uint32_t Load() const {
    uint32_t sum = 0;
    for (const Slot& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
  }
  // Sets the total; not to be mixed with additions running at the same time.
  void Store(uint32_t n) {
    for (Slot& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
    slots_[0].value.store(n, std::memory_order_relaxed);
  }
  operator uint32_t() const { return Load(); }  // NOLINT: reads as the plain counter it replaces
  SlottedCounter& operator=(uint32_t n) {
    Store(n);
    return *this;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> value{0};
  };
  Slot slots_[kThreadSlots];
};

// One per root; the pack file systems add to it through a non-owning pointer, from any thread
// (each counter is updated on its own, without a lock). Zeroed when the root is constructed and
// when it unmounts everything. Counters wrap at 2^32.
struct ReadStatistics {
  SlottedCounter filesOpened;        // 1 per successful OpenFile of any pack
  SlottedCounter bytesRead;          // bytes delivered by each ReadFile
  SlottedCounter storedBytesOpened;  // stored size of each file opened
  // Milliseconds of a steady clock spent in ReadFile. A read served wholly from the data cache
  // takes microseconds, far below the clock's resolution, so the clock is not read for each:
  // of the reads that may be served so, one in kHitTimingInterval on each thread is timed, and
  // if it was served wholly from the cache its ticks count that many times (the total stays
  // right in expectation). Every read that fetches or decodes is timed, from its start or at
  // the latest from where the cache could not serve it (see VFileSys::ReadFile).
  SlottedCounter readClockTicks;

  static constexpr uint32_t kHitTimingInterval = 16;

  void Add(SlottedCounter& counter, uint32_t n) { counter.Add(n); }
  void Reset() {
    filesOpened.Store(0);
    bytesRead.Store(0);
    storedBytesOpened.Store(0);
    readClockTicks.Store(0);
  }
};

}  // namespace kaz
