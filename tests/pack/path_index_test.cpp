// The hash index of a read-only pack's paths: every path found under any ASCII case, only its
// own, however crowded the table.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>

#include "pack/path_index.h"

namespace kaz {
namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void Add(std::deque<NameSlot>& slots, std::u16string name) {
  slots.emplace_back();
  slots.back().name = std::move(name);
}

TEST(PathIndexTest, FindsEveryPathUnderAnyCaseAndNothingElse) {
  // Names that differ only late, only in case of another letter, or only by a character that
  // is not folded: the probes run through long clusters and wrap at the table's end.
  std::deque<NameSlot> slots;
  Add(slots, u"\\");
  for (int i = 0; i < 3000; ++i) Add(slots, U16("\\dir\\file_" + std::to_string(i)));
  Add(slots, u"\\\u00C9t\u00E9");   // folded neither way: other names
  Add(slots, u"\\\u00E9t\u00E9");
  Add(slots, u"\\[x]");            // '[' and ']' sit next to the letters
  PathIndex index;
  EXPECT_EQ(PathIndex::kNone, index.Find(u"\\"));  // before it is built
  ASSERT_TRUE(index.Reset(slots.size(), &slots));
  for (uint32_t i = 0; i < slots.size(); ++i) index.Insert(i);
  for (uint32_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(i, index.Find(slots[i].name)) << i;
  }
  EXPECT_EQ(1u, index.Find(u"\\DIR\\FILE_0"));
  EXPECT_EQ(3000u, index.Find(u"\\Dir\\File_2999"));
  EXPECT_EQ(3001u, index.Find(u"\\\u00C9t\u00E9"));
  EXPECT_EQ(3002u, index.Find(u"\\\u00E9t\u00E9"));
  EXPECT_EQ(PathIndex::kNone, index.Find(u"\\\u00C9T\u00C9"));
  EXPECT_EQ(3003u, index.Find(u"\\[X]"));
  const char16_t* const missing[] = {u"\\dir\\file_3000", u"\\dir\\file_", u"\\dir", u"",
                                     u"\\dir\\file_1\\", u"\\dir/file_1", u"\\{x}", u"\\dir\\file_01"};
  for (const char16_t* path : missing) EXPECT_EQ(PathIndex::kNone, index.Find(path));
  index.Clear();
  EXPECT_TRUE(index.Empty());
  EXPECT_EQ(PathIndex::kNone, index.Find(u"\\"));
}

TEST(PathIndexTest, OneEntryAndEmptyIndexes) {
  std::deque<NameSlot> slots;
  PathIndex index;
  ASSERT_TRUE(index.Reset(0, &slots));
  EXPECT_EQ(PathIndex::kNone, index.Find(u"\\"));
  Add(slots, u"\\");
  ASSERT_TRUE(index.Reset(1, &slots));
  index.Insert(0);
  EXPECT_EQ(0u, index.Find(u"\\"));
  EXPECT_EQ(PathIndex::kNone, index.Find(u"\\\\"));
}

}  // namespace
}  // namespace kaz
