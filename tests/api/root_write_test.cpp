// Creating, filling, deleting and copying through the root.
#include <gtest/gtest.h>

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

// Records what CopyFiles reports.
class RecordingProgress : public CopyProgress {
 public:
  void OnCopyBegin(int32_t total) override { begin = total; }
  // The path is copied into a string of its own, so the record does not depend on the pointer
  // after the callback returns.
  void OnCopyFile(int32_t n, const KAZ_WCHAR* path, uint32_t size) override {
    numbers.push_back(n);
    paths.emplace_back(reinterpret_cast<const char16_t*>(path));
    sizes.push_back(size);
  }
  void OnCopyEnd(bool result) override {
    ended = true;
    endResult = result;
  }
  // -1 tells a callback that never came from one that reported zero files.
  int32_t begin = -1;
  std::vector<int32_t> numbers;
  std::vector<std::u16string> paths;
  std::vector<uint32_t> sizes;
  // Kept apart from endResult, because a failed copy and a missing OnCopyEnd would otherwise both
  // look like false.
  bool ended = false;
  bool endResult = false;
};

// Adds nothing to the fixture. It gives these tests a suite name of their own, while root_, dir_,
// CreatePack, AddFile and ReadAll come from RootFixture.
class RootWriteTest : public test::RootFixture {};

TEST_F(RootWriteTest, CreateFileMakesMissingParentsAndChecksItsArguments) {
  const uint32_t id = CreatePack(u"p.kaz", u"\\p", std::string(), 1);
  ASSERT_NE(id, 0u);
  // The path mixes both separators and has no leading one, and neither parent exists yet. Both a
  // and a\b must be created on the way.
  ASSERT_TRUE(root_.CreateFile(id, KAZ_TEXT("a/b\\c.txt"), false, 0, 0));
  FileInfo info;
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\p\\a"), &info));
  // 0x10 is the Windows directory attribute; the plain file below reports 0x80, the normal one.
  EXPECT_EQ(info.attributes, 0x10u);
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\p\\a\\b"), &info));
  EXPECT_EQ(info.attributes, 0x10u);
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\p\\a\\b\\c.txt"), &info));
  EXPECT_EQ(info.filterType, 1);  // filter 0 takes the pack's default (zlib here)

  ASSERT_TRUE(root_.CreateFile(id, KAZ_TEXT("plain.txt"), false, -1, 0));
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\p\\plain.txt"), &info));
  // A request for -1 means stored and is reported as 0, although 0 in a request means the pack's
  // default.
  EXPECT_EQ(info.filterType, 0);
  EXPECT_EQ(info.attributes, 0x80u);

  // A slice size of 1000 is refused while 8192 is accepted. The refused call leaves no entry
  // behind, or the next one would fail with AlreadyExists.
  EXPECT_FALSE(root_.CreateFile(id, KAZ_TEXT("s.bin"), false, 1, 1000));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  EXPECT_TRUE(root_.CreateFile(id, KAZ_TEXT("s.bin"), false, 1, 8192));
  EXPECT_FALSE(root_.CreateFile(id, KAZ_TEXT("s.bin"), false, 1, 8192));
  EXPECT_EQ(root_.GetLastError(), AlreadyExists);
  EXPECT_FALSE(root_.CreateFile(0, KAZ_TEXT("x"), false, 0, 0));
  EXPECT_FALSE(root_.CreateFile(id, KAZ_TEXT("..\\x"), false, 0, 0));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  // An id that no mount returned is reported as a bad argument.
  EXPECT_FALSE(root_.CreateFile(id + 7, KAZ_TEXT("x"), false, 0, 0));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
}

TEST_F(RootWriteTest, FillFileStoresContentOnce) {
  const uint32_t id = CreatePack(u"p.kaz", u"\\p");
  ASSERT_TRUE(root_.CreateFile(id, KAZ_TEXT("f"), false, 2, 0));
  const auto first = Content(3000, 1);
  const auto second = Content(100, 2);
  ASSERT_TRUE(root_.FillFile(id, KAZ_TEXT("f"), first.data(), 3000));
  // A file takes its content in one call. The second fill is refused, and the read at the end
  // shows that the first content was not touched.
  EXPECT_FALSE(root_.FillFile(id, KAZ_TEXT("f"), second.data(), 100));
  EXPECT_EQ(root_.GetLastError(), AlreadyAllocated);
  // The file is already filled, yet the code is InvalidArgument, so the zero length is noticed
  // before the allocation is looked at.
  EXPECT_FALSE(root_.FillFile(id, KAZ_TEXT("f"), first.data(), 0));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  EXPECT_EQ(ReadAll(u"\\p\\f"), first);
}

