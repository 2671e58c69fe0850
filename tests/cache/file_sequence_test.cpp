// The access recorder and the sequence file it writes.
#include "cache/file_sequence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "io/windows_io.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

// One repeated byte is enough to tell packs apart in these tests.
PackUuid Uuid(uint8_t fill) {
  PackUuid u;
  u.fill(fill);
  return u;
}

// Least significant byte first, whatever the byte order of the machine: 0x01020304 becomes 04 03
// 02 01.
std::vector<uint8_t> U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The bytes of a sequence file with the given groups.
std::vector<uint8_t> Expected(const std::vector<std::pair<uint8_t, std::vector<uint32_t>>>& groups) {
  // The tag is followed by one record per group: the 16 bytes of the pack's id, a 32-bit count and
  // that many 32-bit indices. A group with one index takes 16 + 4 + 4 = 24 bytes.
  std::vector<uint8_t> out = {'D', 'A', 'T', 'A'};
  for (const auto& [fill, indices] : groups) {
    PackUuid u = Uuid(fill);
    out.insert(out.end(), u.begin(), u.end());
    auto n = U32(static_cast<uint32_t>(indices.size()));
    out.insert(out.end(), n.begin(), n.end());
    for (uint32_t i : indices) {
      auto b = U32(i);
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  return out;
}

class FileSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    native_ = dir_.native() + "/seq.bin";
    path_ = dir_ / u"seq.bin";
  }
  std::vector<uint8_t> ReadBack() const {
    std::ifstream in(native_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  support::TempDir dir_;
  std::string native_;
  std::u16string path_;
  WindowsIO io_;
};

// Sorted output gathers a pack's indices into one group, with packs in order of first access.
// Recorded order starts a new group whenever the pack changes, so A appears twice around B.
TEST_F(FileSequenceTest, GroupsFollowSortedOrRecordedOrder) {
  struct Case {
    bool sorted;
    std::vector<std::pair<uint8_t, std::vector<uint32_t>>> groups;
  };
  // Opens A1, B1, A2 (A = 0xAA, B = 0xBB), with A1 opened twice more.
  const Case cases[] = {
      {true, {{0xAA, {1, 2}}, {0xBB, {1}}}},
      {false, {{0xAA, {1}}, {0xBB, {1}}, {0xAA, {2}}}},
  };
  for (const Case& c : cases) {
    FileSequence seq;
    seq.AddAccess(Uuid(0xAA), 1);
    seq.AddAccess(Uuid(0xAA), 1);
    seq.AddAccess(Uuid(0xBB), 1);
    seq.AddAccess(Uuid(0xAA), 1);
    seq.AddAccess(Uuid(0xAA), 2);
    // Five accesses leave three entries, because a repeated pair of pack and index is not stored
    // again, even after another pack was accessed in between.
    EXPECT_EQ(seq.EntryCount(), 3u);
    ASSERT_TRUE(seq.WriteFile(io_, path_, c.sorted));
    EXPECT_EQ(ReadBack(), Expected(c.groups)) << "sorted=" << c.sorted;
  }
}

TEST_F(FileSequenceTest, EachPairIsRecordedOnceWhateverItsIndex) {
  // Indices at the edges of the recorder's 64-bit words and of its dense range, one pack's
  // indices never taken for the other's; every pair opened again after all were opened once.
  const std::vector<uint32_t> indices = {0, 63, 64, 127, 128, (1u << 22) - 1, 1u << 22, 0xFFFFFFFFu};
  FileSequence seq;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t index : indices) {
      seq.AddAccess(Uuid(0xAA), index);
      if (index % 2 == 0) seq.AddAccess(Uuid(0xBB), index);
    }
  }
  std::vector<uint32_t> even;
  for (uint32_t index : indices) {
    if (index % 2 == 0) even.push_back(index);
  }
  EXPECT_EQ(seq.EntryCount(), indices.size() + even.size());
  ASSERT_TRUE(seq.WriteFile(io_, path_, true));
  EXPECT_EQ(ReadBack(), Expected({{0xAA, indices}, {0xBB, even}}));
}

