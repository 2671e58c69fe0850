// A reader-writer lock for what many threads read and few change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/thread.h"

namespace kaz {

// Split into slots, each a ReadWriteLock of its own: a reader holds only its thread's slot
// shared, so readers on different threads change no common memory; a writer holds every slot
// exclusively (taken in slot order, let go in reverse). Not re-entrant in either mode.
class SlottedLock {
 public:
  static constexpr uint32_t kSlots = 8;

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

 private:
  // Threads get the slots in turn, so that up to kSlots threads have one each.
  static uint32_t ThreadSlot() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::unique_ptr<platform::ReadWriteLock[]> slots_;
};

}  // namespace kaz
