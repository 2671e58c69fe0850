// Mounting, the search over roots and its precedence, unmounting, pack information.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "support/host_text.h"

namespace kaz {

using support::ToHost;

namespace {

using test::Content;

// Mounts a pack and a native directory, sometimes on the same point, and checks which one answers
// a path, which code is left behind and what unmounting invalidates. SetUp fills the pack through
// a mount at \build and then unmounts it, so that a test can mount it again read-only or writable
// as it needs. Both sources hold a both.txt with different bytes, so the content read tells which
// source answered, and each also has a file the other lacks. Tests that need the mounts gone call
// Uninit and Init, then set the work directory again because Uninit resets it.
class RootMountTest : public test::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    const uint32_t id = CreatePack(u"data.kaz", u"\\build");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(AddFile(id, u"both.txt", {'p', 'a', 'c', 'k'}));
    // InformationAboutPacksAndEntries relies on these values: 5000 comes back as the size and the
    // 1 as filterType.
    ASSERT_TRUE(AddFile(id, u"sub\\only_pack.bin", Content(5000, 1), 1, 0));
    ASSERT_TRUE(root_.Unmount(id));
    pack_ = dir_ / u"data.kaz";
    std::filesystem::create_directories(dir_.native() + "/native");
    ASSERT_TRUE(dir_.WriteFile("native/both.txt", {'d', 'i', 'r'}));
    ASSERT_TRUE(dir_.WriteFile("native/only_dir.txt", {'x'}));
  }
  // The pack's full path, not a mount id. It stays usable after the unmount and does not depend on
  // the work directory.
  std::u16string pack_;
};

TEST_F(RootMountTest, PacksComeFirstUnlessTurnedOff) {
  // The directory is mounted before the pack, so the pack cannot win both.txt below by having been
  // mounted first.
  ASSERT_NE(root_.Mount(KAZ_TEXT("native"), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  EXPECT_EQ(ReadAll(u"\\game\\both.txt"), (std::vector<uint8_t>{'p', 'a', 'c', 'k'}));
  // The pack lacks this file, so the search has to go on to the directory.
  EXPECT_EQ(ReadAll(u"\\game\\only_dir.txt"), (std::vector<uint8_t>{'x'}));
  EXPECT_EQ(ReadAll(u"/game/sub/only_pack.bin"), Content(5000, 1));
  // Takes effect on the roots already mounted; nothing is mounted again.
  root_.SetPacksFirst(false);
  EXPECT_EQ(ReadAll(u"\\game\\both.txt"), (std::vector<uint8_t>{'d', 'i', 'r'}));
  // Directories are not merged: the first root that has the directory lists it.
  EXPECT_EQ(Children(u"\\game").size(), 2u);
}

// Runs of separators count as one, in host paths, mount points and mount sources alike.
TEST_F(RootMountTest, RepeatedSeparatorsNameTheSameFiles) {
  ASSERT_NE(root_.Mount(KAZ_TEXT("native//"), KAZ_TEXT("\\\\n"), nullptr, 0, true), 0u);
  // Normalises to \deep\p, with the doubled separators reduced to one and the last one dropped.
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("//deep//p/"), nullptr, 0, true), 0u);
  const struct {
    const char16_t* path;
    std::vector<uint8_t> content;
  } cases[] = {
      {u"\\deep\\p\\\\sub\\only_pack.bin", Content(5000, 1)},
      {u"//deep/p/sub//only_pack.bin", Content(5000, 1)},
      {u"\\deep\\\\p\\both.txt", {'p', 'a', 'c', 'k'}},
      {u"\\\\n\\only_dir.txt", {'x'}},
      {u"/n//both.txt", {'d', 'i', 'r'}},
      {u"\\n\\\\.\\\\both.txt", {'d', 'i', 'r'}},
  };
  for (const auto& c : cases) {
    // Narrows each unit to a char for the failure messages, which works because these paths are
    // plain ASCII.
    const std::string shown(c.path, c.path + std::char_traits<char16_t>::length(c.path));
    bool ok = false;
    EXPECT_EQ(ReadAll(c.path, &ok), c.content) << shown;
    EXPECT_TRUE(ok) << shown;
    EXPECT_TRUE(root_.FileExists(ToHost(c.path))) << shown;
    EXPECT_EQ(root_.GetFileSize(ToHost(c.path)), static_cast<int32_t>(c.content.size())) << shown;
  }
  EXPECT_EQ(Children(u"\\deep\\p\\\\sub").size(), 1u);
  EXPECT_EQ(Children(u"//n//").size(), 2u);
  // Drops the read-only mount at \deep\p, which would otherwise make the writable mount below fail
  // with the same conflict.
  ASSERT_TRUE(root_.Uninit());
  ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_TRUE(root_.SetWorkDirectory(ToHost(dir_.path())));
  // The same pack named with a doubled separator is the same source.
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("\\w"), nullptr, 0, false), 0u);
  // A writable mount excludes a second mount of its source, so the conflict shows that both
  // spellings were recognised as one file.
  EXPECT_EQ(root_.Mount(ToHost(dir_.path() + u"\\\\data.kaz"), KAZ_TEXT("\\w2"), nullptr, 0, false), 0u);
  EXPECT_EQ(root_.GetLastError(), MountConflict);
}

