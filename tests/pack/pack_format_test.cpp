// Byte layout of the pack records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/error.h"
#include "pack/byte_order.h"
#include "pack/pack_format.h"

namespace kaz {
namespace {

// Pins the on-disk bytes of the pack header, block header, entry and backup free record, along
// with the size arithmetic and backup path built around them. Layout tests compare encoders and
// decoders with literal offsets or byte arrays, not only with each other, so an error made the
// same way on both sides still shows. Integers are stored low byte first and fields are packed
// without alignment gaps.
TEST(PackHeaderTest, DecodesEveryFieldAtItsOffset) {
  uint8_t bytes[kPackHeaderSize];
  // The multiplier is odd, so values repeat only after 256 bytes. Bytes that no line below
  // overwrites keep this pattern, and the comparison at the end would catch an encoder that
  // dropped or moved them.
  for (uint32_t i = 0; i < kPackHeaderSize; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  std::memcpy(bytes, "kaz ", 4);
  StoreU32(bytes + 4, 2);
  StoreU32(bytes + 8, 4096);
  StoreU32(bytes + 12, 0x00050007);
  StoreU64(bytes + 16, 0x123456789ull);
  StoreU64(bytes + 24, 0x1111222233334444ull);
  StoreU64(bytes + 32, 0x0000000500000010ull);
  StoreU32(bytes + 40, 55 * 3);
  // The name table follows the 165-byte descriptor table directly. This 64-bit field sits at
  // offset 44, which is not a multiple of 8, so it has to be read bytewise or copied, not through
  // a cast pointer.
  StoreU64(bytes + 44, 0x0000000500000010ull + 165);
  StoreU32(bytes + 52, 77);
  bytes[56] = 2;
  bytes[89] = 1;

  PackHeader h;
  DecodePackHeader(bytes, &h);
  EXPECT_EQ(0, std::memcmp(h.magic, "kaz ", 4));
  EXPECT_EQ(2u, h.version);
  EXPECT_EQ(4096u, h.unitSize);
  EXPECT_EQ(0x00050007u, h.reserved12);
  EXPECT_EQ(0x123456789ull, h.dataStart);
  EXPECT_EQ(0x1111222233334444ull, h.fblHead);
  EXPECT_EQ(0x0000000500000010ull, h.fdtOffset);
  EXPECT_EQ(165u, h.fdtSize);
  EXPECT_EQ(0x0000000500000010ull + 165, h.nameTableOffset);
  EXPECT_EQ(77u, h.nameTableSize);
  EXPECT_EQ(2, h.packType);
  // The single bytes and arrays run on without a gap: type at 56, digest at 57 to 72, uuid at 73
  // to 88, dirty flag at 89.
  EXPECT_EQ(0, std::memcmp(h.keyDigest, bytes + 57, 16));
  EXPECT_EQ(0, std::memcmp(h.uuid, bytes + 73, 16));
  EXPECT_EQ(1, h.dirty);

  // Written back, the header (reserved bytes included) is unchanged byte for byte.
  uint8_t again[kPackHeaderSize];
  EncodePackHeader(h, again);
  EXPECT_EQ(0, std::memcmp(bytes, again, kPackHeaderSize));
}

TEST(PackHeaderTest, SixtyFourBitValuesAreStoredLowHalfFirst) {
  PackHeader h;
  h.dataStart = 0x0000000100000002ull;
  uint8_t bytes[kPackHeaderSize];
  EncodePackHeader(h, bytes);
  const uint8_t expected[8] = {2, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes + 16, expected, 8));
}

TEST(PackHeaderTest, IdentityCheck) {
  struct Case {
    const char* magic;
    uint32_t version;
    int32_t code;
  } cases[] = {
      {"kaz ", 2, Success}, {"kaz ", 3, Success},   {"kaz ", 1, WrongVersion},
      {"kaz ", 0, WrongVersion}, {"kaz\0", 2, BadMagic}, {"KAZ ", 2, BadMagic},
  };
  for (const Case& c : cases) {
    PackHeader h;
    // Exactly four raw bytes are copied, so the case ending in a zero byte really tests that byte
    // in place of the space.
    std::memcpy(h.magic, c.magic, 4);
    h.version = c.version;
    EXPECT_EQ(c.code, CheckPackHeaderIdentity(h)) << c.magic << " v" << c.version;
  }
}

TEST(PackHeaderTest, NewHeaderHasEmptyTablesAtDataStart) {
  PackHeader h;
  InitNewPackHeader(&h, 4096, 4096, 1);
  EXPECT_EQ(CheckPackHeaderIdentity(h), Success);
  EXPECT_EQ(4096u, h.fdtOffset);
  EXPECT_EQ(4096u, h.nameTableOffset);
  EXPECT_EQ(0u, h.fdtSize);
  EXPECT_EQ(0u, h.nameTableSize);
  // A head of 0 stands for an empty free list; offset 0 holds the pack header, so no block can
  // start there.
  EXPECT_EQ(0u, h.fblHead);
  EXPECT_EQ(1, h.packType);
  EXPECT_EQ(0, h.dirty);
}

TEST(BlockHeaderTest, LayoutAndTag) {
  uint8_t bytes[kBlockHeaderSize];
  // Tag at 0, unit count at 4, next offset at 8. The next offset has its top low-half bit set, so
  // a sign extension or a swap of the halves would change the expected bytes.
  EncodeBlockHeader(3, 0x0000000180000000ull, bytes);
  const uint8_t expected[16] = {'d', 'a', 't', 'a', 3, 0, 0, 0, 0, 0, 0, 0x80, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
  uint32_t units = 0;
  uint64_t next = 0;
  EXPECT_TRUE(DecodeBlockHeader(bytes, &units, &next));
  EXPECT_EQ(3u, units);
  EXPECT_EQ(0x0000000180000000ull, next);
  bytes[0] = 'D';
  EXPECT_FALSE(DecodeBlockHeader(bytes, &units, &next));
}

TEST(BlockHeaderTest, CapacityAndUnitCounts) {
  // The 16-byte header is taken off once per block, not once per unit: 3 * 4096 - 16 = 12272.
  EXPECT_EQ(4080u, BlockCapacity(1, 4096));
  EXPECT_EQ(12272u, BlockCapacity(3, 4096));
  // Products above 32 bits do not wrap.
  EXPECT_EQ(0xFFFFFFFFull * 4096 - 16, BlockCapacity(0xFFFFFFFFu, 4096));
  struct Case {
    uint64_t bytes;
    uint32_t unitSize;
    uint64_t units;
  } cases[] = {{0, 4096, 1},    {4080, 4096, 1}, {4081, 4096, 2},   {8176, 4096, 2},
               {8177, 4096, 3}, {496, 512, 1},   {497, 512, 2},     {0xFFFFFFFFull, 512, 8388609}};
  // Checks that the unit count is the smallest that fits. For 4081 bytes, 4081 + 16 = 4097 needs 2
  // units, while 4080 fills one exactly; 0 bytes still take one unit for the header. A result of
  // one unit has no smaller block to compare with.
  for (const Case& c : cases) {
    EXPECT_EQ(c.units, UnitsForBytes(c.bytes, c.unitSize)) << c.bytes << " in units of " << c.unitSize;
    EXPECT_GE(BlockCapacity(static_cast<uint32_t>(c.units), c.unitSize), c.bytes);
    if (c.units > 1) {
      EXPECT_LT(BlockCapacity(static_cast<uint32_t>(c.units - 1), c.unitSize), c.bytes);
    }
  }
}

TEST(EntryPlainTest, LayoutWithUnalignedSliceSizeAndZeroReserve) {
  EntryFields f;
  f.index = 0x01020304;
  f.contentSize = 0x11121314;
  f.storedSize = 0x21222324;
  f.flags = kEntryFiltered;
  f.firstBlock = 0x0000000231323334ull;
  f.filterType = 3;
  f.sliceSize = 0x41424344;
  uint8_t bytes[kEntryPlainSize];
  // A byte the encoder skips stays 0xEE. Elements of the expected array past those listed are
  // zero, so reserved bytes have to be written as zero too.
  std::memset(bytes, 0xEE, sizeof(bytes));
  EncodeEntryPlain(f, bytes);
  const uint8_t expected[kEntryPlainSize] = {
      4, 3, 2, 1, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0, 8, 0, 0,
      0x34, 0x33, 0x32, 0x31, 2, 0, 0, 0, 3, 0x44, 0x43, 0x42, 0x41};
  EXPECT_EQ(0, std::memcmp(bytes, expected, kEntryPlainSize));

  EntryFields back;
  DecodeEntryPlain(bytes, &back);
  EXPECT_EQ(f.index, back.index);
  EXPECT_EQ(f.contentSize, back.contentSize);
  EXPECT_EQ(f.storedSize, back.storedSize);
  EXPECT_EQ(f.flags, back.flags);
  EXPECT_EQ(f.firstBlock, back.firstBlock);
  EXPECT_EQ(f.filterType, back.filterType);
  EXPECT_EQ(f.sliceSize, back.sliceSize);
}

TEST(BackupFreeRecordTest, Layout) {
  FreeBlock b;
  b.offset = 0x0000000300001000ull;
  b.unitCount = 7;
  uint8_t bytes[kBackupFreeRecordSize];
  EncodeBackupFreeRecord(b, bytes);
  const uint8_t expected[12] = {0, 0x10, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 12));
  FreeBlock back = DecodeBackupFreeRecord(bytes);
  EXPECT_EQ(b.offset, back.offset);
  EXPECT_EQ(b.unitCount, back.unitCount);
}

// Only the last dot after the last separator starts an extension: a.b.kaz loses just .kaz, and in
// D:\game.d\data the dot belongs to the directory, so the suffix is simply appended.
TEST(BackupPathTest, ExtensionIsReplacedOnlyInTheLastComponent) {
  struct Case {
    const char16_t* pack;
    const char16_t* backup;
  } cases[] = {
      {u"D:\\game\\data.kaz", u"D:\\game\\data_KAZ_BAK.tmp"},
      {u"D:\\game\\data", u"D:\\game\\data_KAZ_BAK.tmp"},
      {u"D:\\game.d\\data", u"D:\\game.d\\data_KAZ_BAK.tmp"},
      {u"D:\\game\\a.b.kaz", u"D:\\game\\a.b_KAZ_BAK.tmp"},
      {u"data.kaz", u"data_KAZ_BAK.tmp"},
      {u"/tmp/x.y/pack", u"/tmp/x.y/pack_KAZ_BAK.tmp"},
      {u"/tmp/x/pack.kaz", u"/tmp/x/pack_KAZ_BAK.tmp"},
      // With a backslash present, only a dot after it counts.
      {u"D:\\x\\a/b.kaz", u"D:\\x\\a/b_KAZ_BAK.tmp"},
      {u"D:\\x.y\\a/b", u"D:\\x.y\\a/b_KAZ_BAK.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(c.backup), BackupPathOf(c.pack));
  }
}

}  // namespace
}  // namespace kaz
