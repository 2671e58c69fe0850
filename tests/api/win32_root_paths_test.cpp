// Windows only: the root's work directory carries a drive letter ("C:\" when nothing else is
// known), and host paths in any Windows form reach the same native files.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "platform/file.h"
#include "support/host_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using support::ToHost;

TEST(Win32RootPaths, WorkDirectoryIsTheCurrentDirectoryWithItsDrive) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  support::ScopedCurrentDirectory cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  KAZHelper root;
  EXPECT_EQ(root.WorkDirectoryForTesting(), dir.path());
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_TRUE(root.Uninit());
  EXPECT_EQ(root.WorkDirectoryForTesting(), u"C:\\") << "Uninit puts back the default";
  // A drive-relative path ("\x") is taken as absolute; "C:" alone is the drive's root.
  EXPECT_TRUE(root.SetWorkDirectory(KAZ_TEXT("C:")));
  EXPECT_TRUE(root.SetWorkDirectory(KAZ_TEXT("\\users")));
  EXPECT_FALSE(root.SetWorkDirectory(KAZ_TEXT("users")));
}

TEST(Win32RootPaths, EveryFormOfAPathReachesTheSameFile) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.WriteFile("Native.Bin", {1, 2, 3}));
  KAZHelper root;
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_NE(root.Mount(ToHost(dir.path()), KAZ_TEXT("\\n"), nullptr, 0, true), 0u);
  std::u16string slashed = dir.path();
  for (char16_t& c : slashed) {
    if (c == u'\\') c = u'/';
  }
  // The same directory mounted under its other spellings conflicts with the first mount.
  EXPECT_EQ(root.Mount(ToHost(slashed + u"/"), KAZ_TEXT("\\n"), nullptr, 0, true), 0u);
  const std::u16string forms[] = {u"\\n\\Native.Bin", u"\\N\\native.bin", u"/n/NATIVE.BIN"};
  for (const std::u16string& form : forms) {
    EXPECT_EQ(root.GetFileSize(ToHost(form)), 3) << std::string(form.begin(), form.end());
  }
  FileInfo info;
  ASSERT_TRUE(root.GetFileInfo(KAZ_TEXT("\\n\\native.bin"), &info));
  EXPECT_EQ(support::FromHost(info.name), u"native.bin") << "the name as asked for";
  ASSERT_TRUE(root.Uninit());
}

}  // namespace
}  // namespace kaz
#endif  // _WIN32
