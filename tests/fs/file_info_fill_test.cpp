/*
 * Checks how FillFileInfo and SetFileInfoName write a FileInfo record. Each test starts from a
 * record filled with 0xAB, so bytes the call leaves alone can be told from those it wrote. Names
 * are read back through support::FromHost, and the Boolean result tells whether the whole name
 * fitted.
 */
#include "fs/file_info_fill.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/host_text.h"

namespace kaz {
namespace {

// A record surrounded by guard bytes, so a write past the name field shows.
struct Guarded {
  FileInfo info;
  uint8_t guard[16];
};

Guarded MakeGuarded() {
  Guarded g;
  std::memset(&g, 0xAB, sizeof(g));
  return g;
}

TEST(FileInfoFillTest, FillsEveryFieldButThePadding) {
  Guarded g = MakeGuarded();
  EXPECT_TRUE(FillFileInfo(&g.info, u"data.bin", 4097, 12, 0x800, 65536, 1));
  EXPECT_EQ(std::u16string(u"data.bin"), support::FromHost(g.info.name));
  EXPECT_EQ(4097u, g.info.size);
  EXPECT_EQ(12u, g.info.fileIndex);
  EXPECT_EQ(0x800u, g.info.attributes);
  EXPECT_EQ(65536u, g.info.sliceSize);
  EXPECT_EQ(1u, g.info.filterType);
  for (uint8_t b : g.info.padding) EXPECT_EQ(0xAB, b);
}

TEST(FileInfoFillTest, NameIsCutToFitItsField) {
  struct Case {
    size_t length;
    bool whole;
    size_t kept;
  };
  // At most 511 units are kept: a name of 511 fits whole, while one of 512 loses its last unit and
  // gives false.
  const Case cases[] = {{0, true, 0}, {511, true, 511}, {512, false, 511}, {5000, false, 511}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Guarded g = MakeGuarded();
    const std::u16string name(c.length, u'x');
    EXPECT_EQ(c.whole, SetFileInfoName(&g.info, name));
    EXPECT_EQ(c.kept, support::FromHost(g.info.name).size());
    EXPECT_EQ(0xABABABABu, g.info.size) << "name ran into the size field";
  }
}

TEST(FileInfoFillTest, CutNeverSplitsASurrogatePair) {
  Guarded g = MakeGuarded();
  std::u16string name(510, u'a');
  name += u"\xD83D\xDE00";  // one character in two units, at units 510 and 511
  // A cut at 511 would keep 0xD83D without its other half, so it falls at 510.
  EXPECT_FALSE(SetFileInfoName(&g.info, name));
  EXPECT_EQ(std::u16string(510, u'a'), support::FromHost(g.info.name));
}

}  // namespace
}  // namespace kaz