TEST_F(RootWriteTest, ReadOnlyRootsRefuseChanges) {
  // The pack has to be filled through a writable mount first, then unmounted and mounted again
  // with the read-only flag.
  const uint32_t id = CreatePack(u"p.kaz", u"\\p");
  ASSERT_TRUE(AddFile(id, u"f", {1, 2, 3}));
  ASSERT_TRUE(root_.Unmount(id));
  const uint32_t ro = root_.Mount(ToHost(dir_ / u"p.kaz"), KAZ_TEXT("\\p"), nullptr, 0, true);
  ASSERT_NE(ro, 0u);
  const uint8_t byte = 1;
  EXPECT_FALSE(root_.CreateFile(ro, KAZ_TEXT("g"), false, 0, 0));
  EXPECT_EQ(root_.GetLastError(), ReadOnlyRoot);
  // f already has content, but the answer is ReadOnlyRoot and not AlreadyAllocated: the mount's
  // mode is checked first.
  EXPECT_FALSE(root_.FillFile(ro, KAZ_TEXT("f"), &byte, 1));
  EXPECT_EQ(root_.GetLastError(), ReadOnlyRoot);
  EXPECT_FALSE(root_.DeleteFile(ro, KAZ_TEXT("f")));
  EXPECT_EQ(root_.GetLastError(), ReadOnlyRoot);
  EXPECT_FALSE(root_.UpdateKey(ro, reinterpret_cast<const uint8_t*>("k"), 1));
  EXPECT_EQ(root_.GetLastError(), ReadOnlyRoot);
  EXPECT_EQ(ReadAll(u"\\p\\f"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RootWriteTest, DeleteRemovesWholeTreesButNeverTheRoot) {
  const uint32_t id = CreatePack(u"p.kaz", u"\\p");
  ASSERT_TRUE(AddFile(id, u"d\\x\\1", Content(10, 1)));
  ASSERT_TRUE(AddFile(id, u"d\\x\\2", Content(10, 2)));
  ASSERT_TRUE(AddFile(id, u"d\\3", Content(10, 3)));
  ASSERT_TRUE(AddFile(id, u"keep", Content(10, 4)));
  // d holds a file and a subdirectory with two more, so deleting it has to descend two levels, and
  // keep beside it must survive.
  ASSERT_TRUE(root_.DeleteFile(id, KAZ_TEXT("d")));
  EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\p\\d")));
  EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\p\\d\\x\\1")));
  EXPECT_TRUE(root_.FileExists(KAZ_TEXT("\\p\\keep")));
  EXPECT_FALSE(root_.DeleteFile(id, KAZ_TEXT("missing")));
  // Deleting the root reports failure, but its content goes all the same: keep no longer exists
  // afterwards, while \p itself still does.
  EXPECT_FALSE(root_.DeleteFile(id, KAZ_TEXT("\\")));
  EXPECT_EQ(root_.GetLastError(), DeleteRoot);
  EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\p\\keep")));
  EXPECT_TRUE(root_.FileExists(KAZ_TEXT("\\p")));
}

TEST_F(RootWriteTest, CopyTreesBetweenPacksAndDirectoriesAndBack) {
  struct FileSpec {
    const char16_t* path;
    int32_t filter;
    uint32_t slice;
    size_t size;
  };
  // The rows cover stored, zlib, LZMA and AES files, sliced and unsliced, nested directories and
  // an empty file. A row's index is also the seed of its content, so expected bytes can be
  // computed again at any point.
  const FileSpec files[] = {
      {u"t\\a.bin", 1, 0, 9000},       {u"t\\b.bin", 3, 8192, 20000},
      {u"t\\s\\c.bin", 2, 0, 777},     {u"t\\s\\d.bin", -1, 0, 0},
      {u"t\\s\\e\\f.bin", 3, 0, 4097},
  };
  const uint32_t src = CreatePack(u"src.kaz", u"\\src", "source key");
  ASSERT_NE(src, 0u);
  for (size_t i = 0; i < std::size(files); ++i) {
    ASSERT_TRUE(AddFile(src, files[i].path, Content(files[i].size, static_cast<uint32_t>(i)),
                        files[i].filter, files[i].slice));
  }
  std::filesystem::create_directories(dir_.native() + "/out");
  // A relative path is enough here because the root resolves it against its work directory. The
  // mount is writable, since the copy goes into it.
  const uint32_t out = root_.Mount(KAZ_TEXT("out"), KAZ_TEXT("\\out"), nullptr, 0, false);
  // The key differs from that of src, and the default filter is 2, so a filter that was kept can
  // be told from one that was defaulted.
  const uint32_t dst = CreatePack(u"dst.kaz", u"\\dst", "another key", 2);
  ASSERT_NE(out, 0u);
  ASSERT_NE(dst, 0u);

  RecordingProgress toDir;
  ASSERT_TRUE(root_.CopyFiles(src, KAZ_TEXT("t"), out, KAZ_TEXT("copy"), &toDir));
  // Files alone are counted: the directories t\s and t\s\e add nothing to the total, and numbering
  // starts at 1.
  EXPECT_EQ(toDir.begin, 5);
  EXPECT_EQ(toDir.numbers, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(toDir.ended && toDir.endResult);
  RecordingProgress toPack;
  ASSERT_TRUE(root_.CopyFiles(out, KAZ_TEXT("copy"), dst, KAZ_TEXT("back"), &toPack));
  RecordingProgress packToPack;
  ASSERT_TRUE(root_.CopyFiles(src, KAZ_TEXT("t"), dst, KAZ_TEXT("direct"), &packToPack));

  for (size_t i = 0; i < std::size(files); ++i) {
    const std::u16string rel = std::u16string(files[i].path).substr(1);  // after "t"
    const auto expected = Content(files[i].size, static_cast<uint32_t>(i));
    EXPECT_EQ(ReadAll(u"\\out\\copy" + rel), expected) << i;
    EXPECT_EQ(ReadAll(u"\\dst\\back" + rel), expected) << i;
    EXPECT_EQ(ReadAll(u"\\dst\\direct" + rel), expected) << i;
    FileInfo info;
    ASSERT_TRUE(root_.GetFileInfo(ToHost(u"\\dst\\back" + rel), &info));
    // A plain directory cannot carry the filter along. a.bin leaves src with filter 1 and comes
    // back through the directory with 2.
    EXPECT_EQ(info.filterType, 2);  // the destination pack's default
    EXPECT_EQ(info.sliceSize, 0x400000u);  // copied from a directory
    ASSERT_TRUE(root_.GetFileInfo(ToHost(u"\\dst\\direct" + rel), &info));
    // A copy from pack to pack keeps the filter of the source file. Stored files, requested as -1,
    // report 0.
    EXPECT_EQ(info.filterType, files[i].filter < 0 ? 0 : files[i].filter);
  }
  // Everything still reads back after the packs were written and mounted again.
  ASSERT_TRUE(root_.Unmount(dst));
  ASSERT_NE(root_.Mount(ToHost(dir_ / u"dst.kaz"), KAZ_TEXT("\\dst"),
                        reinterpret_cast<const uint8_t*>("another key"), 11, true), 0u);
  for (size_t i = 0; i < std::size(files); ++i) {
    const std::u16string rel = std::u16string(files[i].path).substr(1);
    EXPECT_EQ(ReadAll(u"\\dst\\direct" + rel), Content(files[i].size, static_cast<uint32_t>(i))) << i;
  }
}

TEST_F(RootWriteTest, CopyRulesForTargetsThatExist) {
  const uint32_t id = CreatePack(u"p.kaz", u"\\p");
  ASSERT_TRUE(AddFile(id, u"a\\f", Content(100, 1)));
  ASSERT_TRUE(AddFile(id, u"g", Content(50, 2)));
  ASSERT_TRUE(root_.CreateFile(id, KAZ_TEXT("dir"), true, 0, 0));
  // A directory cannot be copied into its own subtree, nor onto itself as the next call shows.
  EXPECT_FALSE(root_.CopyFiles(id, KAZ_TEXT("a"), id, KAZ_TEXT("a\\b"), nullptr));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  EXPECT_FALSE(root_.CopyFiles(id, KAZ_TEXT("a"), id, KAZ_TEXT("a"), nullptr));
  // ab begins with the same letter as a but is a sibling, so the subtree check must compare whole
  // path components and not a bare prefix.
  EXPECT_TRUE(root_.CopyFiles(id, KAZ_TEXT("a"), id, KAZ_TEXT("ab"), nullptr));
  EXPECT_EQ(ReadAll(u"\\p\\ab\\f"), Content(100, 1));
  // A file onto an existing file replaces it; onto a directory fails.
  ASSERT_TRUE(root_.CopyFiles(id, KAZ_TEXT("g"), id, KAZ_TEXT("a\\f"), nullptr));
  // The replacement is shorter, 50 bytes over 100, so leftover bytes of the old file would show in
  // the read.
  EXPECT_EQ(ReadAll(u"\\p\\a\\f"), Content(50, 2));
  RecordingProgress progress;
  EXPECT_FALSE(root_.CopyFiles(id, KAZ_TEXT("g"), id, KAZ_TEXT("dir"), &progress));
  EXPECT_EQ(root_.GetLastError(), TargetIsDirectory);
  // A copy that fails still ends with OnCopyEnd, which then carries false.
  EXPECT_TRUE(progress.ended);
  EXPECT_FALSE(progress.endResult);
  EXPECT_FALSE(root_.CopyFiles(id, KAZ_TEXT("a"), id, KAZ_TEXT("g"), nullptr));
  EXPECT_EQ(root_.GetLastError(), TargetIsFile);
  EXPECT_FALSE(root_.CopyFiles(id, KAZ_TEXT("missing"), id, KAZ_TEXT("x"), nullptr));
}

TEST_F(RootWriteTest, RekeyedPackOpensOnlyWithTheNewKey) {
  const uint32_t id = CreatePack(u"k.kaz", u"\\k", "first key");
  // The three files cover AES without slices, AES with 8192-byte slices, and LZMA. All must be
  // readable after the key changes, whichever way they are stored.
  ASSERT_TRUE(AddFile(id, u"a", Content(9000, 1), 3, 0));
  ASSERT_TRUE(AddFile(id, u"b", Content(70000, 2), 3, 8192));
  ASSERT_TRUE(AddFile(id, u"c", Content(5000, 3), 2, 0));
  // The key is replaced while the pack is mounted and holds data; the pack is then unmounted so
  // that both keys can be tried on the file.
  ASSERT_TRUE(root_.UpdateKey(id, reinterpret_cast<const uint8_t*>("second key"), 10));
  ASSERT_TRUE(root_.Unmount(id));
  const std::u16string pack = dir_ / u"k.kaz";
  EXPECT_EQ(root_.Mount(ToHost(pack), KAZ_TEXT("\\k"), reinterpret_cast<const uint8_t*>("first key"), 9, true), 0u);
  EXPECT_EQ(root_.GetLastError(), WrongKey);
  ASSERT_NE(root_.Mount(ToHost(pack), KAZ_TEXT("\\k"), reinterpret_cast<const uint8_t*>("second key"), 10, true), 0u);
  EXPECT_EQ(ReadAll(u"\\k\\a"), Content(9000, 1));
  EXPECT_EQ(ReadAll(u"\\k\\b"), Content(70000, 2));
  EXPECT_EQ(ReadAll(u"\\k\\c"), Content(5000, 3));
  PackInfo info{};
  // The summary takes no key, so whether a pack has a custom one can be learned without opening
  // it.
  ASSERT_TRUE(root_.GetKAZInfo(ToHost(pack), &info));
  EXPECT_EQ(info.customKey, 1);
  // A native root has no key.
  std::filesystem::create_directories(dir_.native() + "/n");
  const uint32_t native = root_.Mount(KAZ_TEXT("n"), KAZ_TEXT("\\n"), nullptr, 0, false);
  EXPECT_FALSE(root_.UpdateKey(native, nullptr, 0));
  EXPECT_EQ(root_.GetLastError(), NotAPack);
}

}  // namespace
}  // namespace kaz
