// Hands out file system IDs and file handles: unsigned numbers from 1, 0 meaning failure.
#pragma once

#include <cstdint>
#include <vector>

namespace kaz {

// The most recently released number is reused first; releasing the highest number handed out
// lowers the next fresh number instead. No lock: used only under the root lock. Not copyable.
class IdAllocator {
 public:
  IdAllocator() = default;
  IdAllocator(const IdAllocator&) = delete;
  IdAllocator& operator=(const IdAllocator&) = delete;

  // The last released number if any, else the next fresh one. Never 0.
  uint32_t Allocate();
  // Gives `n` back. REQUIRES: n was handed out by Allocate and not released since.
  // Releasing 0 does nothing.
  void Release(uint32_t n);

  uint32_t Next() const { return next_; }
  const std::vector<uint32_t>& Released() const { return released_; }

 private:
  uint32_t next_ = 1;
  std::vector<uint32_t> released_;
};

}  // namespace kaz
