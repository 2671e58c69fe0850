// Windows only: drive letters, the "C:\" default, case-insensitive names and the hidden bit of
// the native files.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/file.h"
#include "platform/test_temp_dir.h"
#include "support/os.h"

namespace kaz::platform {
namespace {

// Accepts a letter, a colon and a backslash, in that order. "C:" is too short, and "C:/x" and
// "C:x" fail on the third character, so a path with forward slashes or one relative to a drive
// does not pass.
bool IsDriveAbsolute(const std::u16string& p) {
  return p.size() >= 3 && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z')) && p[1] == u':' &&
         p[2] == u'\\';
}

class Win32FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Creates an empty file and closes it at once, so that no open handle gets in the way of later
  // opens. The name must not exist yet, as kNativeCreateNew refuses an existing one. A failed
  // ASSERT leaves just this helper; the calling test goes on.
  void Touch(const std::u16string& name) {
    NativeFile f = OpenNativeFile(dir_ / name, false, true, kNativeCreateNew);
    ASSERT_NE(f, kNoNativeFile);
    ASSERT_TRUE(CloseNativeFile(f));
  }
  test::TempDir dir_;
};

TEST_F(Win32FilesTest, DirectoriesHaveDriveLetters) {
  EXPECT_EQ(std::u16string(DefaultWorkDirectory()), u"C:\\");
  EXPECT_TRUE(NativeIsDirectory(DefaultWorkDirectory()));
  std::u16string cwd, exe;
  ASSERT_TRUE(GetNativeCurrentDirectory(&cwd));
  ASSERT_TRUE(GetExecutablePath(&exe));
  // Narrowing unit by unit is good enough for a failure message; characters outside ASCII would
  // come out garbled.
  EXPECT_TRUE(IsDriveAbsolute(cwd)) << std::string(cwd.begin(), cwd.end());
  EXPECT_TRUE(IsDriveAbsolute(exe)) << std::string(exe.begin(), exe.end());
  EXPECT_TRUE(IsDriveAbsolute(dir_.path()));
  // A drive alone and its root name the same directory; "C:" is never a file.
  EXPECT_TRUE(NativeIsDirectory(u"C:"));
  EXPECT_TRUE(NativeIsDirectory(u"C:\\"));
  EXPECT_TRUE(NativeIsDirectory(u"c:/"));
}

TEST_F(Win32FilesTest, NamesAreCaseInsensitiveAndEitherSlashSeparates) {
  Touch(u"Mixed.TXT");
  // The forms vary the case of the name, and the last one also joins it with a forward slash to a
  // path that otherwise uses backslashes.
  const std::u16string forms[] = {dir_ / u"mixed.txt", dir_ / u"MIXED.txt", dir_.path() + u"/Mixed.TXT"};
  for (const std::u16string& form : forms) {
    NativeFile f = OpenNativeFile(form, true, false, kNativeOpenExisting);
    EXPECT_NE(f, kNoNativeFile) << std::string(form.begin(), form.end());
    if (f != kNoNativeFile) {
      EXPECT_TRUE(CloseNativeFile(f));
    }
  }
  // The name keeps the case it was created with.
  DirectoryReader reader;
  ASSERT_TRUE(reader.Open(dir_.path()));
  DirectoryEntry e;
  std::map<std::u16string, uint32_t> names;
  while (reader.Next(&e)) names[e.name] = e.attributes;
  // The map compares names exactly, so these two counts tell the stored spelling apart from one
  // that merely matches without regard to case.
  EXPECT_EQ(names.count(u"Mixed.TXT"), 1u);
  EXPECT_EQ(names.count(u"mixed.txt"), 0u);
  // Creating it again under another case finds the same file.
  EXPECT_EQ(OpenNativeFile(dir_ / u"MIXED.TXT", false, true, kNativeCreateNew), kNoNativeFile);
}

TEST_F(Win32FilesTest, TheHiddenBitIsKeptAndListed) {
  Touch(u"secret.bin");
  const std::u16string p = dir_ / u"secret.bin";
  ASSERT_TRUE(SetNativeAttributes(p, kNativeAttrHidden));
  // Masked because the file system may set other bits, such as the archive bit of a new file.
  EXPECT_EQ(GetNativeAttributes(p) & kNativeAttrHidden, kNativeAttrHidden);
  NativeStatus st;
  ASSERT_TRUE(GetNativeStatus(p, &st));
  EXPECT_EQ(st.attributes & kNativeAttrHidden, kNativeAttrHidden);
  DirectoryReader reader;
  // Here the reader is given a pattern, where the test above passes a bare directory. The pattern
  // "*.*" matches names without a dot too, as is usual on Windows.
  ASSERT_TRUE(reader.Open(dir_ / u"*.*"));
  DirectoryEntry e;
  bool listed = false;
  while (reader.Next(&e)) {
    if (e.name == u"secret.bin") {
      listed = true;
      EXPECT_EQ(e.attributes & kNativeAttrHidden, kNativeAttrHidden);
    }
  }
  EXPECT_TRUE(listed) << "a hidden file is still listed";
  // Read-only and hidden together, then cleared: the file can be replaced again.
  ASSERT_TRUE(SetNativeAttributes(p, kNativeAttrHidden | kNativeAttrReadOnly));
  EXPECT_EQ(GetNativeAttributes(p) & (kNativeAttrHidden | kNativeAttrReadOnly),
            kNativeAttrHidden | kNativeAttrReadOnly);
  // Both bits have to go before the file is replaced: Windows refuses write access to a read-only
  // file, and refuses to recreate a hidden one unless the hidden attribute is asked for again.
  ASSERT_TRUE(SetNativeAttributes(p, kNativeAttrNormal));
  EXPECT_EQ(GetNativeAttributes(p) & (kNativeAttrHidden | kNativeAttrReadOnly), 0u);
  NativeFile f = OpenNativeFile(p, false, true, kNativeCreateAlways);
  EXPECT_NE(f, kNoNativeFile);
  if (f != kNoNativeFile) {
    EXPECT_TRUE(CloseNativeFile(f));
  }
}

}  // namespace
}  // namespace kaz::platform
#endif  // _WIN32
