// 64-bit offsets: a sparse pack whose data area begins beyond 4 GiB.
#include "pack_test_util.h"

namespace kaz::packtest {
namespace {

// Checks that block offsets above 32 bits survive writing, freeing, reuse and reloading. One
// writable session stores two files, the next deletes the first, and a third puts a smaller file
// into the freed block; a read-only load then reads both remaining files back. Each step relies on
// what the previous Unload left in the pack.
TEST_F(PackTest, BlocksBeyondFourGibibytesReadBack) {
  const uint64_t start = (5ull << 30) + 4096;  // never written: the file stays sparse
  CreatePackWithRoot(4096, start);
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\far", Pattern(10000, 1));
    AddFile(engine, u"\\farther", Pattern(300, 2));
    EXPECT_EQ(start, engine.FindEntry(u"\\far")->firstBlock);
    // 10000 bytes plus the 16-byte block header need 3 units of 4096, so the next block starts 3
    // units on.
    EXPECT_EQ(start + 3 * 4096, engine.FindEntry(u"\\farther")->firstBlock);
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_TRUE(engine.DeleteFile(u"\\far"));
    ASSERT_TRUE(engine.Unload());
  }
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  EXPECT_EQ(start, engine.Header().fblHead);
  AddFile(engine, u"\\reused", Pattern(5000, 3));  // from the free block, 2 units
  EXPECT_EQ(start, engine.FindEntry(u"\\reused")->firstBlock);
  EXPECT_EQ(start + 2 * 4096, engine.FreeBlocks().front().offset);
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(Pattern(5000, 3), ReadStored(engine, u"\\reused"));
  EXPECT_EQ(Pattern(300, 2), ReadStored(engine, u"\\farther"));
  const uint32_t index = engine.FindEntry(u"\\farther")->index;
  uint8_t byte = 0;
  uint32_t got = 0;
  ASSERT_TRUE(engine.InternalReadFile(index, 299, &byte, 1, &got));
  EXPECT_EQ(Pattern(300, 2)[299], byte);
  PackInfo info;
  ASSERT_TRUE(engine.ReadPackInfo(pack_, &info));
  EXPECT_EQ(static_cast<uint32_t>(start), info.dataStartLow);
  EXPECT_EQ(static_cast<uint32_t>(start >> 32), info.dataStartHigh);
  // One of the three freed units is left, less its block header: 4080 bytes.
  EXPECT_EQ(4096u - 16, info.freeBytes);
}

}  // namespace
}  // namespace kaz::packtest
