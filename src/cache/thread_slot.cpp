#include "cache/thread_slot.h"
#include "foundation/thread_local.h"

#include <atomic>

namespace kaz {

namespace {

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

struct alignas(64) SlotMark {
  std::atomic<uint32_t> busy{0};
};

SlotMark g_marks[kThreadSlots];
std::atomic<uint32_t> g_nextSlot{0};
KAZ_THREAD_LOCAL uint32_t t_slot = kNoSlot;
KAZ_THREAD_LOCAL uint32_t t_claimDepth = 0;

}  // namespace

uint32_t ThreadSlot() {
  if (t_slot == kNoSlot) t_slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kThreadSlots;
  return t_slot;
}

ThreadSlotClaim::ThreadSlotClaim() {
  if (t_claimDepth++ != 0) return;
  const uint32_t slot = ThreadSlot();
  // A load and a store rather than an exchange: the mark only guides where threads go, so two
  // threads that both find it clear in a race (and both take it) do no harm, and the common case
  // costs no locked instruction.
  if (g_marks[slot].busy.load(std::memory_order_relaxed) == 0) {
    g_marks[slot].busy.store(1, std::memory_order_relaxed);
    held_ = slot;
  } else {
    // Another thread uses the slot now: this one takes the next slot from its next call on.
    t_slot = (slot + 1) % kThreadSlots;
  }
}

ThreadSlotClaim::~ThreadSlotClaim() {
  --t_claimDepth;
  if (held_ != kNone) g_marks[held_].busy.store(0, std::memory_order_relaxed);
}

}  // namespace kaz
