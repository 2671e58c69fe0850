// Entries, space allocation, writing and reading stored bytes.
#include <algorithm>
#include <random>

#include "foundation/path.h"
#include "pack/byte_order.h"
#include "pack_test_util.h"

namespace kaz::packtest {
namespace {

// "\" followed by `count` copies of `c`. Built in one string rather than by concatenation,
// which GCC 12 at -O2 misreports as an overlapping copy (-Wrestrict).
std::u16string RootedName(size_t count, char16_t c) {
  std::u16string name(count + 1, c);
  name[0] = u'\\';
  return name;
}

TEST_F(PackTest, BlocksAtTheEndTakeTheSmallestUnitCount) {
  // A block is a run of 4096-byte units with a 16-byte header in front, so one unit carries 4080
  // bytes and two carry 8176. One byte more in either case costs another unit.
  struct Case {
    uint32_t bytes;
    uint64_t moved;
  } cases[] = {{4080, 4096}, {4081, 8192}, {1, 4096}, {8176, 8192}, {8177, 12288}};
  for (const Case& c : cases) {
    // Two letters derived from the size give each case its own pack: 4080 gives endya.kaz, 4081
    // endza.kaz.
    pack_ = dir_ / (u"end" + std::u16string(1, static_cast<char16_t>(u'a' + (c.bytes % 26))) +
                    std::u16string(1, static_cast<char16_t>(u'a' + (c.bytes / 26 % 26))) + u".kaz");
    CreatePackWithRoot();
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    const uint64_t fdt = engine.Header().fdtOffset;
    const uint64_t names = engine.Header().nameTableOffset;
    AddFile(engine, u"\\f", Pattern(c.bytes, c.bytes));
    EXPECT_EQ(fdt, engine.FindEntry(u"\\f")->firstBlock);
    EXPECT_EQ(fdt + c.moved, engine.Header().fdtOffset) << c.bytes;
    // The name table moves by the block and by the 55-byte entry added to the table in front of
    // it.
    EXPECT_EQ(names + 55 + c.moved, engine.Header().nameTableOffset) << c.bytes;
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadReadOnly(engine));
    EXPECT_EQ(Pattern(c.bytes, c.bytes), ReadStored(engine, u"\\f"));
    // Whole file for 4080 bytes: 4096 before the first block, 4096 for the block, two entries of
    // 55 bytes for the root and \f, and 7 bytes of names, 8309 together.
    EXPECT_EQ(4096u + c.moved + 2 * 55 + 3 + 4, PackBytes().size());
  }
}

class FreeListTest : public PackTest {
 protected:
  // A pack whose free list is one block of 3 units at dataStart, followed by a file \keep.
  void SetUp() override {
    PackTest::SetUp();
    CreatePackWithRoot();
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    // 12272 + 16 = 12288 bytes, exactly 3 units. Being written first puts the block at 4096, with
    // \keep behind it.
    AddFile(engine, u"\\gone", Pattern(12272, 1));
    AddFile(engine, u"\\keep", Pattern(100, 2));
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    // The block joins the free list at the unload below, not at the deletion, so the tests find it
    // only after loading the pack again.
    ASSERT_TRUE(engine.DeleteFile(u"\\gone"));
    ASSERT_TRUE(engine.Unload());
  }
};

TEST_F(FreeListTest, SmallRequestSplitsOneUnitOffTheFront) {
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  ASSERT_EQ(1u, engine.FreeBlocks().size());
  EXPECT_EQ(4096u, engine.Header().fblHead);
  EXPECT_EQ(3u, engine.FreeBlocks().front().unitCount);
  const uint64_t end = engine.Header().fdtOffset;
  // 100 + 16 bytes need one unit, taken from the front at 4096. The other two stay free from 8192
  // on, and the head in the header follows.
  AddFile(engine, u"\\small", Pattern(100, 3));
  EXPECT_EQ(4096u, engine.FindEntry(u"\\small")->firstBlock);
  ASSERT_EQ(1u, engine.FreeBlocks().size());
  EXPECT_EQ(8192u, engine.FreeBlocks().front().offset);
  EXPECT_EQ(2u, engine.FreeBlocks().front().unitCount);
  EXPECT_EQ(8192u, engine.Header().fblHead);
  EXPECT_EQ(end, engine.Header().fdtOffset);  // nothing appended
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  ASSERT_EQ(1u, engine.FreeBlocks().size());
  EXPECT_EQ(8192u, engine.FreeBlocks().front().offset);
  EXPECT_EQ(2u, engine.FreeBlocks().front().unitCount);
  EXPECT_EQ(Pattern(100, 3), ReadStored(engine, u"\\small"));
  EXPECT_EQ(Pattern(100, 2), ReadStored(engine, u"\\keep"));
}

TEST_F(FreeListTest, RequestWithoutAWholeUnitLeftTakesTheWholeBlock) {
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  // With its header the request is 8216 bytes, just above two units, so all three are needed and
  // the list ends up empty with head 0.
  AddFile(engine, u"\\big", Pattern(8200, 4));  // 12272 < 8200 + 4096
  EXPECT_EQ(4096u, engine.FindEntry(u"\\big")->firstBlock);
  EXPECT_TRUE(engine.FreeBlocks().empty());
  EXPECT_EQ(0u, engine.Header().fblHead);
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_TRUE(engine.FreeBlocks().empty());
  EXPECT_EQ(Pattern(8200, 4), ReadStored(engine, u"\\big"));
}

TEST_F(FreeListTest, RequestLargerThanTheFreeListContinuesAtTheEnd) {
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  const uint64_t end = engine.Header().fdtOffset;
  AddFile(engine, u"\\huge", Pattern(20000, 5));  // 12272 from the free block, the rest appended
  EXPECT_EQ(4096u, engine.FindEntry(u"\\huge")->firstBlock);
  // The remaining 7728 bytes and a second header make 7744, which is rounded up to 8192.
  EXPECT_EQ(end + 2 * 4096, engine.Header().fdtOffset);  // 7728 more bytes: 2 units
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(Pattern(20000, 5), ReadStored(engine, u"\\huge"));
}

TEST_F(FreeListTest, DeletedBlocksJoinTheEndOfTheFreeListOnlyAtUnload) {
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  const uint64_t keepBlock = engine.FindEntry(u"\\keep")->firstBlock;
  ASSERT_TRUE(engine.DeleteFile(u"\\keep"));
  // Held in a list of its own until the unload, so writes in this session cannot reuse it.
  ASSERT_EQ(1u, engine.ReleasedBlocks().size());
  EXPECT_EQ(keepBlock, engine.ReleasedBlocks().front().offset);
  // Two more files: the first splits the old free block, the second fills it; none of them may
  // land on the deleted file's block.
  AddFile(engine, u"\\x", Pattern(4000, 6));
  // \x took one unit at 4096; 8000 + 16 bytes fill the other two at 8192, so \z finds no free
  // block and goes to the end.
  AddFile(engine, u"\\y", Pattern(8000, 7));
  AddFile(engine, u"\\z", Pattern(10, 8));
  for (const char16_t* p : {u"\\x", u"\\y", u"\\z"}) EXPECT_NE(keepBlock, engine.FindEntry(p)->firstBlock);
  EXPECT_EQ(4096u, engine.FindEntry(u"\\x")->firstBlock);
  EXPECT_EQ(8192u, engine.FindEntry(u"\\y")->firstBlock);
  EXPECT_GT(engine.FindEntry(u"\\z")->firstBlock, keepBlock);  // appended at the end
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  ASSERT_EQ(1u, engine.FreeBlocks().size());
  EXPECT_EQ(keepBlock, engine.FreeBlocks().front().offset);
  EXPECT_EQ(keepBlock, engine.Header().fblHead);
  ASSERT_TRUE(engine.Unload());

  // With an older free block present, the released one stands behind it.
  ASSERT_TRUE(LoadWritable(engine));
  const uint64_t xBlock = engine.FindEntry(u"\\x")->firstBlock;
  ASSERT_TRUE(engine.DeleteFile(u"\\x"));
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  ASSERT_EQ(2u, engine.FreeBlocks().size());
  // \x lies at 4096, below \keep's old block, yet it is listed second: the list follows the order
  // of release, not of offsets.
  EXPECT_EQ(keepBlock, engine.FreeBlocks()[0].offset);
  EXPECT_EQ(xBlock, engine.FreeBlocks()[1].offset);
}

// A chain of three one-unit blocks: a fragmented free list is filled block by block.
class ChainTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    CreatePackWithRoot();
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    // Each hole and wall takes one unit, so the holes stand at 4096, 12288 and 20480 and the walls
    // keep them apart after deletion.
    for (int i = 0; i < 3; ++i) {
      AddFile(engine, u"\\hole" + std::u16string(1, static_cast<char16_t>(u'0' + i)), Pattern(50, i));
      AddFile(engine, u"\\wall" + std::u16string(1, static_cast<char16_t>(u'0' + i)), Pattern(50, 10 + i));
    }
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(engine.DeleteFile(u"\\hole" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
    }
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_EQ(3u, engine.FreeBlocks().size());
    // 10000 bytes fill the three holes as 4080 + 4080 + 1840.
    AddFile(engine, u"\\chain", data_);
    ASSERT_TRUE(engine.Unload());
  }
  const std::vector<uint8_t> data_ = Pattern(10000, 77);
};

