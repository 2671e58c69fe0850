#include "fs/id_allocator.h"

namespace kaz {

uint32_t IdAllocator::Allocate() {
  if (released_.empty()) {
    return next_++;
  }
  const uint32_t n = released_.back();
  released_.pop_back();
  return n;
}

void IdAllocator::Release(uint32_t n) {
  if (n == 0) {
    return;  // never handed out; lowering next to 0 would hand 0 out as a valid number
  }
  if (n + 1 == next_) {
    --next_;
  } else {
    released_.push_back(n);
  }
}

}  // namespace kaz
