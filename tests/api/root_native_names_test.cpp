// Names from a pack that Windows would read as a drive, a stream or a device, or whose trailing
// dots and spaces it would drop, never reach a native destination there. Elsewhere they are
// ordinary names and are copied out as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "foundation/error.h"
#include "support/content.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using support::Content;

#if defined(_WIN32)
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

// The interface's text form of a test string (KAZ_WCHAR is wchar_t on Windows).
std::basic_string<KAZ_WCHAR> Host(const std::u16string& text) {
  return std::basic_string<KAZ_WCHAR>(text.begin(), text.end());
}

class RootNativeNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(Host(dir_.path()).c_str()));
    std::filesystem::create_directories(std::filesystem::path(dir_.native()) / "out");
    out_ = root_.Mount(KAZ_TEXT("out"), KAZ_TEXT("\\out"), nullptr, 0, false);
    ASSERT_NE(out_, 0u);
  }

  void TearDown() override { root_.Uninit(); }

  // A new pack in the temporary directory holding `content` at `path`, mounted writable.
  uint32_t PackWith(const std::u16string& name, const std::u16string& path,
                    const std::vector<uint8_t>& content) {
    PackCreateParams params{};
    params.unitSize = 512;
    const uint32_t id = root_.CreateKAZFile(Host(dir_ / name).c_str(), &params,
                                            Host(u"\\p" + name).c_str());
    if (id == 0 || !root_.CreateFile(id, Host(path).c_str(), false, 0, 0) ||
        !root_.FillFile(id, Host(path).c_str(), content.data(),
                        static_cast<uint32_t>(content.size()))) {
      return 0;
    }
    return id;
  }

  std::filesystem::path OutDir() const { return std::filesystem::path(dir_.native()) / "out"; }

  support::TempDir dir_;
  KAZHelper root_;
  uint32_t out_ = 0;
};

TEST_F(RootNativeNamesTest, CopyOutRefusesNamesWindowsWouldMisread) {
  struct Case {
    const char16_t* name;
    bool refusedOnWindows;
  };
  const Case cases[] = {
      {u"C:", true},           {u"a:b", true},         {u"file.txt:stream", true},
      {u"CON", true},          {u"con", true},         {u"Nul.txt", true},
      {u"aux.tar.gz", true},   {u"PRN", true},         {u"COM1", true},
      {u"lpt9.log", true},     {u"COM\u00B9", true},   {u"CONOUT$", true},
      {u"CON .txt", true},     {u"trailing.", true},   {u"trailing ", true},
      {u"dots...", true},      {u"CONSOLE", false},    {u"COM10", false},
      {u"LPT", false},         {u"nul_", false},       {u"..data", false},
      {u"a.b", false},
  };
  const std::vector<uint8_t> content = Content(50, 3);
  char16_t tag = u'a';
  for (const Case& c : cases) {
    const std::u16string name(c.name);
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const std::u16string pack = std::u16string(u"p") + tag++ + u".kaz";
    // The name is a directory inside the copied tree, as a hostile pack would list it.
    const uint32_t id = PackWith(pack, u"\\d\\" + name + u"\\f.txt", content);
    ASSERT_NE(id, 0u);
    const std::u16string target = u"\\t" + pack;
    SetLastErrorCode(Success);
    const bool copied = root_.CopyFiles(id, KAZ_TEXT("\\d"), out_, Host(target).c_str(), nullptr);
    const bool refused = kWindowsNames && c.refusedOnWindows;
    EXPECT_EQ(copied, !refused);
    if (refused) {
      EXPECT_EQ(root_.GetLastError(), InvalidArgument);
      // The tree's own directory was made; nothing below it.
      EXPECT_TRUE(std::filesystem::is_empty(OutDir() / std::filesystem::path(target.substr(1))));
    } else {
      EXPECT_EQ(support::ReadWholeFile(dir_ / (u"out" + target + u"\\" + name + u"\\f.txt")),
                content);
    }
    EXPECT_TRUE(root_.Unmount(id));
  }
}

TEST_F(RootNativeNamesTest, HostGivenDestinationNamesFollowTheSameRule) {
  const uint32_t id = PackWith(u"p.kaz", u"\\ok.txt", Content(20, 1));
  ASSERT_NE(id, 0u);
  SetLastErrorCode(Success);
  EXPECT_EQ(root_.CopyFiles(id, KAZ_TEXT("\\ok.txt"), out_, KAZ_TEXT("\\NUL"), nullptr),
            !kWindowsNames);
  EXPECT_EQ(root_.CreateFile(out_, KAZ_TEXT("\\x.txt:hidden"), false, 0, 0), !kWindowsNames);
  if (kWindowsNames) {
    EXPECT_EQ(root_.GetLastError(), InvalidArgument);
    EXPECT_TRUE(std::filesystem::is_empty(OutDir()));
  }
}

}  // namespace
}  // namespace kaz
