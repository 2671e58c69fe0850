/*
 * Checks the path conversion and the file, directory and listing calls of the platform layer
 * against a real file system. The conversion tests are pure string tables, one set for Windows and
 * one for POSIX, chosen at compile time. The rest work in a temporary directory owned by a
 * fixture: they create entries with its helper or the calls under test, then read the outcome back
 * through status, existence or listing queries. Failed calls are followed in several places by a
 * look at the disk, since a refusal must also leave existing files as they were.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/test_temp_dir.h"
#include "support/os.h"

namespace kaz::platform {
namespace {

#if defined(_WIN32)
// On Windows the native path is the path itself, in UTF-8.
TEST(NativePath, WindowsFormIsNative) {
  struct Case { std::u16string in; std::string out; };
  // A name with an embedded NUL converts to the empty string instead of being cut to "a", which
  // would name a different file.
  const Case cases[] = {
      {u"C:\\a\\b", "C:\\a\\b"}, {u"C:", "C:"}, {u"\\资料", "\\\xE8\xB5\x84\xE6\x96\x99"},
      {u"", ""},                 {std::u16string(u"a\0b", 3), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToNativePath(c.in), c.out);
  EXPECT_EQ(FromNativePath("D:\\u\\x"), u"D:\\u\\x");
}
#else
TEST(NativePath, WindowsFormToNative) {
  struct Case { std::u16string in; std::string out; };
  // A drive prefix counts only when a letter precedes the colon: "C:a" loses it and stays relative
  // as "a", while "1:\a" keeps its "1:". A bare "C:" becomes the root, not an empty path.
  const Case cases[] = {
      {u"C:\\a\\b", "/a/b"},     {u"c:\\", "/"},        {u"C:", "/"},
      {u"C:a", "a"},             {u"\\tmp\\x", "/tmp/x"}, {u"a/b\\c", "a/b/c"},
      {u"\\", "/"},              {u"1:\\a", "1:/a"},    {u"\\资料", "/\xE8\xB5\x84\xE6\x96\x99"},
      {u"", ""},                 {std::u16string(u"a\0b", 3), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToNativePath(c.in), c.out);
  EXPECT_EQ(FromNativePath("/home/u/x"), u"\\home\\u\\x");
  EXPECT_EQ(std::u16string(DefaultWorkDirectory()), u"\\");
}
#endif

// The attributes of a file just written: Windows sets its archive bit, POSIX reports it normal.
#if defined(_WIN32)
constexpr uint32_t kNewFileAttributes = kNativeAttrArchive;
#else
constexpr uint32_t kNewFileAttributes = kNativeAttrNormal;
#endif

// GoogleTest builds a new fixture object for each test, so names such as "a" or "old" can't
// collide between tests.
class NativeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // A fatal assertion here returns from this helper only; the calling test carries on and fails at
  // its own checks.
  void Touch(const std::u16string& name, const std::string& content) {
    NativeFile f = OpenNativeFile(dir_ / name, false, true, kNativeCreateAlways);
    ASSERT_NE(f, kNoNativeFile);
    uint32_t n = 0;
    ASSERT_TRUE(WriteNativeFile(f, content.data(), static_cast<uint32_t>(content.size()), &n));
    ASSERT_TRUE(CloseNativeFile(f));
  }
  test::TempDir dir_;
};

TEST_F(NativeFileTest, DirectoriesStatusAndRemoval) {
  std::u16string d = dir_ / u"sub";
  EXPECT_FALSE(NativePathExists(d));
  EXPECT_TRUE(CreateNativeDirectory(d));
  EXPECT_FALSE(CreateNativeDirectory(d)) << "exists already";
  EXPECT_FALSE(CreateNativeDirectory(dir_ / u"x\\y")) << "parent missing";
  EXPECT_TRUE(NativeIsDirectory(d));
  // This file also makes `d` non-empty, which the refused directory removal below depends on.
  Touch(u"sub\\f.txt", "12345");
  NativeStatus st;
  ASSERT_TRUE(GetNativeStatus(dir_ / u"sub\\f.txt", &st));
  EXPECT_FALSE(st.isDirectory);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.attributes, kNewFileAttributes);
  ASSERT_TRUE(GetNativeStatus(d, &st));
  EXPECT_TRUE(st.isDirectory);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.attributes, kNativeAttrDirectory);
  EXPECT_FALSE(NativeIsDirectory(dir_ / u"sub\\f.txt"));
  EXPECT_FALSE(RemoveNativeDirectory(d)) << "not empty";
  // The attribute has to be set before the removal, because Windows by itself refuses to delete a
  // read-only file.
  EXPECT_TRUE(SetNativeAttributes(dir_ / u"sub\\f.txt", kNativeAttrReadOnly));
  EXPECT_TRUE(RemoveNativeFile(dir_ / u"sub\\f.txt")) << "read-only files can be removed";
  EXPECT_FALSE(RemoveNativeFile(dir_ / u"sub\\f.txt"));
  EXPECT_TRUE(RemoveNativeDirectory(d));
  EXPECT_FALSE(GetNativeStatus(d, &st));
  EXPECT_EQ(GetNativeAttributes(d), kNativeAttrInvalid);
}

// POSIX rename() silently overwrites an existing target, so the refusal has to hold there too.
TEST_F(NativeFileTest, RenameNeverReplaces) {
  Touch(u"a", "A");
  Touch(u"b", "B");
  EXPECT_FALSE(RenameNativeFile(dir_ / u"a", dir_ / u"b"));
  NativeStatus st;
  ASSERT_TRUE(GetNativeStatus(dir_ / u"b", &st));
  EXPECT_EQ(st.size, 1u);
  // Succeeds only if the refused rename above left "a" in place.
  EXPECT_TRUE(RenameNativeFile(dir_ / u"a", dir_ / u"c"));
  EXPECT_FALSE(NativePathExists(dir_ / u"a"));
  EXPECT_TRUE(NativePathExists(dir_ / u"c"));
  EXPECT_FALSE(RenameNativeFile(dir_ / u"missing", dir_ / u"d"));
}

// The contents differ in length so that size alone tells them apart: "old content" has 11 bytes,
// "NEW" has 3.
TEST_F(NativeFileTest, ReplaceSwapsInOneStepAndKeepsTheTargetOnFailure) {
  Touch(u"old", "old content");
  Touch(u"new", "NEW");
  ASSERT_TRUE(ReplaceNativeFile(dir_ / u"new", dir_ / u"old"));
  EXPECT_FALSE(NativePathExists(dir_ / u"new"));
  NativeStatus st;
  ASSERT_TRUE(GetNativeStatus(dir_ / u"old", &st));
  EXPECT_EQ(st.size, 3u) << "the target holds the replacement";

  Touch(u"fresh", "12345");
  ASSERT_TRUE(ReplaceNativeFile(dir_ / u"fresh", dir_ / u"absent")) << "an absent target is fine";
  ASSERT_TRUE(GetNativeStatus(dir_ / u"absent", &st));
  EXPECT_EQ(st.size, 5u);

  EXPECT_FALSE(ReplaceNativeFile(dir_ / u"missing", dir_ / u"old"));
  ASSERT_TRUE(GetNativeStatus(dir_ / u"old", &st));
  EXPECT_EQ(st.size, 3u) << "a failed replace leaves the target alone";
  EXPECT_TRUE(SyncNativeDirectoryOf(dir_ / u"old"));
}

TEST_F(NativeFileTest, ListingStartsWithDotEntries) {
  Touch(u"one.bin", std::string(300, 'x'));
  Touch(u"两.txt", "");
  ASSERT_TRUE(CreateNativeDirectory(dir_ / u"dir"));
  // A bare directory and both wildcard forms must give the same listing.
  for (const std::u16string& target : {dir_.path(), dir_ / u"*.*", dir_ / u"*"}) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.Open(target));
    std::vector<DirectoryEntry> entries;
    DirectoryEntry e;
    while (reader.Next(&e)) entries.push_back(e);
    // An exhausted reader keeps returning false.
    EXPECT_FALSE(reader.Next(&e));
    // The two dot entries plus "one.bin", "两.txt" and "dir".
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, u".");
    EXPECT_EQ(entries[1].name, u"..");
    EXPECT_EQ(entries[0].attributes & kNativeAttrDirectory, kNativeAttrDirectory);
    std::map<std::u16string, DirectoryEntry> byName;
    // Only the dot entries have a fixed place; the others are looked up by name, as their order
    // depends on the file system.
    for (size_t i = 2; i < entries.size(); ++i) byName[entries[i].name] = entries[i];
    ASSERT_EQ(byName.count(u"one.bin"), 1u);
    EXPECT_EQ(byName[u"one.bin"].size, 300u);
    EXPECT_EQ(byName[u"one.bin"].attributes, kNewFileAttributes);
    ASSERT_EQ(byName.count(u"两.txt"), 1u);
    ASSERT_EQ(byName.count(u"dir"), 1u);
    EXPECT_EQ(byName[u"dir"].attributes, kNativeAttrDirectory);
    EXPECT_EQ(byName[u"dir"].size, 0u);
    reader.Close();
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(reader.Next(&e));
  }
  DirectoryReader missing;
  EXPECT_FALSE(missing.Open(dir_ / u"nope"));
  EXPECT_FALSE(missing.Open(dir_ / u"one.bin"));
}

TEST_F(NativeFileTest, OpeningNeverYieldsADirectoryOrAnUnknownMode) {
  EXPECT_EQ(OpenNativeFile(dir_.path(), true, false, kNativeOpenExisting), kNoNativeFile);
  // Mode 0 must be refused before anything touches the disk, hence the check that no "f" appeared.
  EXPECT_EQ(OpenNativeFile(dir_ / u"f", true, true, 0), kNoNativeFile);
  EXPECT_FALSE(NativePathExists(dir_ / u"f"));
}

TEST(NativeDirectories, CurrentAndExecutable) {
  std::u16string cwd;
  ASSERT_TRUE(GetNativeCurrentDirectory(&cwd));
  std::u16string system;
  ASSERT_TRUE(support::CurrentDirectory(&system));
  EXPECT_EQ(cwd, system);
  std::u16string exe;
  ASSERT_TRUE(GetExecutablePath(&exe));
  const std::string suffix = support::kExecutableSuffix;
  // Compares only the last path component, so the build directory doesn't matter, but renaming the
  // test executable breaks this.
  EXPECT_EQ(exe.substr(exe.rfind(u'\\') + 1), u"kaz_platform_tests" + std::u16string(suffix.begin(), suffix.end()));
  EXPECT_TRUE(NativePathExists(exe));
}

}  // namespace
}  // namespace kaz::platform