TEST_F(FileSequenceTest, EmptyRecorderWritesOnlyTheTag) {
  FileSequence seq;
  ASSERT_TRUE(seq.WriteFile(io_, path_, true));
  EXPECT_EQ(ReadBack(), Expected({}));
}

TEST_F(FileSequenceTest, ClearRestartsOrdinals) {
  FileSequence seq;
  seq.AddAccess(Uuid(1), 5);
  seq.Clear();
  EXPECT_EQ(seq.EntryCount(), 0u);
  // Pack 2 now comes first. Had pack 1 kept its place from before Clear, the sorted file would
  // start with pack 1. The result also shows that sorting goes by first access and not by the
  // value of the id.
  seq.AddAccess(Uuid(2), 7);
  seq.AddAccess(Uuid(1), 5);
  ASSERT_TRUE(seq.WriteFile(io_, path_, true));
  EXPECT_EQ(ReadBack(), Expected({{2, {7}}, {1, {5}}}));
}

TEST_F(FileSequenceTest, ReadOnlyExistingFileIsReplaced) {
  { std::ofstream(native_) << "old content that is longer than the new file"; }
  // The stream above is closed by the end of its block before the attribute is set. The old text
  // has 44 bytes and the new file 28, so any remainder of the old content would fail the
  // comparison.
  ASSERT_TRUE(platform::SetNativeAttributes(path_, platform::kNativeAttrReadOnly));
  FileSequence seq;
  seq.AddAccess(Uuid(3), 9);
  ASSERT_TRUE(seq.WriteFile(io_, path_, false));
  EXPECT_EQ(ReadBack(), Expected({{3, {9}}}));
}

TEST_F(FileSequenceTest, MorePacksThanOrdinalsAreRefusedNotMixedUp) {
  FileSequence seq;
  // These packs use up all 256 ordinals. Each one's index equals its first id byte, so an entry
  // attached to the wrong pack can be recognised in the file.
  for (int i = 0; i < 256; ++i) {
    PackUuid u{};
    u[0] = static_cast<uint8_t>(i);
    u[1] = 1;
    ASSERT_TRUE(seq.AddAccess(u, static_cast<uint32_t>(i)));
  }
  PackUuid extra{};
  // The second byte is 2 where the others have 1, so this id equals none of them, although it
  // shares its first byte with pack 0.
  extra[1] = 2;
  EXPECT_FALSE(seq.AddAccess(extra, 1000));
  EXPECT_EQ(seq.EntryCount(), 256u);
  ASSERT_TRUE(seq.WriteFile(io_, path_, true));
  const std::vector<uint8_t> bytes = ReadBack();
  ASSERT_EQ(bytes.size(), 4u + 256u * 24u);
  // The last group is the 256th pack with its own index, not the refused one.
  EXPECT_EQ(bytes[4 + 255 * 24], 255);
  // The group starts at 4 + 255 * 24 = 6124. Its index follows 16 id bytes and 4 count bytes,
  // hence offset 20. The refused index 1000 would show 232 there.
  EXPECT_EQ(bytes[4 + 255 * 24 + 1], 1);
  EXPECT_EQ(bytes[4 + 255 * 24 + 20], 255);
}

TEST_F(FileSequenceTest, UncreatableFileFailsWithCode3) {
  FileSequence seq;
  const std::u16string missingDir = path_ + u"/no/such/dir/seq.bin";
  // Resetting the code first proves that the failing call set it.
  SetLastErrorCode(Success);
  EXPECT_FALSE(seq.WriteFile(io_, missingDir, true));
  EXPECT_EQ(GetLastErrorCode(), CreateFailed);
}

}  // namespace
}  // namespace kaz