TEST_F(RootMountTest, OneSourceMayBeMountedTwiceOnlyReadOnlyAtDifferentPoints) {
  struct Step {
    const char16_t* point;
    bool readOnly;
    bool ok;
  };
  // The steps share one root and build on each other: the third collides with the first step's
  // point, and the fourth with the read-only mounts still in place. Their order matters.
  const Step steps[] = {
      {u"\\a", true, true},
      {u"\\b", true, true},
      {u"\\a", true, false},   // same point
      {u"\\c", false, false},  // writable over read-only
  };
  for (const Step& s : steps) {
    SetLastErrorCode(Success);
    const uint32_t id = root_.Mount(ToHost(pack_), ToHost(s.point), nullptr, 0, s.readOnly);
    // Each point is two units long, which is what the message copies.
    EXPECT_EQ(id != 0, s.ok) << std::string(s.point, s.point + 2);
    if (!s.ok) {
      EXPECT_EQ(root_.GetLastError(), MountConflict);
    }
  }
  ASSERT_TRUE(root_.Uninit());
  ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_TRUE(root_.SetWorkDirectory(ToHost(dir_.path())));
  const uint32_t rw = root_.Mount(ToHost(pack_), KAZ_TEXT("\\w"), nullptr, 0, false);
  ASSERT_NE(rw, 0u);
  // The reverse of the last step: read-only is refused while the source is mounted writable, even
  // at another point.
  EXPECT_EQ(root_.Mount(ToHost(pack_), KAZ_TEXT("\\r"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), MountConflict);
  // A writable pack has no table in the data cache; a read-only one has.
  EXPECT_FALSE(root_.CacheForTesting().HasFileSystem(rw));
  // Unmounting frees the source, so the mount refused above now succeeds.
  ASSERT_TRUE(root_.Unmount(rw));
  const uint32_t ro = root_.Mount(ToHost(pack_), KAZ_TEXT("\\r"), nullptr, 0, true);
  EXPECT_TRUE(root_.CacheForTesting().HasFileSystem(ro));
}

TEST_F(RootMountTest, MountFailuresLeaveTheirCodes) {
  test::LogCapture log;
  EXPECT_EQ(root_.Mount(KAZ_TEXT("missing.kaz"), KAZ_TEXT("\\x"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), NotFound);
  // Counted straight after the first failure, before the later ones can add lines.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(u"Mount()失败"), std::u16string::npos);

  // The pack was created without a custom key, so giving any key must fail, and with a code of its
  // own rather than InvalidArgument.
  EXPECT_EQ(root_.Mount(ToHost(pack_), KAZ_TEXT("\\x"), reinterpret_cast<const uint8_t*>("wrong"), 5, true), 0u);
  EXPECT_EQ(root_.GetLastError(), WrongKey);
  EXPECT_EQ(root_.Mount(nullptr, KAZ_TEXT("\\x"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  std::u16string tooLong(513, u'a');
  EXPECT_EQ(root_.Mount(ToHost(tooLong), KAZ_TEXT("\\x"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  // A length of 33 with no key bytes is refused as a bad argument; it does not get as far as
  // WrongKey.
  EXPECT_EQ(root_.Mount(ToHost(pack_), KAZ_TEXT("\\x"), nullptr, 33, true), 0u);
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);

  // Never initialised, but given arguments that are otherwise good, so its state is the only
  // reason to fail.
  KAZHelper idle;
  EXPECT_EQ(idle.Mount(ToHost(pack_), KAZ_TEXT("\\x"), nullptr, 0, true), 0u);
  EXPECT_EQ(idle.GetLastError(), NotInitialized);
}

TEST_F(RootMountTest, RelativeMountPointResolvesAgainstTheWorkDirectory) {
  // Becomes the directory data under the temporary directory. The relative and the full spelling
  // both reach it, while \data below starts at the top, where no root covers it.
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("data"), nullptr, 0, true), 0u);
  EXPECT_EQ(ReadAll(u"data\\both.txt").size(), 4u);
  EXPECT_EQ(ReadAll(dir_ / u"data\\both.txt").size(), 4u);
  EXPECT_EQ(root_.OpenFile(KAZ_TEXT("\\data\\both.txt")), 0u);
  EXPECT_EQ(root_.GetLastError(), NotFound);
}

TEST_F(RootMountTest, SuccessfulSearchRestoresTheCallersCode) {
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.OpenFile(KAZ_TEXT("\\elsewhere\\x")), 0u);  // no root covers it
  EXPECT_EQ(root_.GetLastError(), NotFound);
  EXPECT_EQ(root_.OpenFile(KAZ_TEXT("\\game\\sub")), 0u);
  EXPECT_EQ(root_.GetLastError(), IsDirectory);
  ASSERT_NE(root_.Mount(KAZ_TEXT("native"), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  // Neither root has this file, so both are asked in turn and both fail.
  EXPECT_EQ(root_.OpenFile(KAZ_TEXT("\\game\\nothing")), 0u);
  EXPECT_EQ(root_.GetLastError(), OpenFailed);  // the last root's own code
  // Serves as a marker. These lookups have no reason to set WrongKey themselves, so finding it
  // afterwards means the caller's code was put back, although the pack's miss had set another on
  // the way.
  SetLastErrorCode(WrongKey);
  const uint32_t h = root_.OpenFile(KAZ_TEXT("\\game\\only_dir.txt"));  // the pack fails first
  EXPECT_NE(h, 0u);
  EXPECT_EQ(root_.GetLastError(), WrongKey);
  EXPECT_EQ(root_.GetFileSize(KAZ_TEXT("\\game\\only_dir.txt")), 1);
  EXPECT_EQ(root_.GetLastError(), WrongKey);
  // A missing file is an ordinary answer here and not a failure, so the caller's code survives,
  // where OpenFile on the same path leaves OpenFailed.
  EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\game\\nothing")));
  EXPECT_EQ(root_.GetLastError(), WrongKey);
}

TEST_F(RootMountTest, UnmountClosesHandlesAndEnumerations) {
  const uint32_t id = root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true);
  ASSERT_NE(id, 0u);
  const uint32_t h = root_.OpenFile(KAZ_TEXT("\\game\\both.txt"));
  ASSERT_NE(h, 0u);
  FileInfo info;
  KAZFindHandle find = root_.FindFirstChild(KAZ_TEXT("\\game"), &info);
  ASSERT_NE(find, nullptr);
  // Succeeds although a file and an enumeration are still open. Both handles are dead from here
  // on, and closing the enumeration afterwards is an error.
  ASSERT_TRUE(root_.Unmount(id));
  uint8_t byte;
  uint32_t read;
  EXPECT_FALSE(root_.ReadFile(h, &byte, 1, &read));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  EXPECT_FALSE(root_.FindClose(find));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  EXPECT_FALSE(root_.Unmount(id));
  // 0 is what Mount returns on failure, so it must not be taken for an id.
  EXPECT_FALSE(root_.Unmount(0));
}

TEST_F(RootMountTest, HandlesAndTheirFailures) {
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  const uint32_t a = root_.OpenFile(KAZ_TEXT("\\game\\both.txt"));
  const uint32_t b = root_.OpenFile(KAZ_TEXT("\\game\\both.txt"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // Each open gets its own handle, even for the same file, so closing a must leave b readable.
  EXPECT_NE(a, b);
  EXPECT_TRUE(root_.CloseFile(a));
  EXPECT_FALSE(root_.CloseFile(a));
  EXPECT_EQ(root_.GetLastError(), InvalidArgument);
  uint8_t buf[8];
  uint32_t read = 0;
  EXPECT_TRUE(root_.ReadFile(b, buf, sizeof buf, &read));
  EXPECT_EQ(read, 4u);
  // Bad arguments.
  EXPECT_FALSE(root_.ReadFile(b, buf, 0, &read));
  EXPECT_FALSE(root_.ReadFile(b, nullptr, 1, &read));
  EXPECT_FALSE(root_.ReadFile(b, buf, 1, nullptr));
  EXPECT_EQ(root_.SeekFile(b, 0, 3), -1);
  EXPECT_EQ(root_.SeekFile(999, 0, 0), -1);
  EXPECT_EQ(root_.GetFileSize(999u), -1);
  EXPECT_EQ(root_.GetFileSize(KAZ_TEXT("\\game\\both.txt")), 4);
  EXPECT_EQ(root_.GetFileSize(KAZ_TEXT("\\game\\none")), -1);
  EXPECT_EQ(root_.GetFileSize(static_cast<const KAZ_WCHAR*>(nullptr)), -1);
  EXPECT_EQ(root_.OpenFile(nullptr), 0u);
  EXPECT_EQ(root_.FindFirstChild(KAZ_TEXT("\\game"), nullptr), nullptr);
  FileInfo info;
  // An invented address. It has to be recognised as unknown without being read through, which
  // would likely crash.
  EXPECT_FALSE(root_.FindNextChild(reinterpret_cast<KAZFindHandle>(0x1234), &info));
  EXPECT_FALSE(root_.FindClose(nullptr));
  // The refused calls above did not close or damage b.
  EXPECT_TRUE(root_.CloseFile(b));
}

TEST_F(RootMountTest, InformationAboutPacksAndEntries) {
  PackInfo info{};
  // Asked once before the pack is mounted and once after, and the uuid must agree both times.
  ASSERT_TRUE(root_.GetKAZInfo(ToHost(pack_), &info));
  EXPECT_EQ(info.version, 2);
  EXPECT_EQ(info.unitSize, 512u);
  EXPECT_EQ(info.dataStartLow, 4096u);
  EXPECT_EQ(info.customKey, 0);
  const uint32_t id = root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true);
  PackInfo mounted{};
  ASSERT_TRUE(root_.GetKAZInfo(ToHost(pack_), &mounted));
  EXPECT_EQ(0, std::memcmp(info.uuid, mounted.uuid, 16));
  EXPECT_FALSE(root_.GetKAZInfo(ToHost(pack_), nullptr));

  FileInfo fi;
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\game\\sub\\only_pack.bin"), &fi));
  EXPECT_EQ(support::FromHost(fi.name), u"only_pack.bin");
  EXPECT_EQ(fi.size, 5000u);
  EXPECT_EQ(fi.filterType, 1);
  EXPECT_EQ(fi.attributes, 0x800u);
  std::u16string path;
  // Turns the index from GetFileInfo back into a path. The result is relative to the pack, so the
  // mount point \game is not part of it.
  ASSERT_TRUE(root_.GetFilePathByFileIndex(id, fi.fileIndex, &path));
  EXPECT_EQ(path, u"\\sub\\only_pack.bin");
  // Far beyond the few entries this pack has.
  EXPECT_FALSE(root_.GetFilePathByFileIndex(id, 1000, &path));
  EXPECT_EQ(root_.GetLastError(), NotFound);
  // A valid mount id, but of a directory, which has no file indices. The code tells this apart
  // from an index that is not found.
  const uint32_t native = root_.Mount(KAZ_TEXT("native"), KAZ_TEXT("\\n"), nullptr, 0, true);
  EXPECT_FALSE(root_.GetFilePathByFileIndex(native, 0, &path));
  EXPECT_EQ(root_.GetLastError(), NotAPack);
}

}  // namespace
}  // namespace kaz
