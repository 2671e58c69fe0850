// Byte buffers, the unit of exchange between engine, filters, file systems and cache.
#pragma once

#include <cstdint>

namespace kaz {

// An owned byte block. `capacity` is the byte count asked for when the block was obtained,
// `size` the number of valid bytes (set by whoever fills the buffer, never above capacity).
// Blocks come from the process-wide pool (see mem_pool.h) when it is on and the request is at most
// 8 MiB, from the heap otherwise. Not copyable: filled in place and passed by reference.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Makes room for n bytes and sets size to 0. When n <= capacity the block is kept (its bytes
  // stay in memory but no longer count). Otherwise the old block is given back without copying and
  // a new one obtained. On allocation failure: logs, sets error 28, leaves the buffer empty and
  // returns false.
  // With `heapOnly` a new block comes from the heap, never from the pool (see ObtainBlock).
  bool SetBufferSize(uint32_t n, bool heapOnly = false);

  // Gives the block back; the buffer is empty afterwards.
  void Free();

  // Exchanges blocks, capacities and sizes with `other`.
  void Swap(Buffer& other);

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Size() const { return size_; }
  bool IsPooled() const { return pooled_; }

  // REQUIRES: n <= Capacity().
  void SetSize(uint32_t n) { size_ = n; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  bool pooled_ = false;
};

}  // namespace kaz