TEST_F(ChainTest, RangesAcrossBlocksReadBack) {
  VFileSysBase engine;
  ASSERT_TRUE(LoadReadOnly(engine));
  FileEntry* e = engine.FindEntry(u"\\chain");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(4096u, e->firstBlock);  // the first hole
  EXPECT_EQ(data_, ReadStored(engine, u"\\chain"));
  // With block limits at 4080 and 8160 in the stored bytes, the reads at 4079 and 8159 straddle
  // one each, 4080 bytes from 4080 are the middle block alone, 5000 from 4000 touch all three, and
  // a zero count copies nothing.
  struct Range {
    uint32_t start;
    uint32_t count;
  } ranges[] = {{0, 1}, {4079, 2}, {4080, 4080}, {4000, 5000}, {8159, 2}, {9999, 1}, {123, 0}};
  for (const Range& r : ranges) {
    // One byte more than asked, preset to 0xCC, shows a copy that runs past its count.
    std::vector<uint8_t> out(r.count + 1, 0xCC);
    uint32_t got = 99;
    ASSERT_TRUE(engine.InternalReadFile(e->index, r.start, out.data(), r.count, &got)) << r.start;
    EXPECT_EQ(r.count, got);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + r.count, data_.begin() + r.start)) << r.start;
    EXPECT_EQ(0xCC, out[r.count]);
  }
  // Past the stored size: what there is, and a failure.
  std::vector<uint8_t> out(100);
  uint32_t got = 0;
  // 9950 + 100 passes the stored 10000 bytes: 50 are delivered and counted, and the call still
  // fails, unlike a short read of a plain file through the IO layer, which succeeds.
  EXPECT_FALSE(engine.InternalReadFile(e->index, 9950, out.data(), 100, &got));
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  EXPECT_EQ(50u, got);
  EXPECT_FALSE(engine.InternalReadFile(12345, 0, out.data(), 1, &got));
  EXPECT_EQ(NotFound, GetLastErrorCode());
}

