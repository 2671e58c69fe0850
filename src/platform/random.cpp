// A small linear congruential generator with the range of the Windows runtime's rand().
#include "platform/random.h"

#include <atomic>
#include <ctime>

namespace kaz::platform {
namespace {

std::atomic<uint32_t> state{1};

}  // namespace

void SeedRandomFromTime() { state.store(static_cast<uint32_t>(::time(nullptr)), std::memory_order_relaxed); }

uint32_t NextRandom() {
  uint32_t old = state.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = old * 214013u + 2531011u;
  } while (!state.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return (next >> 16) & 0x7FFF;
}

}  // namespace kaz::platform
