// Arguments the root refuses before anything is touched: a filter type no pack has, and an
// empty mount source.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "api/root_test_util.h"
#include "support/host_text.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"

namespace kaz {
namespace {

const std::u16string kCreateFileRefusal = u"[KAZ][ERROR]KAZHelper::CreateFile() 无效的参数\n";
const std::u16string kMountRefusal = u"[KAZ][ERROR]KAZHelper::Mount() 无效的参数\n";

class RootRefusalTest : public test::RootFixture {};

TEST_F(RootRefusalTest, CreateFileRefusesAFilterTypeWithoutAFilter) {
  const uint32_t id = CreatePack(u"p.kaz", u"\\p");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(AddFile(id, u"keep", {7, 8, 9}));
  const std::vector<std::u16string> before = Children(u"\\p");

  const int32_t unknown[] = {4, 5, 99, 255, 256, -2, INT32_MIN, INT32_MAX};
  for (const bool directory : {false, true}) {
    for (const int32_t type : unknown) {
      test::LogCapture log;
      SetLastErrorCode(Success);
      EXPECT_FALSE(root_.CreateFile(id, KAZ_TEXT("new"), directory, type, 0)) << type;
      EXPECT_EQ(root_.GetLastError(), InvalidArgument) << type;
      EXPECT_EQ(log.Lines(), std::vector<std::u16string>{kCreateFileRefusal}) << type;
      EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\p\\new"))) << type;
    }
  }
  EXPECT_EQ(Children(u"\\p"), before);

  // The pack reloads with the same content: the refusals wrote nothing.
  ASSERT_TRUE(root_.Unmount(id));
  ASSERT_NE(root_.Mount(support::ToHost(dir_ / u"p.kaz"), KAZ_TEXT("\\p"), nullptr, 0, true), 0u);
  EXPECT_EQ(Children(u"\\p"), before);
  EXPECT_EQ(ReadAll(u"\\p\\keep"), (std::vector<uint8_t>{7, 8, 9}));
}

TEST_F(RootRefusalTest, CreateFileStillTakesEveryKnownFilterType) {
  const uint32_t id = CreatePack(u"p.kaz", u"\\p", std::string(), 1);
  ASSERT_NE(id, 0u);
  const std::vector<uint8_t> data = test::Content(9000, 3);
  struct Case {
    int32_t type;
    uint8_t stored;  // FileInfo.filterType of the result
  };
  const Case cases[] = {{-1, 0}, {0, 1}, {1, 1}, {2, 2}, {3, 3}};
  for (const Case& c : cases) {
    const std::u16string path = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + c.type + 1));
    ASSERT_TRUE(AddFile(id, path, data, c.type)) << c.type;
    FileInfo info;
    ASSERT_TRUE(root_.GetFileInfo(support::ToHost(u"\\p\\" + path), &info)) << c.type;
    EXPECT_EQ(info.filterType, c.stored) << c.type;
    EXPECT_EQ(ReadAll(u"\\p\\" + path), data) << c.type;
  }
}

TEST_F(RootRefusalTest, MountRefusesAnEmptySource) {
  // The work directory holds a file, so mounting it by mistake would be visible.
  ASSERT_NE(CreatePack(u"p.kaz", u"\\p"), 0u);
  // Blanks are trimmed from paths, so a source of blanks only is empty too.
  const KAZ_WCHAR* const empty[] = {KAZ_TEXT(""), KAZ_TEXT("   "), KAZ_TEXT("\t"), KAZ_TEXT(" \t ")};
  for (const KAZ_WCHAR* source : empty) {
    for (const bool readOnly : {true, false}) {
      test::LogCapture log;
      SetLastErrorCode(Success);
      EXPECT_EQ(root_.Mount(source, KAZ_TEXT("\\w"), nullptr, 0, readOnly), 0u) << readOnly;
      EXPECT_EQ(root_.GetLastError(), InvalidArgument) << readOnly;
      EXPECT_EQ(log.Lines(), std::vector<std::u16string>{kMountRefusal}) << readOnly;
      EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\w\\p.kaz"))) << readOnly;
    }
  }
  // The same refusal comes before the initialisation check, as for a null source.
  KAZHelper idle;
  EXPECT_EQ(idle.Mount(KAZ_TEXT(""), KAZ_TEXT("\\w"), nullptr, 0, true), 0u);
  EXPECT_EQ(idle.GetLastError(), InvalidArgument);
}

}  // namespace
}  // namespace kaz
