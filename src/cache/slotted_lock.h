// A reader-writer lock for what many threads read and few change.
#pragma once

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

}  // namespace kaz
