/*
 * Checks Buffer together with the memory pool behind it. A request picks one of four size classes,
 * or the heap when it is too large or the pool is off, and a released block returns to where it
 * came from. The pool is shared by the whole process, so free blocks from one test are still there
 * in the next. The tests therefore compare counts with those taken before, or first use up the
 * free blocks. LogCapture collects the log line written when memory runs out.
 */
#include "foundation/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/error.h"
#include "foundation/mem_pool.h"
#include "log_capture.h"

namespace kaz {
namespace {

// Every test starts with the pool on and the heap working, and restores that afterwards.
class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUseMemPoolSwitch(1); }
  void TearDown() override {
    // Some tests end with the simulated failure still on, so it has to be cleared here or later
    // allocations would fail.
    SetHeapFailureForTesting(false);
    SetUseMemPoolSwitch(1);
  }
};

TEST_F(BufferTest, NewBufferIsEmptyAndZeroSizeNeedsNoBlock) {
  Buffer b;
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_FALSE(b.IsPooled());
  EXPECT_TRUE(b.SetBufferSize(0));
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Capacity(), 0u);
}

TEST_F(BufferTest, SmallerRequestKeepsBlockAndResetsSize) {
  Buffer b;
  ASSERT_TRUE(b.SetBufferSize(1000));
  uint8_t* block = b.Data();
  std::memset(block, 0xAB, 1000);
  b.SetSize(1000);
  ASSERT_TRUE(b.SetBufferSize(500));
  EXPECT_EQ(b.Data(), block);
  // Capacity stays at 1000 after the request for 500, and the old contents stay too, as byte 999
  // shows. Only Size goes back to 0, so a Buffer can be reused without a new allocation.
  EXPECT_EQ(b.Capacity(), 1000u);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(block[999], 0xAB);
  ASSERT_TRUE(b.SetBufferSize(1000));
  EXPECT_EQ(b.Data(), block);
}

TEST_F(BufferTest, LargerRequestReplacesBlock) {
  Buffer b;
  ASSERT_TRUE(b.SetBufferSize(100));
  ASSERT_TRUE(b.SetBufferSize(200000));
  // Capacity reports the requested size, not the larger block of the class: 200000 bytes fall into
  // class 1, which serves up to 1 MiB.
  EXPECT_EQ(b.Capacity(), 200000u);
  EXPECT_TRUE(b.IsPooled());
  std::memset(b.Data(), 1, 200000);  // the whole requested range is usable
  b.Free();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Capacity(), 0u);
}

struct ClassCase {
  uint32_t request;
  // -1 stands for no class, which applies to size 0 and to sizes above 8 MiB.
  int cls;
};

TEST_F(BufferTest, RequestSizesChooseTheirClass) {
  // The pairs lie on both sides of the class limits of 128 KiB, 1 MiB, 4 MiB and 8 MiB; a limit
  // itself still belongs to the lower class.
  const ClassCase cases[] = {
      {1, 0},        {131072, 0},  {131073, 1},  {1048576, 1}, {1048577, 2},
      {4194304, 2},  {4194305, 3}, {8388608, 3}, {8388609, -1}, {0, -1},
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(MemPoolClassFor(c.request), c.cls) << c.request;
    if (c.request == 0) continue;
    uint32_t before = c.cls >= 0 ? MemPoolBlockCount(c.cls) : 0;
    uint32_t freeBefore = c.cls >= 0 ? MemPoolFreeCount(c.cls) : 0;
    // Destroyed at the end of each round, which gives its block back. The request for 131072
    // therefore finds the block that the request for 1 released, and the class does not grow.
    Buffer b;
    ASSERT_TRUE(b.SetBufferSize(c.request));
    EXPECT_EQ(b.IsPooled(), c.cls >= 0) << c.request;
    if (c.cls >= 0) {
      // Either a free block was reused or a new one was added to the class.
      EXPECT_EQ(MemPoolBlockCount(c.cls) - before, freeBefore > 0 ? 0u : 1u) << c.request;
      EXPECT_EQ(MemPoolFreeCount(c.cls), freeBefore > 0 ? freeBefore - 1 : 0u) << c.request;
    }
  }
}

TEST_F(BufferTest, SeventeenReleasedBlocksLeaveSixteen) {
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 17; ++i) {
    buffers.push_back(std::make_unique<Buffer>());
    ASSERT_TRUE(buffers.back()->SetBufferSize(100 * 1024));
    EXPECT_TRUE(buffers.back()->IsPooled());
  }
  // At most 16 blocks per class are kept free, so 17 live buffers are sure to use up whatever
  // earlier tests left.
  EXPECT_EQ(MemPoolFreeCount(0), 0u);
  EXPECT_EQ(MemPoolBlockCount(0), 17u);  // free blocks were reused, the rest are new
  buffers.clear();
  // The class keeps the first 16 blocks returned and gives up the 17th, so its total drops as
  // well.
  EXPECT_EQ(MemPoolBlockCount(0), 16u);
  EXPECT_EQ(MemPoolFreeCount(0), 16u);
}