TEST_F(ChainTest, RangeEndingAtABlockBoundaryDoesNotReadTheNextHeader) {
  uint64_t second = 0;
  {
    // Scoped, so this engine is gone before the pack is rewritten.
    VFileSysBase engine;
    ASSERT_TRUE(LoadReadOnly(engine));
    std::vector<uint8_t> bytes = PackBytes();
    // The header holds the offset of the next block as 64 bits at byte 8; in the first block this
    // leads to the second.
    second = LoadU64(bytes.data() + engine.FindEntry(u"\\chain")->firstBlock + 8);
  }
  std::vector<uint8_t> bytes = PackBytes();
  bytes[second] = 'X';  // break the second block's tag
  ASSERT_TRUE(support::WriteWholeFile(pack_, bytes));
  VFileSysBase engine;
  ASSERT_TRUE(LoadReadOnly(engine));
  const uint32_t index = engine.FindEntry(u"\\chain")->index;
  std::vector<uint8_t> out(4081);
  uint32_t got = 0;
  // 4080 bytes end exactly with the first block, as do 4000 from 80 on; one byte more needs the
  // second block and fails after delivering 4080.
  EXPECT_TRUE(engine.InternalReadFile(index, 0, out.data(), 4080, &got));
  EXPECT_EQ(4080u, got);
  EXPECT_TRUE(engine.InternalReadFile(index, 80, out.data(), 4000, &got));
  EXPECT_FALSE(engine.InternalReadFile(index, 0, out.data(), 4081, &got));
  EXPECT_EQ(BadBlockTag, GetLastErrorCode());
  EXPECT_EQ(4080u, got);
}

