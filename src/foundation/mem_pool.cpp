// Four size classes of pooled blocks, each with its own lock and a list whose free blocks lead.
#include "foundation/mem_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "platform/thread.h"

namespace kaz {
namespace {

std::atomic<uint8_t> useMemPool{1};
std::atomic<bool> heapFailure{false};
// False once the pool has been torn down at unload; later releases of pooled blocks are no-ops
// (their memory was freed with the class list) and later requests go to the heap.
std::atomic<bool> poolAlive{false};

// Sits directly in front of the memory handed out; aligned so that memory is max-aligned.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  uint8_t inUse;
};

uint8_t* Payload(BlockHeader* h) { return reinterpret_cast<uint8_t*>(h) + sizeof(BlockHeader); }
BlockHeader* HeaderOf(uint8_t* p) { return reinterpret_cast<BlockHeader*>(p - sizeof(BlockHeader)); }

void* HeapAllocate(size_t n) {
  if (heapFailure.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n);
}

class MemPoolClass {
 public:
  MemPoolClass(uint32_t blockSize, uint32_t keepCount) : blockSize_(blockSize), keepCount_(keepCount) {}
  MemPoolClass(const MemPoolClass&) = delete;
  MemPoolClass& operator=(const MemPoolClass&) = delete;
  ~MemPoolClass() { FreeAll(); }

  // The head is the only place a free block can be, so this is constant time.
  uint8_t* Take() {
    platform::ScopedLock guard(lock_);
    if (first_ != nullptr && !first_->inUse) {
      BlockHeader* b = first_;
      b->inUse = 1;
      if (b != last_) {
        Unlink(b);
        Append(b);
      }
      return Payload(b);
    }
    auto* b = static_cast<BlockHeader*>(HeapAllocate(sizeof(BlockHeader) + blockSize_));
    if (b == nullptr) return nullptr;
    b->inUse = 1;
    Append(b);
    ++blockCount_;
    return Payload(b);
  }

  void Give(uint8_t* p) {
    BlockHeader* b = HeaderOf(p);
    platform::ScopedLock guard(lock_);
    if (blockCount_ > keepCount_) {
      Unlink(b);
      std::free(b);
      --blockCount_;
      return;
    }
    b->inUse = 0;
    if (b != first_) {
      Unlink(b);
      Prepend(b);
    }
  }

  // Returns every block to the heap, in use or not, and resets the counters.
  void FreeAll() {
    platform::ScopedLock guard(lock_);
    for (BlockHeader* b = first_; b != nullptr;) {
      BlockHeader* next = b->next;
      std::free(b);
      b = next;
    }
    first_ = last_ = nullptr;
    blockCount_ = 0;
  }

  uint32_t BlockCount() {
    platform::ScopedLock guard(lock_);
    return blockCount_;
  }

  uint32_t FreeCount() {
    platform::ScopedLock guard(lock_);
    uint32_t n = 0;
    for (BlockHeader* b = first_; b != nullptr && !b->inUse; b = b->next) ++n;
    return n;
  }

 private:
  void Unlink(BlockHeader* b) {
    if (b->prev) b->prev->next = b->next; else first_ = b->next;
    if (b->next) b->next->prev = b->prev; else last_ = b->prev;
    b->prev = b->next = nullptr;
  }
  void Append(BlockHeader* b) {
    b->prev = last_;
    b->next = nullptr;
    if (last_) last_->next = b; else first_ = b;
    last_ = b;
  }
  void Prepend(BlockHeader* b) {
    b->prev = nullptr;
    b->next = first_;
    if (first_) first_->prev = b; else last_ = b;
    first_ = b;
  }

  const uint32_t blockSize_;
  const uint32_t keepCount_;
  uint32_t blockCount_ = 0;
  BlockHeader* first_ = nullptr;
  BlockHeader* last_ = nullptr;
  platform::CriticalSection lock_;
};

class MemPool {
 public:
  MemPool()
      : classes_{{0x20000, 16}, {0x100000, 8}, {0x400000, 4}, {0x800000, 2}} {
    poolAlive.store(true);
  }
  // Unload: class 3 first, down to class 0.
  ~MemPool() {
    poolAlive.store(false);
    for (int i = kMemPoolClassCount - 1; i >= 0; --i) classes_[i].FreeAll();
  }
  MemPoolClass& Class(int i) { return classes_[i]; }

 private:
  MemPoolClass classes_[kMemPoolClassCount];
};

MemPool& Pool() {
  static MemPool pool;
  return pool;
}

// Builds the pool while the library loads rather than on the first request.
const bool poolBuiltAtLoad = (Pool(), true);

}  // namespace

int MemPoolClassFor(uint32_t n) {
  if (n == 0) return -1;
  if (n <= 0x20000) return 0;
  if (n <= 0x100000) return 1;
  if (n <= 0x400000) return 2;
  if (n <= 0x800000) return 3;
  return -1;
}

uint8_t* ObtainBlock(uint32_t n, bool* pooled, bool heapOnly) {
  *pooled = false;
  int cls = MemPoolClassFor(n);
  if (!heapOnly && useMemPool.load(std::memory_order_relaxed) != 0 && cls >= 0 && poolAlive.load(std::memory_order_acquire)) {
    if (uint8_t* p = Pool().Class(cls).Take()) {
      *pooled = true;
      return p;
    }
  }
  return static_cast<uint8_t*>(HeapAllocate(n));
}

void ReleaseBlock(uint32_t capacity, uint8_t* block, bool pooled) {
  if (block == nullptr) return;
  if (!pooled) {
    std::free(block);
    return;
  }
  if (!poolAlive.load(std::memory_order_acquire)) return;
  int cls = MemPoolClassFor(capacity);
  if (cls >= 0) Pool().Class(cls).Give(block);
}

uint8_t SetUseMemPoolSwitch(int32_t value) {
  uint8_t v = static_cast<uint8_t>(value & 0xFF);
  useMemPool.store(v, std::memory_order_relaxed);
  return v;
}

bool IsMemPoolOn() { return useMemPool.load(std::memory_order_relaxed) != 0; }

uint32_t MemPoolBlockCount(int cls) { return Pool().Class(cls).BlockCount(); }
uint32_t MemPoolFreeCount(int cls) { return Pool().Class(cls).FreeCount(); }

void SetHeapFailureForTesting(bool fail) { heapFailure.store(fail, std::memory_order_relaxed); }

}  // namespace kaz
