// Path order, equality and the names a pack may hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pack/pack_path.h"

namespace kaz {
namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(PackPathOrderTest, Comparisons) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int order;
  } cases[] = {
      {u"\\a\\z", u"\\a0", -1},      // the backslash sorts before every other character
      {u"\\a\\b", u"\\a!", -1},
      {u"\\a", u"\\a\\b", -1},       // the end sorts first
      {u"\\", u"\\a", -1},
      {u"\\A.txt", u"\\a.txt", 0},   // ASCII letters fold
      {u"\\B", u"\\a", 1},
      {u"\\_", u"\\A", -1},          // '_' (0x5F) against folded 'a' (0x61)
      {u"\\\u00c4", u"\\\u00e4", -1}, // nothing but A-Z folds
      {u"\\Z", u"\\[", 1},           // 'z' (folded) is above '['
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.order, Sign(ComparePackPaths(c.a, c.b)));
    EXPECT_EQ(-c.order, Sign(ComparePackPaths(c.b, c.a)));
  }
}

TEST(PackPathOrderTest, DirectoryIsFollowedByAllItsDescendants) {
  std::vector<std::u16string> paths = {u"\\a0",     u"\\a\\z",  u"\\a",     u"\\",     u"\\a\\b\\c",
                                       u"\\a\\b", u"\\a.txt", u"\\b",     u"\\a\\b0"};
  std::sort(paths.begin(), paths.end(), PackPathLess());
  const std::vector<std::u16string> expected = {u"\\",      u"\\a",   u"\\a\\b", u"\\a\\b\\c", u"\\a\\b0",
                                                u"\\a\\z", u"\\a.txt", u"\\a0", u"\\b"};
  EXPECT_EQ(expected, paths);
}

TEST(PackNameTest, ValidNames) {
  struct Case {
    std::u16string name;
    bool valid;
  } cases[] = {
      {u"\\", true},
      {u"\\a", true},
      {u"\\dir\\file.txt", true},
      {u"\\...", true},
      {u"\\.a\\a.", true},
      {u"", false},
      {u"a", false},
      {u"a\\b", false},
      {u"\\a\\", false},            // trailing separator: empty last component
      {u"\\\\a", false},            // empty component
      {u"\\a\\\\b", false},
      {u"\\.", false},
      {u"\\a\\.\\b", false},
      {u"\\..", false},
      {u"\\a\\..\\..\\x", false},
      {u"\\a/b", false},             // forward slash
      {u"\\a/..", false},
      {std::u16string(u"\\a\0b", 4), false},  // NUL
      {std::u16string(u"\\a\0", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, IsValidPackName(c.name)) << std::string(c.name.begin(), c.name.end());
  }
}

TEST(PackNameTest, ParentOfValidNames) {
  EXPECT_EQ(u"", PackParentOf(u"\\"));
  EXPECT_EQ(u"\\", PackParentOf(u"\\a"));
  EXPECT_EQ(u"\\a", PackParentOf(u"\\a\\b"));
  EXPECT_EQ(u"\\a\\b", PackParentOf(u"\\a\\b\\c.txt"));
}

}  // namespace
}  // namespace kaz
