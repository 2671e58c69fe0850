// Names from a pack never reach outside a native destination, and writes stay in their root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "support/host_text.h"

namespace kaz {

using support::ToHost;

namespace {

using test::Content;

class RootSecurityTest : public test::RootFixture {
 protected:
  // Builds a pack with one file at `path`, then replaces the bytes `from` by `to` in its Name
  // Table (plain UTF-8 at the end of the file): a pack no writer of this library would produce.
  std::u16string HostilePack(const std::u16string& path, const std::string& from, const std::string& to) {
    const uint32_t id = CreatePack(u"hostile.kaz", u"\\h");
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(AddFile(id, path, Content(100, 9)));
    EXPECT_TRUE(root_.Unmount(id));
    std::vector<uint8_t> bytes = dir_.ReadFile("hostile.kaz");
    auto at = std::find_end(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    EXPECT_TRUE(dir_.WriteFile("hostile.kaz", bytes));
    return dir_ / u"hostile.kaz";
  }
};

TEST_F(RootSecurityTest, PacksWithEscapingNamesAreRefused) {
  struct Case {
    const char16_t* path;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {u"aa\\victim", "\\aa\\victim", "\\..\\victim"},
      {u"aa\\bb\\victim", "\\aa\\bb", "\\aa\\.."},
      {u"a\\victim", "a\\victim", "a/victim"},
      {u"aa\\victim", "\\aa\\victim", "\\.\\\\victim"},
  };
  std::filesystem::create_directories(dir_.native() + "/out/inner");
  for (const Case& c : cases) {
    const std::u16string pack = HostilePack(c.path, c.from, c.to);
    SetLastErrorCode(Success);
    EXPECT_EQ(root_.Mount(ToHost(pack), KAZ_TEXT("\\h"), nullptr, 0, true), 0u) << c.to;
    EXPECT_EQ(root_.GetLastError(), FdtNameMissing) << c.to;
    std::filesystem::remove(dir_.native() + "/hostile.kaz");
  }
  EXPECT_FALSE(dir_.Exists("victim"));
  EXPECT_FALSE(dir_.Exists("out/victim"));
}

TEST_F(RootSecurityTest, NativeRootRefusesPathsThatLeaveIt) {
  std::filesystem::create_directories(dir_.native() + "/out/inner");
  const uint32_t out = root_.Mount(KAZ_TEXT("out\\inner"), KAZ_TEXT("\\out"), nullptr, 0, false);
  ASSERT_NE(out, 0u);
  const uint8_t byte = 1;
  // Paths are normalised before they reach the root; a step above the top is refused.
  EXPECT_FALSE(root_.CreateFile(out, KAZ_TEXT("..\\escaped"), false, 0, 0));
  EXPECT_FALSE(root_.FillFile(out, KAZ_TEXT("\\..\\escaped"), &byte, 1));
  EXPECT_FALSE(root_.CopyFiles(out, KAZ_TEXT("\\"), out, KAZ_TEXT("..\\..\\x"), nullptr));
  EXPECT_FALSE(root_.DeleteFile(out, KAZ_TEXT("\\")));
  EXPECT_FALSE(dir_.Exists("out/escaped"));
  EXPECT_FALSE(dir_.Exists("escaped"));
  EXPECT_TRUE(dir_.Exists("out/inner"));
  // Names that only begin with dots are ordinary names and stay inside.
  const uint32_t pack = CreatePack(u"p.kaz", u"\\p");
  ASSERT_TRUE(AddFile(pack, u"..data\\...x", Content(10, 1)));
  ASSERT_TRUE(root_.CopyFiles(pack, KAZ_TEXT("\\"), out, KAZ_TEXT("\\"), nullptr));
  EXPECT_TRUE(dir_.Exists("out/inner/..data/...x"));
}

}  // namespace
}  // namespace kaz