TEST_F(PackTest, CreateFileRefusals) {
  CreatePackWithRoot();
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  AddFile(engine, u"\\a", Pattern(10, 1));
  ASSERT_TRUE(engine.CreateFile(u"\\d", true, 0, 0));
  // Covers a file or a missing directory as parent, taken names in either case, and malformed
  // paths: empty or dot components, no leading backslash, a forward slash, an embedded terminator.
  // That last one gets an explicit length of 6, as the literal would otherwise end at the zero.
  // Length counts in UTF-8 bytes: 170 characters of 3 bytes and the backslash make 511, one above
  // the 510 accepted below.
  struct Case {
    std::u16string path;
    bool isDirectory;
    int32_t code;
  } cases[] = {
      {u"\\a\\b", false, ParentIsFile},
      {u"\\m\\b", false, NoParentDirectory},
      {u"\\", false, IsDirectory},
      {u"\\a", false, AlreadyExists},
      {u"\\A", true, AlreadyExists},
      {u"\\d\\", true, InvalidArgument},
      {u"\\d\\\\x", false, InvalidArgument},
      {u"\\d\\..", true, InvalidArgument},
      {u"\\.", false, InvalidArgument},
      {u"d\\x", false, InvalidArgument},
      {u"\\d/x", false, InvalidArgument},
      {std::u16string(u"\\d\\x\0y", 6), false, InvalidArgument},
      {RootedName(510, u'n'), false, NameTooLong},
      {RootedName(170, u'\u6587'), false, NameTooLong},  // 511 UTF-8 bytes
  };
  // Taken before the refusals to show that none of them leaves a name slot or an entry behind.
  const uint32_t slots = engine.NameCount();
  const uint32_t fdtSize = engine.Header().fdtSize;
  for (const Case& c : cases) {
    SetLastErrorCode(Success);
    EXPECT_FALSE(engine.CreateFile(c.path, c.isDirectory, 0, 0));
    EXPECT_EQ(c.code, GetLastErrorCode()) << c.path.size();
  }
  EXPECT_EQ(slots, engine.NameCount());
  EXPECT_EQ(fdtSize, engine.Header().fdtSize);
  ASSERT_TRUE(engine.CreateFile(RootedName(509, u'n'), false, 0, 0));  // 510 bytes
  ASSERT_TRUE(engine.CreateFile(u"\\d\\f", false, 2, 65536));
  FileEntry* f = engine.FindEntry(u"\\d\\f");
  EXPECT_EQ(kEntryFiltered, f->flags);
  EXPECT_EQ(2, f->filterType);
  EXPECT_EQ(65536u, f->sliceSize);
  EXPECT_EQ(kEntryPlain, engine.FindEntry(u"\\a")->flags);
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_TRUE(engine.Exists(RootedName(509, u'n')));
  EXPECT_EQ(65536u, engine.FindEntry(u"\\D\\F")->sliceSize);
  // A read-only engine changes nothing.
  EXPECT_FALSE(engine.CreateFile(u"\\new", false, 0, 0));
  EXPECT_EQ(ReadOnlyRoot, GetLastErrorCode());
}

