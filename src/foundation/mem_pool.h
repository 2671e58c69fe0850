// The process-wide pool of fixed-size memory blocks behind Buffer.
#pragma once

#include <cstdint>

namespace kaz {

// Number of size classes and the largest request the pool serves (8 MiB).
constexpr int kMemPoolClassCount = 4;
constexpr uint32_t kMemPoolMaxRequest = 0x800000;

// The class that takes a request of n bytes: 0 for 1..131072, 1 up to 1 MiB, 2 up to 4 MiB,
// 3 up to 8 MiB; -1 for 0 bytes and for anything above 8 MiB.
int MemPoolClassFor(uint32_t n);

// Obtains a block of at least n bytes: from the pool when the switch is on and n <= 8 MiB (the
// whole block of the class), else from the heap. `pooled` tells where it came from. Returns null
// when the heap is exhausted. With `heapOnly` the block always comes from the heap (for one-shot
// blocks, such as a pack's tables while they are parsed, that would otherwise stay in the pool
// after they are given back). REQUIRES: n > 0.
uint8_t* ObtainBlock(uint32_t n, bool* pooled, bool heapOnly = false);

// Gives back a block obtained for `capacity` bytes; `pooled` as returned by ObtainBlock.
// A pooled block goes to the class chosen from `capacity`, whatever the switch says now.
void ReleaseBlock(uint32_t capacity, uint8_t* block, bool pooled);

// Sets the pool switch to the low byte of `value` (nonzero = on) and returns the stored byte.
// Affects only blocks obtained afterwards. Backs the exported SetUseMemPool.
uint8_t SetUseMemPoolSwitch(int32_t value);
bool IsMemPoolOn();

// Internal counters for tests: the blocks of a class that exist (in use or free), and how many
// of them are free. REQUIRES: 0 <= cls < kMemPoolClassCount.
uint32_t MemPoolBlockCount(int cls);
uint32_t MemPoolFreeCount(int cls);

// Test hook: while set, every heap allocation of the pool and of Buffer fails.
void SetHeapFailureForTesting(bool fail);

}  // namespace kaz
