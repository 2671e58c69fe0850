// A reader-writer lock for what many threads read and few change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cache/thread_slot.h"
#include "platform/thread.h"

namespace kaz {

// Split into slots, each a ReadWriteLock of its own: a reader holds only its thread's slot
// (ThreadSlot) shared, so readers on different slots change no common memory; a writer holds
// every slot exclusively (taken in slot order, let go in reverse). Not re-entrant in either mode.
// A reader keeps the lock it took (Slot() may name another one later on the same thread).
class SlottedLock {
 public:
  static constexpr uint32_t kSlots = kThreadSlots;

  SlottedLock() : slots_(new platform::ReadWriteLock[kSlots]) {}
  SlottedLock(const SlottedLock&) = delete;
  SlottedLock& operator=(const SlottedLock&) = delete;

  // The calling thread's slot: what a reader locks and unlocks shared.
  platform::ReadWriteLock& Slot() { return slots_[ThreadSlot()]; }
  void LockExclusive() {
    for (uint32_t s = 0; s < kSlots; ++s) slots_[s].LockExclusive();
  }
  void UnlockExclusive() {
    for (uint32_t s = kSlots; s-- > 0;) slots_[s].UnlockExclusive();
  }

  // Holds the lock exclusively for the lifetime of the guard.
  class Exclusive {
   public:
    explicit Exclusive(SlottedLock& lock) : lock_(lock) { lock_.LockExclusive(); }
    ~Exclusive() { lock_.UnlockExclusive(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    SlottedLock& lock_;
  };

  // Holds the calling thread's slot shared for the lifetime of the guard.
  class Shared {
   public:
    explicit Shared(SlottedLock& lock) : slot_(lock.Slot()) { slot_.LockShared(); }
    ~Shared() { slot_.UnlockShared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    platform::ReadWriteLock& slot_;
  };

 private:
  std::unique_ptr<platform::ReadWriteLock[]> slots_;
};

// A lock for a table that many threads look up briefly and few change: the handle tables. A
// reader announces itself in its thread's slot (a counter on a cache line of its own) and goes
// ahead unless a writer is there, so neither mode takes a system lock when nobody else is about.
// A writer takes `writers_`, raises `writing_` and waits until every slot's count is zero;
// readers that find `writing_` raised withdraw and wait for `writers_`. REQUIRES of readers: the
// lock is held for a lookup only, never while waiting for anything. Not re-entrant.
class TableLock {
 public:
  TableLock() : slots_(new Count[kThreadSlots]) {}
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // Returns the slot to give back to UnlockShared.
  uint32_t LockShared() {
    const uint32_t slot = ThreadSlot();
    std::atomic<uint32_t>& count = slots_[slot].readers;
    for (;;) {
      // Both sides store first and then look at the other's variable, sequentially consistent:
      // either the writer sees this count or this reader sees the writer.
      count.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return slot;
      UnlockShared(slot);
      platform::ScopedLock wait(writers_);
    }
  }
  void UnlockShared(uint32_t slot) {
    if (slots_[slot].readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writing_.load(std::memory_order_seq_cst)) {
      drained_.Set();
    }
  }
  void LockExclusive() {
    writers_.Enter();
    writing_.store(true, std::memory_order_seq_cst);
    for (uint32_t s = 0; s < kThreadSlots; ++s) {
      // The reset comes before the look at the count: the reader whose decrement the look misses
      // sees `writing_` and sets the event after it. The time-out only guards against a wake-up
      // that went to an earlier wait.
      for (;;) {
        if (slots_[s].readers.load(std::memory_order_seq_cst) == 0) break;
        drained_.Reset();
        if (slots_[s].readers.load(std::memory_order_seq_cst) == 0) break;
        drained_.Wait(1);
      }
    }
  }
  void UnlockExclusive() {
    writing_.store(false, std::memory_order_seq_cst);
    writers_.Leave();
  }

  class Exclusive {
   public:
    explicit Exclusive(TableLock& lock) : lock_(lock) { lock_.LockExclusive(); }
    ~Exclusive() { lock_.UnlockExclusive(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    TableLock& lock_;
  };
  class Shared {
   public:
    explicit Shared(TableLock& lock) : lock_(lock), slot_(lock.LockShared()) {}
    ~Shared() { lock_.UnlockShared(slot_); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    TableLock& lock_;
    uint32_t slot_;
  };

 private:
  struct alignas(64) Count {
    std::atomic<uint32_t> readers{0};
  };
  std::unique_ptr<Count[]> slots_;
  std::atomic<bool> writing_{false};
  platform::CriticalSection writers_;
  platform::ManualResetEvent drained_;
};

}  // namespace kaz