TEST_F(PackTest, DeleteFileRules) {
  CreatePackWithRoot();
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  ASSERT_TRUE(engine.CreateFile(u"\\empty", true, 0, 0));
  ASSERT_TRUE(engine.CreateFile(u"\\full", true, 0, 0));
  AddFile(engine, u"\\full\\f", Pattern(10, 1));
  struct Case {
    std::u16string path;
    int32_t code;
  } cases[] = {
      {u"\\", DeleteRoot},
      {u"\\full", DirectoryNotEmpty},
      {u"\\missing", NotFound},
      {u"\\missing\\x", NotFound},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(engine.DeleteFile(c.path));
    EXPECT_EQ(c.code, GetLastErrorCode());
  }
  EXPECT_TRUE(engine.DeleteFile(u"\\EMPTY"));
  EXPECT_TRUE(engine.DeleteFile(u"\\full\\f"));
  EXPECT_TRUE(engine.DeleteFile(u"\\full"));
  EXPECT_EQ(nullptr, engine.FindEntry(u"\\")->firstChild);
  // One 55-byte entry is left, the root's.
  EXPECT_EQ(55u, engine.Header().fdtSize);
  ASSERT_TRUE(engine.Unload());
  uint32_t count = 0;
  ASSERT_TRUE(LoadReadOnly(engine, &count));
  // Still 4, as many as the paths created, root included, although three were deleted and one
  // entry remains in the table.
  EXPECT_EQ(4u, count);
  EXPECT_EQ(55u, engine.Header().fdtSize);
}

TEST_F(PackTest, FileIsWrittenOnce) {
  CreatePackWithRoot();
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  ASSERT_TRUE(engine.CreateFile(u"\\d", true, 0, 0));
  AddFile(engine, u"\\f", Pattern(300, 1));
  const std::vector<uint8_t> other = Pattern(300, 2);
  EXPECT_FALSE(engine.WriteFile(u"\\f", other.data(), 300, 300));
  EXPECT_EQ(AlreadyAllocated, GetLastErrorCode());
  EXPECT_FALSE(engine.WriteFile(u"\\d", other.data(), 300, 300));
  EXPECT_EQ(IsDirectory, GetLastErrorCode());
  EXPECT_FALSE(engine.WriteFile(u"\\nope", other.data(), 300, 300));
  EXPECT_EQ(NotFound, GetLastErrorCode());
  ASSERT_TRUE(engine.CreateFile(u"\\empty", false, 0, 0));
  // Writing nothing succeeds without allocating, so firstBlock stays 0.
  EXPECT_TRUE(engine.WriteFile(u"\\empty", other.data(), 0, 0));
  EXPECT_EQ(0u, engine.FindEntry(u"\\empty")->firstBlock);
  ASSERT_TRUE(engine.CreateFile(u"\\enc", false, 1, 0));
  // 100 bytes are stored for a content of 5000; both sizes are recorded as passed.
  ASSERT_TRUE(engine.WriteFile(u"\\enc", other.data(), 100, 5000));  // stored form given by the caller
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(Pattern(300, 1), ReadStored(engine, u"\\f"));
  FileEntry* enc = engine.FindEntry(u"\\enc");
  EXPECT_EQ(100u, enc->storedSize);
  EXPECT_EQ(5000u, enc->contentSize);
  FileEntry* empty = engine.FindEntry(u"\\empty");
  EXPECT_EQ(0u, empty->storedSize);
  EXPECT_EQ(0u, empty->firstBlock);
  EXPECT_EQ(kEntryPlain, empty->flags);
}

