// Name Table records.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "foundation/error.h"
#include "pack/name_table.h"
#include "pack/path_index.h"

namespace kaz {
namespace {

// Feeds hand-built byte strings to the Name Table parser and checks the names, their order and the
// error codes. A record is a 16-bit length, low byte first, followed by that many UTF-8 bytes;
// Record builds it independently of the real writer. The last test goes the other way, appending
// records with AppendNameRecord and parsing them back.
std::string Record(const std::string& bytes) {
  std::string out;
  out.push_back(static_cast<char>(bytes.size() & 0xFF));
  out.push_back(static_cast<char>(bytes.size() >> 8));
  return out + bytes;
}

int32_t Parse(const std::string& table, std::deque<NameSlot>* slots) {
  return ParseNameTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), slots);
}

TEST(NameTableTest, ParsesRecordsInIndexOrder) {
  const std::string table = Record("\\") + Record("\\dir") + Record("\\dir\\\xe6\x96\x87.txt") + Record("");
  std::deque<NameSlot> slots;
  ASSERT_EQ(Success, Parse(table, &slots));
  ASSERT_EQ(4u, slots.size());
  EXPECT_EQ(u"\\", slots[0].name);
  EXPECT_EQ(u"\\dir", slots[1].name);
  EXPECT_EQ(u"\\dir\\\u6587.txt", slots[2].name);
  EXPECT_EQ(u"", slots[3].name);
  EXPECT_EQ(nullptr, slots[0].entry);
}

// Names kept in an arena: one that fills its block to the last unit, one that no longer fits in
// the rest of a block, names of the longest length, a zero unit and non-ASCII units inside; each
// reads back whole and zero-terminated and is found under another ASCII case.
TEST(NameTableTest, NamesInAnArenaReadBackWholeAcrossBlocks) {
  // A block holds 32768 units; a name takes its units and a zero. "\\" and "\\short" take 9,
  // 63 names of 511 units 32256, so a name of 502 units fills the block to its last unit. In the
  // next block a name of 9 units and 63 long ones leave 502 units, too few for the 64th.
  std::vector<std::string> names = {"\\", "\\short"};
  for (int i = 0; i < 63; ++i) names.push_back("\\" + std::to_string(1000 + i) + std::string(506, 'a' + i % 26));
  names.push_back("\\exactly" + std::string(494, 'e'));
  names.push_back("\\ninechar");
  for (int i = 0; i < 70; ++i) names.push_back("\\" + std::to_string(2000 + i) + std::string(506, 'A' + i % 26));
  names.push_back("\\z" + std::string(1, '\0') + "z");
  names.push_back("\\\xe6\x96\x87" + std::string(300, 'q'));
  ASSERT_EQ(511u, names[2].size());
  ASSERT_EQ(502u, names[65].size());
  ASSERT_EQ(9u, names[66].size());
  std::string table;
  for (const std::string& n : names) table += Record(n);

  NameArena arena;
  std::deque<NameSlot> slots;
  ASSERT_EQ(Success, ParseNameTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), &slots, &arena));
  ASSERT_EQ(names.size(), slots.size());
  PathIndex index;
  ASSERT_TRUE(index.Reset(slots.size(), &slots));
  for (uint32_t i = 0; i < slots.size(); ++i) index.Insert(i);
  for (size_t i = 0; i < names.size(); ++i) {
    std::u16string expected(names[i].begin(), names[i].end());
    if (i == names.size() - 1) expected = u"\\\u6587" + std::u16string(300, u'q');
    EXPECT_EQ(expected, slots[i].name) << i;
    EXPECT_EQ(0, slots[i].name.c_str()[slots[i].name.size()]) << i;
    std::u16string other = expected;
    for (char16_t& c : other) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    EXPECT_EQ(i, index.Find(other)) << i;
  }
  EXPECT_EQ(PathIndex::kNone, index.Find(u"\\z"));  // not taken for the name with the zero
}

// A name longer than a block gets a block of its own; the names around it stay intact; a name
// moved or given a new value lets go of what it held.
TEST(NameTableTest, ArenaAndNamesKeepTheirUnits) {
  NameArena arena;
  const std::u16string huge(NameArena::kBlockUnits + 5, u'h');
  PackName a(u"\\before", &arena);
  PackName b(huge, &arena);
  PackName c(u"\\after", &arena);
  EXPECT_EQ(u"\\before", a);
  EXPECT_EQ(huge, b);
  EXPECT_EQ(u"\\after", c);
  PackName moved(std::move(b));
  EXPECT_EQ(huge, moved);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(0, b.c_str()[0]);
  a = std::u16string(u"\\own");  // now a block of its own
  EXPECT_EQ(u"\\own", a);
  PackName own(u"\\kept");
  c = std::move(own);
  EXPECT_EQ(u"\\kept", c);
  EXPECT_TRUE(own.empty());
}

TEST(NameTableTest, LengthLimitIs511) {
  std::deque<NameSlot> slots;
  EXPECT_EQ(Success, Parse(Record("\\" + std::string(510, 'x')), &slots));
  ASSERT_EQ(1u, slots.size());
  EXPECT_EQ(511u, slots[0].name.size());
  slots.clear();
  // One backslash and 511 letters make 512 bytes, one over the limit.
  EXPECT_EQ(NameTooLong, Parse(Record("\\" + std::string(511, 'x')), &slots));
}

TEST(NameTableTest, RecordsRunningPastTheEndAreRefused) {
  std::deque<NameSlot> slots;
  std::string cut = Record("\\abc");
  cut.pop_back();
  EXPECT_EQ(NameTooLong, Parse(cut, &slots));
  slots.clear();
  EXPECT_EQ(NameTooLong, Parse(Record("\\a") + std::string(1, '\x05'), &slots));  // half a length
  // The complete record before the bad one stays in the list although the parse fails.
  EXPECT_EQ(1u, slots.size());
}

TEST(NameTableTest, ZeroByteIsKeptSoTheNameIsNotCutShort) {
  std::deque<NameSlot> slots;
  // The explicit size 6 is needed: built from the bare literal, the string would end at the zero
  // byte.
  ASSERT_EQ(Success, Parse(Record(std::string("\\a\0\\..", 6)), &slots));
  EXPECT_EQ(std::u16string(u"\\a\0\\..", 6), slots[0].name);
  slots.clear();
  // Five bytes become four UTF-16 units, as C3 A4 is one character.
  ASSERT_EQ(Success, Parse(Record(std::string("\\\xc3\xa4\0x", 5)), &slots));
  EXPECT_EQ(std::u16string(u"\\\u00e4\0x", 4), slots[0].name);
}

TEST(NameTableTest, RecordRoundTrip) {
  const std::u16string names[] = {u"\\", u"\\a\\b.txt", u"\\\u6570\u636e\\\u00e4\U0001F600"};
  std::string table;
  for (const auto& n : names) AppendNameRecord(NameToUtf8(n), &table);
  std::deque<NameSlot> slots;
  ASSERT_EQ(Success, Parse(table, &slots));
  ASSERT_EQ(3u, slots.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(names[i], slots[i].name);
  // Lengths count UTF-8 bytes: "\" is 1, "\a\b.txt" is 8.
  EXPECT_EQ(1, table[0]);
  // The first record takes 3 bytes, 2 of length and 1 of name, so the second length starts at
  // index 3.
  EXPECT_EQ(8, table[3]);
}

}  // namespace
}  // namespace kaz
