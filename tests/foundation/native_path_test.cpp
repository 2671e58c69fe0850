// Path operations that look at the native file system, and the ANSI conversions.
#include <gtest/gtest.h>

#include "foundation/path.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"
#include "support/os.h"

namespace kaz {
namespace {

TEST(NativePath, ExistenceAndDirectoryTests) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_TRUE(IsDirectoryPath(dir.path()));
  EXPECT_TRUE(IsDirectoryPath(u"C:")) << "a drive alone is its root directory";
  EXPECT_TRUE(IsDirectoryPath(u"C:\\"));
  // With a drive prefix: on POSIX "C:" is dropped, on Windows the path carries its drive already.
  const std::u16string withDrive = dir.path()[1] == u':' ? dir.path() : u"C:" + dir.path();
  EXPECT_TRUE(IsDirectoryPath(withDrive));
  EXPECT_FALSE(PathExists(dir / u"missing"));
  EXPECT_FALSE(IsDirectoryPath(dir / u"missing"));
  // Too long for a path: the answer is simply false.
  EXPECT_FALSE(IsDirectoryPath(dir.path() + u"\\" + std::u16string(600, u'a')));
  EXPECT_FALSE(PathExists(u""));
}

TEST(NativePath, DirectoryTreesAndEnsure) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::u16string deep = dir / u"a\\b\\c";
  // Makes the missing levels a, a\b and a\b\c. Success means the last one was created by this
  // call, which is why the repeat below fails while EnsureDirectory accepts the existing
  // directory.
  EXPECT_TRUE(CreateDirectoryTree(deep));
  EXPECT_TRUE(IsDirectoryPath(deep));
  EXPECT_FALSE(CreateDirectoryTree(deep)) << "the last creation fails on an existing directory";
  EXPECT_TRUE(EnsureDirectory(deep));
  // Forward slashes separate levels too; the next check finds the same directory with a backslash.
  EXPECT_TRUE(EnsureDirectory(dir / u"x/y"));
  EXPECT_TRUE(IsDirectoryPath(dir / u"x\\y"));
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
  // Compared with the system's own answer rather than a fixed path, so the tests may be started
  // from any directory.
  ASSERT_TRUE(GetCurrentDirectoryPath(&cwd));
  std::u16string system;
  ASSERT_TRUE(support::CurrentDirectory(&system));
  EXPECT_EQ(cwd, system);
  EXPECT_FALSE(IsRelativePath(cwd));
  EXPECT_FALSE(GetCurrentDirectoryPath(nullptr));

  std::u16string module;
  ASSERT_TRUE(GetModuleDirectory(&module));
  std::u16string exe;
  ASSERT_TRUE(platform::GetExecutablePath(&exe));
  const std::string suffix = support::kExecutableSuffix;
  // The module directory carries no trailing separator. The program's name is written out, so this
  // holds only in an executable called kaz_foundation_tests, and widening the suffix unit by unit
  // is right only while it is ASCII.
  EXPECT_EQ(module + u"\\kaz_foundation_tests" + std::u16string(suffix.begin(), suffix.end()), exe);
  EXPECT_TRUE(IsDirectoryPath(module));
}

TEST(NativePath, LongCurrentDirectoryIsRefused) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::u16string p = dir.path();
  // Each pass adds 61 units and creates that level, so the loop leaves a real directory whose path
  // is at least 600 units long.
  while (p.size() < 600) {
    p += u"\\" + std::u16string(60, u'd');
    ASSERT_TRUE(platform::CreateNativeDirectory(p));
  }
  // A marker: a refusal must leave the output as it was.
  std::u16string cwd = u"untouched";
  bool ok = false;
  {
    // Lives only inside this block, so the working directory is put back before the checks; the
    // outcome is carried out in ok and cwd.
    support::ScopedCurrentDirectory deep(p);
#if defined(_WIN32)
    if (!deep.ok()) GTEST_SKIP() << "Windows keeps the current directory within MAX_PATH characters";
#endif
    ASSERT_TRUE(deep.ok());
    ok = GetCurrentDirectoryPath(&cwd);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(cwd, u"untouched");
}

#if !defined(_WIN32)
// On POSIX the ANSI code page is a setting of the environment; on Windows it is the system's
// (tests/platform/win32_codepage_test.cpp).
TEST(AnsiConversion, FollowsTheConfiguredCodePage) {
  {
    support::ScopedEnvironment utf8("KAZ_ANSI_CODEPAGE", nullptr);
    EXPECT_EQ(WideToAnsi(u"中文"), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(AnsiToWide("\xE4\xB8\xAD\xE6\x96\x87"), u"中文");
  }
  // Both settings are used in one process, so a code page remembered from the conversions above
  // would fail the checks below.
  support::ScopedEnvironment cp936("KAZ_ANSI_CODEPAGE", "CP936");
  EXPECT_EQ(WideToAnsi(u"中文.kaz"), "\xD6\xD0\xCE\xC4.kaz");
  EXPECT_EQ(AnsiToWide("\xD6\xD0\xCE\xC4.kaz"), u"中文.kaz");
  // The length is given because a literal alone would end at its zero before AnsiToWide saw it:
  // two bytes, the zero, two more.
  EXPECT_EQ(AnsiToWide(std::string("\xD6\xD0\0\xCE\xC4", 5)), u"中") << "text ends at its first zero";
  EXPECT_EQ(WideToAnsi(u"\U0001F600"), "") << "unconvertible text gives the empty string";
  EXPECT_EQ(AnsiToWide(""), u"");
}
#endif

}  // namespace
}  // namespace kaz