// The children of every directory, walked through the tree links, in both directions.
void ExpectTreeMatchesPaths(VFileSysBase& engine, const std::vector<std::u16string>& paths) {
  for (const std::u16string& dir : paths) {
    FileEntry* d = engine.FindEntry(dir);
    ASSERT_NE(nullptr, d);
    std::vector<std::u16string> expected;
    for (const std::u16string& p : paths) {
      if (p != u"\\" && ParentPath(p) == dir) expected.push_back(p);
    }
    std::sort(expected.begin(), expected.end(), PackPathLess());
    std::vector<std::u16string> walked;
    FileEntry* previous = nullptr;
    for (FileEntry* c = d->firstChild; c != nullptr; c = c->nextSibling) {
      EXPECT_EQ(previous, c->prevSibling);
      walked.push_back(engine.PathOf(*c));
      previous = c;
      // Stops the walk if broken links form a ring.
      ASSERT_LE(walked.size(), paths.size());
    }
    EXPECT_EQ(expected, walked) << std::string(dir.begin(), dir.end());
  }
}

TEST_F(PackTest, DirectoryTreeKeepsChildrenInPathOrder) {
  // Parents stand before their contents because CreateFile refuses a path without a parent. In
  // plain character order the dot and 0 come before the backslash, so \a.txt and \a0 fall between
  // \a and its contents when whole paths are compared, yet they must be linked as siblings of \a.
  std::vector<std::u16string> dirs = {u"\\a", u"\\a\\b", u"\\a\\b\\c", u"\\a0", u"\\B", u"\\a\\z"};
  std::vector<std::u16string> files = {u"\\a\\b\\c\\f",  u"\\a\\b\\x", u"\\a\\b0", u"\\a\\_", u"\\a.txt",
                                       u"\\a0\\q",      u"\\B\\k",    u"\\a\\z\\1", u"\\zz", u"\\a\\b\\a"};
  std::vector<std::u16string> all = {u"\\"};
  all.insert(all.end(), dirs.begin(), dirs.end());
  all.insert(all.end(), files.begin(), files.end());
  CreatePackWithRoot();
  // A fixed seed, so a failing order can be repeated.
  std::mt19937 random(7);
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  // Directories before their contents, otherwise in a shuffled order.
  std::shuffle(files.begin(), files.end(), random);
  for (const auto& d : dirs) ASSERT_TRUE(engine.CreateFile(d, true, 0, 0));
  for (const auto& f : files) ASSERT_TRUE(engine.CreateFile(f, false, 0, 0));
  ExpectTreeMatchesPaths(engine, all);
  // \a\b loses its first and last child and keeps \a\b\c, so firstChild and the sibling links at
  // both ends have to be rewritten.
  ASSERT_TRUE(engine.DeleteFile(u"\\a\\b\\x"));
  ASSERT_TRUE(engine.DeleteFile(u"\\a\\_"));
  ASSERT_TRUE(engine.DeleteFile(u"\\a\\b\\a"));
  for (const char16_t* gone : {u"\\a\\b\\x", u"\\a\\_", u"\\a\\b\\a"}) {
    all.erase(std::find(all.begin(), all.end(), std::u16string(gone)));
  }
  ExpectTreeMatchesPaths(engine, all);
  ASSERT_TRUE(engine.Unload());
  // Rebuilt from the tables, the tree is the same.
  ASSERT_TRUE(LoadReadOnly(engine));
  ExpectTreeMatchesPaths(engine, all);
}

}  // namespace
}  // namespace kaz::packtest
