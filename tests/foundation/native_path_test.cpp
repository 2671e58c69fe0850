// Path operations that look at the native file system, and the ANSI conversions.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "foundation/path.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"

namespace kaz {
namespace {

TEST(NativePath, ExistenceAndDirectoryTests) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_TRUE(IsDirectoryPath(dir.path()));
  EXPECT_TRUE(IsDirectoryPath(u"C:")) << "a drive alone is its root directory";
  EXPECT_TRUE(IsDirectoryPath(u"C:\\"));
  // A drive prefix in front of a native absolute path still reaches the same directory.
  EXPECT_TRUE(IsDirectoryPath(u"C:" + dir.path()));
  EXPECT_FALSE(PathExists(dir / u"missing"));
  EXPECT_FALSE(IsDirectoryPath(dir / u"missing"));
  EXPECT_FALSE(IsDirectoryPath(dir.path() + u"\\" + std::u16string(600, u'a')));
  EXPECT_FALSE(PathExists(u""));
}

TEST(NativePath, DirectoryTreesAndEnsure) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::u16string deep = dir / u"a\\b\\c";
  EXPECT_TRUE(CreateDirectoryTree(deep));
  EXPECT_TRUE(IsDirectoryPath(deep));
  // The same call succeeded two lines earlier. CreateDirectoryTree reports whether the final
  // directory was created, while EnsureDirectory below is satisfied when it is there already.
  EXPECT_FALSE(CreateDirectoryTree(deep)) << "the last creation fails on an existing directory";
  EXPECT_TRUE(EnsureDirectory(deep));
  EXPECT_TRUE(EnsureDirectory(dir / u"x/y"));
  EXPECT_TRUE(IsDirectoryPath(dir / u"x\\y"));
  // An ordinary file is needed to tell "exists" from "is a directory". It is closed at once, as
  // only its presence matters to the checks that follow.
  platform::NativeFile f = platform::OpenNativeFile(dir / u"file", false, true, platform::kNativeCreateNew);
  ASSERT_NE(f, platform::kNoNativeFile);
  platform::CloseNativeFile(f);
  EXPECT_FALSE(EnsureDirectory(dir / u"file")) << "a file is no directory";
  EXPECT_FALSE(CreateDirectoryTree(dir / u"file\\sub")) << "a file in the way";
  EXPECT_FALSE(CreateDirectoryTree(u""));
  EXPECT_FALSE(CreateDirectoryTree(dir.path() + u"\\" + std::u16string(600, u'\\')));
}

TEST(NativePath, CurrentAndModuleDirectory) {
  std::u16string cwd;
  ASSERT_TRUE(GetCurrentDirectoryPath(&cwd));
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(cwd, platform::FromNativePath(buf));
  EXPECT_FALSE(IsRelativePath(cwd));
  EXPECT_FALSE(GetCurrentDirectoryPath(nullptr));

  std::u16string module;
  ASSERT_TRUE(GetModuleDirectory(&module));
  std::u16string exe;
  ASSERT_TRUE(platform::GetExecutablePath(&exe));
  // Compares against the real executable path, so the name of the test binary is part of this
  // expectation and has to change with it.
  EXPECT_EQ(module + u"\\kaz_foundation_tests", exe);
  EXPECT_TRUE(IsDirectoryPath(module));
}

TEST(NativePath, LongCurrentDirectoryIsRefused) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::u16string p = dir.path();
  // Grows the path by 61 units per level, because one 600-unit name would exceed what common file
  // systems accept for a single component. Each level is created before the next, as its parent
  // must exist.
  while (p.size() < 600) {
    p += u"\\" + std::u16string(60, u'd');
    ASSERT_TRUE(platform::CreateNativeDirectory(p));
  }
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(platform::ToNativePath(p).c_str()), 0);
  std::u16string cwd = u"untouched";
  // The result is kept in a variable and checked only after the old directory is restored. A
  // failed check therefore cannot leave later tests running inside a directory that is about to be
  // removed.
  bool ok = GetCurrentDirectoryPath(&cwd);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_FALSE(ok);
  // A refused call leaves the output string as it was, with no partial path in it.
  EXPECT_EQ(cwd, u"untouched");
}

TEST(AnsiConversion, FollowsTheConfiguredCodePage) {
  const char* saved = getenv("KAZ_ANSI_CODEPAGE");
  // Copied because the pointer from getenv may become invalid once the variable is changed. After
  // this line, saved is only tested for null, to tell an unset variable from an empty one.
  std::string old = saved ? saved : "";
  unsetenv("KAZ_ANSI_CODEPAGE");
  // With the variable unset the conversion uses UTF-8, three bytes for each of these characters.
  // Under CP936 below, the same characters take two bytes each.
  EXPECT_EQ(WideToAnsi(u"中文"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(AnsiToWide("\xE4\xB8\xAD\xE6\x96\x87"), u"中文");
  setenv("KAZ_ANSI_CODEPAGE", "CP936", 1);
  EXPECT_EQ(WideToAnsi(u"中文.kaz"), "\xD6\xD0\xCE\xC4.kaz");
  EXPECT_EQ(AnsiToWide("\xD6\xD0\xCE\xC4.kaz"), u"中文.kaz");
  // The explicit length of 5 puts the zero and the bytes after it into the string; a plain literal
  // would already have ended there.
  EXPECT_EQ(AnsiToWide(std::string("\xD6\xD0\0\xCE\xC4", 5)), u"中") << "text ends at its first zero";
  EXPECT_EQ(WideToAnsi(u"\U0001F600"), "") << "unconvertible text gives the empty string";
  EXPECT_EQ(AnsiToWide(""), u"");
  if (saved) setenv("KAZ_ANSI_CODEPAGE", old.c_str(), 1); else unsetenv("KAZ_ANSI_CODEPAGE");
}

}  // namespace
}  // namespace kaz