TEST_F(BufferTest, LastReleasedBlockIsReusedFirst) {
  Buffer a, b;
  ASSERT_TRUE(a.SetBufferSize(5000));
  ASSERT_TRUE(b.SetBufferSize(5000));
  uint8_t* second = b.Data();
  // Free blocks are reused last in, first out. b goes back first and a second, so c gets a's block
  // and returns it on leaving its scope; d then gets that one and e gets b's. Both releases are
  // kept, because taking two blocks leaves at most 14 free.
  b.Free();
  a.Free();
  uint8_t* first = nullptr;
  {
    Buffer c;
    ASSERT_TRUE(c.SetBufferSize(10));
    first = c.Data();
  }
  Buffer d, e;
  ASSERT_TRUE(d.SetBufferSize(10));
  ASSERT_TRUE(e.SetBufferSize(10));
  EXPECT_EQ(d.Data(), first);
  EXPECT_EQ(e.Data(), second);
}

TEST_F(BufferTest, AboveEightMiBComesFromTheHeap) {
  uint32_t before = MemPoolBlockCount(3);
  Buffer b;
  ASSERT_TRUE(b.SetBufferSize(8388609));
  EXPECT_FALSE(b.IsPooled());
  // Writes the last byte of the request, which lies just past 8 MiB.
  b.Data()[8388608] = 1;
  EXPECT_EQ(MemPoolBlockCount(3), before);
}

TEST_F(BufferTest, SwitchOffServesFromHeapButOldBlocksGoHome) {
  Buffer pooled;
  ASSERT_TRUE(pooled.SetBufferSize(2000000));
  ASSERT_TRUE(pooled.IsPooled());
  uint32_t free2 = MemPoolFreeCount(2);
  EXPECT_EQ(SetUseMemPoolSwitch(0), 0);
  EXPECT_FALSE(IsMemPoolOn());
  Buffer heap;
  ASSERT_TRUE(heap.SetBufferSize(2000000));
  EXPECT_FALSE(heap.IsPooled());
  // The block remembers that it came from the pool, so it returns to class 2 although the switch
  // is off by now. Deciding by the switch would pass a pool block to the heap.
  pooled.Free();
  EXPECT_EQ(MemPoolFreeCount(2), free2 + 1);
}

TEST_F(BufferTest, SwitchStoresTheLowByte) {
  EXPECT_EQ(SetUseMemPoolSwitch(0x100), 0);  // low byte 0: off
  EXPECT_FALSE(IsMemPoolOn());
  // Just the low byte is stored and returned: 0x1FF & 0xFF = 0xFF, and a nonzero value means on.
  EXPECT_EQ(SetUseMemPoolSwitch(0x1FF), 0xFF);
  EXPECT_TRUE(IsMemPoolOn());
}

TEST_F(BufferTest, HeapExhaustionLogsAndLeavesBufferEmpty) {
  test::LogCapture capture;
  Buffer b;
  // Gives the buffer a block first, so the checks below show that a failed larger request loses
  // the old block too instead of keeping it.
  ASSERT_TRUE(b.SetBufferSize(10));
  SetHeapFailureForTesting(true);
  SetLastErrorCode(Success);
  // 20 MB: not pooled, so the heap is asked and fails.
  EXPECT_FALSE(b.SetBufferSize(20000000));
  EXPECT_EQ(GetLastErrorCode(), OutOfMemory);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Size(), 0u);
  auto lines = capture.Lines();
  // Stops the test if the log is empty, since lines[0] would then be out of range.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], u"[KAZ][ERROR]Buffer::SetBufferSize() 分配内存(20000000字节)失败\n");
}

TEST_F(BufferTest, PoolServesFreeBlockEvenWhenHeapFails) {
  { Buffer warm; ASSERT_TRUE(warm.SetBufferSize(64)); }
  // The buffer that just went out of scope left a free block in class 0, which also serves the 64
  // bytes below, so the failing heap is not asked.
  ASSERT_GT(MemPoolFreeCount(0), 0u);
  SetHeapFailureForTesting(true);
  Buffer b;
  EXPECT_TRUE(b.SetBufferSize(64));
  EXPECT_TRUE(b.IsPooled());
}

}  // namespace
}  // namespace kaz
