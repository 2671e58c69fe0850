// Slots that spread what many threads update at once over cache lines of their own.
#pragma once

#include <cstdint>

namespace kaz {

// Counters and locks split into kThreadSlots parts (SlottedLock, the read statistics, the preload
// worker's pause count) pick their part with ThreadSlot(): threads that use different slots write
// no common memory. Which slot a thread uses is a matter of speed only, never of correctness.
constexpr uint32_t kThreadSlots = 16;

// The calling thread's slot, 0 .. kThreadSlots-1. Threads get the slots in turn at their first
// call; a ThreadSlotClaim may move a thread to another slot later.
uint32_t ThreadSlot();

// Held by a host read or seek for its whole time: marks the thread's slot as in use, so that two
// threads that were given the same slot and read at the same time find out, and the one that
// came second moves to the next slot for its later calls. Threads reading together thus settle
// on slots of their own. Nested claims on one thread do nothing.
class ThreadSlotClaim {
 public:
  ThreadSlotClaim();
  ~ThreadSlotClaim();
  ThreadSlotClaim(const ThreadSlotClaim&) = delete;
  ThreadSlotClaim& operator=(const ThreadSlotClaim&) = delete;

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  uint32_t held_ = kNone;  // the slot marked by this claim, if any
};

}  // namespace kaz
