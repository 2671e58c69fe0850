// Name Table records.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "foundation/error.h"
#include "pack/name_table.h"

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
