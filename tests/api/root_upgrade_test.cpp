// Version-1 packs through the root: GetKAZInfo summarises them, UpgradeToV2 converts them, and
// the upgraded pack mounts and reads back every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "foundation/error.h"
#include "io/windows_io.h"
#include "pack/v1_pack_builder.h"
#include "pack/vfile_sys_base.h"
#include "platform/file.h"
#include "root_test_util.h"
#include "support/host_text.h"
#include "support/io_wrappers.h"
#include "support/temp_dir.h"

namespace kaz::test {

using support::ToHost;

namespace {

using v1test::RecordingProgress;
using v1test::Tree;
using v1test::V1Options;
using v1test::V1PackBuilder;
using Bytes = std::vector<uint8_t>;

// Drives version-1 packs through the root's upgrade and checks the result from outside. A
// V1PackBuilder lays out a pack in memory, WritePack stores its bytes under the test directory,
// and Upgrade hands that path to the root. The builder stays alive afterwards as the reference for
// paths and contents when the upgraded pack is mounted and read. Tests of refused upgrades instead
// keep the file's bytes and compare them after the attempt. The killed-upgrade test runs an engine
// of its own on simulated IO first and then returns to the root.
class RootUpgradeTest : public RootFixture {
 protected:
  std::u16string WritePack(const std::u16string& name, const Bytes& bytes) {
    const std::u16string path = dir_ / name;
    EXPECT_TRUE(support::WriteWholeFile(path, bytes));
    return path;
  }
  // The key travels as a pointer and a length, so an empty string means length 0 rather than a
  // null pointer. The progress pointer may be null.
  bool Upgrade(const std::u16string& path, bool wideNames, const std::string& key, UpgradeProgress* progress) {
    return root_.UpgradeToV2(ToHost(path), wideNames ? 1 : 0, reinterpret_cast<const uint8_t*>(key.data()),
                             static_cast<int32_t>(key.size()), progress);
  }
};

struct RootCase {
  const char* name;
  // By the case names, 0 is zlib, 1 is LZMA and 3 is stored. The summary's packType uses other
  // numbers for the same methods, so the two must not be compared directly.
  uint8_t compression;
  // 0 leaves entries plain, 1 scrambles them (wideScramble picks the variant) and 2 is AES, the
  // one kind here that needs a key.
  uint8_t protection;
  bool wideScramble;
  bool wideNames;
  // Decides the packType of the upgraded pack: 2 gives 2, and 1 gives 1.
  uint32_t packKind;
  std::string key;
};

TEST_F(RootUpgradeTest, UpgradedPackMountsAndEveryFileReadsBack) {
  const RootCase cases[] = {
      {"plain, zlib, ANSI names", 0, 0, false, false, 1, ""},
      {"narrow scramble, stored, wide names", 3, 1, false, true, 2, ""},
      {"wide scramble, LZMA", 1, 1, true, false, 1, ""},
      {"AES, zlib, wide names", 0, 2, false, true, 2, "root-upgrade-key"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    V1Options o;
    o.compression = c.compression;
    o.protection = c.protection;
    o.seedId = 1;
    o.wideScramble = c.wideScramble;
    o.wideNames = c.wideNames;
    o.packKind = c.packKind;
    o.key = c.key;
    V1PackBuilder b(o);
    const Tree t = v1test::AddTree(b);
    const std::u16string path = WritePack(u"v1.kaz", b.Build());

    PackInfo info;
    ASSERT_TRUE(root_.GetKAZInfo(ToHost(path), &info));
    EXPECT_EQ(0, info.version);
    // For a version-1 pack the type is derived from its compression: zlib 0 becomes 1, LZMA 1
    // becomes 2, and stored 3 becomes 0.
    EXPECT_EQ(c.compression == 0 ? 1 : c.compression == 1 ? 2 : 0, info.packType);
    // Scrambling does not count as a custom key; the flag is set for AES alone.
    EXPECT_EQ(c.protection == 2 ? 1 : 0, info.customKey);
    EXPECT_EQ(156u, info.dataStartLow);
    // Version 1 counts free space in whole units, here four units of 512, which is 2048 bytes.
    EXPECT_EQ(4u * 512, info.freeBytes);

    RecordingProgress progress;
    // Packs that need no key are deliberately given one, and the upgrade must still succeed.
    const std::string given = c.protection >= 2 ? c.key : "not used";
    ASSERT_TRUE(Upgrade(path, c.wideNames, given, &progress)) << root_.GetLastError();
    ASSERT_GE(progress.percents.size(), 5u);
    EXPECT_EQ(0, progress.percents.front());
    EXPECT_EQ(100, progress.percents.back());
    ASSERT_EQ(1u, progress.messages.size());
    EXPECT_TRUE(progress.messages[0].first);

    ASSERT_TRUE(root_.GetKAZInfo(ToHost(path), &info));
    EXPECT_EQ(2, info.version);
    // After the upgrade the type follows packKind and no longer the compression. The stored row
    // goes from 0 to 2, and the LZMA row from 2 to 1.
    EXPECT_EQ(c.packKind == 2 ? 2 : 1, info.packType);
    EXPECT_EQ(c.protection == 2 ? 1 : 0, info.customKey);
    EXPECT_EQ(512u, info.unitSize);
    EXPECT_EQ(156u, info.dataStartLow);
    // The same four free units now form two blocks of one and three units, each counted 16 bytes
    // short: 496 + 1520 = 2016 instead of 2048.
    EXPECT_EQ((1u * 512 - 16) + (3u * 512 - 16), info.freeBytes);
    // A version-1 pack reports an all-zero uuid, so a non-zero one must have been assigned during
    // the upgrade.
    EXPECT_NE(Bytes(16, 0), Bytes(info.uuid, info.uuid + 16));

    // Packs without AES are mounted with no key, which shows that the "not used" key given to the
    // upgrade was not taken over into the pack.
    const uint8_t* key = c.key.empty() ? nullptr : reinterpret_cast<const uint8_t*>(c.key.data());
    const uint32_t id = root_.Mount(ToHost(path), KAZ_TEXT("\\game"), key, static_cast<uint32_t>(c.key.size()), true);
    ASSERT_NE(0u, id) << root_.GetLastError();
    for (size_t i = 0; i < b.EntryCount(); ++i) {
      const int e = static_cast<int>(i);
      const std::u16string host = u"\\game" + b.PathOf(e);
      SCOPED_TRACE(i);
      EXPECT_TRUE(root_.FileExists(ToHost(host)));
      // A directory has no content to compare, so its check ends with its existence.
      if (b.IsDirectory(e)) continue;
      bool ok = false;
      EXPECT_EQ(b.Content(e), ReadAll(host, &ok));
      EXPECT_TRUE(ok);
    }
    std::vector<std::u16string> children = Children(u"\\game\\data");
    // Sorting makes the check independent of enumeration order. It compares code units, which puts
    // the capital B of Big.BIN before empty.dat.
    std::sort(children.begin(), children.end());
    EXPECT_EQ((std::vector<std::u16string>{u"Big.BIN", u"empty.dat", v1test::NonAsciiAnsiName()}), children);
    EXPECT_EQ(std::vector<std::u16string>{u"deep.bin"}, Children(u"\\game" + b.PathOf(t.sub)));
    // The next row writes v1.kaz again and mounts at the same \game, so this mount has to be gone
    // by then.
    ASSERT_TRUE(root_.Unmount(id));
  }
}

TEST_F(RootUpgradeTest, UpgradedPackTakesNewFiles) {
  V1PackBuilder b;
  const Tree t = v1test::AddTree(b);
  const std::u16string path = WritePack(u"grow.kaz", b.Build());
  ASSERT_TRUE(Upgrade(path, false, "", nullptr));
  const uint32_t id = root_.Mount(ToHost(path), KAZ_TEXT("\\w"), nullptr, 0, false);
  ASSERT_NE(0u, id) << root_.GetLastError();
  const Bytes added = Content(30000, 4);
  ASSERT_TRUE(AddFile(id, u"\\data\\added.bin", added, 1));
  ASSERT_TRUE(root_.DeleteFile(id, KAZ_TEXT("\\readme.txt")));
  // Unmounting before the second mount makes the reads below come from what was stored in the pack
  // file, not from the state of the writing mount.
  ASSERT_TRUE(root_.Unmount(id));

  const uint32_t ro = root_.Mount(ToHost(path), KAZ_TEXT("\\r"), nullptr, 0, true);
  ASSERT_NE(0u, ro) << root_.GetLastError();
  EXPECT_EQ(added, ReadAll(u"\\r\\data\\added.bin"));
  EXPECT_EQ(b.Content(t.big), ReadAll(u"\\r\\data\\Big.BIN"));
  EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\r\\readme.txt")));
}

TEST_F(RootUpgradeTest, ThreeEntriesReportEveryStep) {
  V1PackBuilder b;
  const int d = b.AddDirectory(u"d");
  // The index returned by AddDirectory serves as the parent here. A parent of -1 puts the next
  // file in the root, which is why it is read as \t\b.
  b.AddFile(u"a", d, v1test::Mixed(1500, 2));
  b.AddFile(u"b", -1, v1test::Text("b"));
  const std::u16string path = WritePack(u"three.kaz", b.Build());
  RecordingProgress progress;
  // A relative path is taken against the work directory.
  ASSERT_TRUE(Upgrade(u"three.kaz", false, "", &progress)) << root_.GetLastError();
  EXPECT_EQ(1, progress.begins);
  // The whole sequence is compared, so a missing, repeated or reordered report fails. Between 1
  // and 97 the value rises in four equal steps of 24.
  EXPECT_EQ((std::vector<int32_t>{0, 1, 25, 49, 73, 97, 98, 99, 100}), progress.percents);
  ASSERT_EQ(1u, progress.messages.size());
  EXPECT_EQ(u"Upgrade successful.", progress.messages[0].second);
  EXPECT_NE(0u, root_.Mount(ToHost(path), KAZ_TEXT("\\t"), nullptr, 0, true));
  EXPECT_EQ(v1test::Text("b"), ReadAll(u"\\t\\b"));
}

TEST_F(RootUpgradeTest, RefusedUpgradesLeaveThePackAsItWas) {
  // A current pack.
  const uint32_t id = CreatePack(u"v2.kaz", u"\\v2");
  ASSERT_NE(0u, id);
  ASSERT_TRUE(AddFile(id, u"\\x", Content(100, 1)));
  ASSERT_TRUE(root_.Unmount(id));
  const std::u16string v2 = dir_ / u"v2.kaz";
  const Bytes v2Bytes = support::ReadWholeFile(v2);
  RecordingProgress progress;
  EXPECT_FALSE(Upgrade(v2, false, "", &progress));
  EXPECT_EQ(WrongVersion, root_.GetLastError());
  EXPECT_EQ(v2Bytes, support::ReadWholeFile(v2));
  // A refusal has to come before OnBegin-style reporting starts. The same recorder is passed on to
  // the next two attempts, so the later check of begins covers them as well.
  EXPECT_EQ(0, progress.begins);

  // AES-protected entries with another key.
  V1Options o;
  o.protection = 2;
  o.key = "the right key";
  V1PackBuilder aes(o);
  v1test::AddTree(aes);
  const Bytes aesBytes = aes.Build();
  const std::u16string aesPath = WritePack(u"aes.kaz", aesBytes);
  EXPECT_FALSE(Upgrade(aesPath, false, "the wrong key", &progress));
  EXPECT_EQ(V1HeadTag, root_.GetLastError());
  EXPECT_EQ(aesBytes, support::ReadWholeFile(aesPath));

  // A parent that is not there.
  V1PackBuilder orphan;
  // AddFile returns the entry's index, and SetParentPosition then points that entry at position
  // 999, which cannot exist in a pack of one entry.
  orphan.SetParentPosition(orphan.AddFile(u"lost", -1, v1test::Text("x")), 999);
  const Bytes orphanBytes = orphan.Build();
  const std::u16string orphanPath = WritePack(u"orphan.kaz", orphanBytes);
  EXPECT_FALSE(Upgrade(orphanPath, false, "", &progress));
  EXPECT_EQ(V1PathFailed, root_.GetLastError());
  EXPECT_EQ(orphanBytes, support::ReadWholeFile(orphanPath));
  EXPECT_EQ(0, progress.begins);

  EXPECT_FALSE(root_.UpgradeToV2(nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(InvalidArgument, root_.GetLastError());
}

// An upgrade killed while the pack was half converted: the root summarises it as the version-1
// pack, cannot mount it, and its next upgrade puts the version-1 bytes back and converts them.
TEST_F(RootUpgradeTest, PackOfAKilledUpgradeIsVersion1UntilUpgradedAgain) {
  V1PackBuilder b;
  v1test::AddTree(b);
  const Bytes original = b.Build();
  const std::u16string path = WritePack(u"killed.kaz", original);
  // Taken while the pack is intact, as the reference for the summary of the half-converted pack.
  PackInfo before;
  ASSERT_TRUE(root_.GetKAZInfo(ToHost(path), &before));

  // The first kill after which the pack has a version-2 header marked dirty.
  for (uint32_t survive = 1;; ++survive) {
    // The loop has no other end than its break, so this bound turns a state that is never reached
    // into a failure.
    ASSERT_LT(survive, 1000u);
    // The previous round may have left the pack partly converted, so each round starts again from
    // the original bytes.
    ASSERT_TRUE(support::WriteWholeFile(path, original));
    // The IO wrapper and the file remover share one plan, so once the simulated kill has struck,
    // file removal obeys it too. Both lambdas hold a reference that keeps the plan alive with the
    // engine.
    auto plan = std::make_shared<support::CrashPlan>();
    plan->survive = survive;
    VFileSysBase engine;
    engine.SetNativeIOFactory(
        [plan] { return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan); });
    engine.SetFileRemover([plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
    // The result is ignored because the state of the file decides whether this kill point is the
    // wanted one.
    engine.UpgradeToVer2(nullptr, path, false, nullptr, 0);
    const Bytes half = support::ReadWholeFile(path);
    // Byte 4 holds the version and byte 89 the dirty mark.
    if (half[4] == 2 && half[89] == 1) break;
  }
  ASSERT_TRUE(platform::NativePathExists(path + u".v1bak"));

  PackInfo info;
  ASSERT_TRUE(root_.GetKAZInfo(ToHost(path), &info));
  EXPECT_EQ(0, std::memcmp(&before, &info, sizeof(info)));
  EXPECT_EQ(0u, root_.Mount(ToHost(path), KAZ_TEXT("\\game"), nullptr, 0, true));
  EXPECT_EQ(WrongVersion, root_.GetLastError());
  // Upgrade has not been called yet, but after the summary and the refused mount the version-1
  // bytes are already back and the backup is gone. The upgrade below therefore starts from an
  // intact pack.
  EXPECT_EQ(original, support::ReadWholeFile(path));
  EXPECT_FALSE(platform::NativePathExists(path + u".v1bak"));

  ASSERT_TRUE(Upgrade(path, false, "", nullptr)) << root_.GetLastError();
  const uint32_t id = root_.Mount(ToHost(path), KAZ_TEXT("\\game"), nullptr, 0, true);
  ASSERT_NE(0u, id) << root_.GetLastError();
  for (size_t i = 0; i < b.EntryCount(); ++i) {
    const int e = static_cast<int>(i);
    if (b.IsDirectory(e)) continue;
    SCOPED_TRACE(i);
    bool ok = false;
    EXPECT_EQ(b.Content(e), ReadAll(u"\\game" + b.PathOf(e), &ok));
    EXPECT_TRUE(ok);
  }
  ASSERT_TRUE(root_.Unmount(id));
}

TEST_F(RootUpgradeTest, SummaryOfVersion1PackKeepsTheCallersCode) {
  V1Options o;
  o.unitSize = 2048;
  // The high half is set to tell it from the low one: reserved12 must come out as 2, with no trace
  // of the 7.
  o.packKind = 0x00070002;
  o.compression = 1;
  V1PackBuilder b(o);
  b.AddFreeBlock(5);
  const std::u16string path = WritePack(u"info.kaz", b.Build());
  // Plants a code unrelated to the call, so a successful summary that touched the caller's code
  // would show.
  SetLastErrorCode(NotFound);
  PackInfo info;
  ASSERT_TRUE(root_.GetKAZInfo(ToHost(path), &info));
  EXPECT_EQ(NotFound, root_.GetLastError());
  EXPECT_EQ(0, info.version);
  EXPECT_EQ(2, info.reserved12);
  // This 2 comes from compression 1, LZMA. That packKind also ends in 2 is a coincidence.
  EXPECT_EQ(2, info.packType);
  EXPECT_EQ(0, info.customKey);
  EXPECT_EQ(2048u, info.unitSize);
  // The data start is the same 156 as with 512-byte units, so it does not depend on the unit size.
  EXPECT_EQ(156u, info.dataStartLow);
  EXPECT_EQ(0u, info.dataStartHigh);
  EXPECT_EQ(5u * 2048, info.freeBytes);
  EXPECT_EQ(Bytes(16, 0), Bytes(info.uuid, info.uuid + 16));

  // Neither format: the version-2 reader's refusal stands.
  Bytes junk(200, 'j');
  const std::u16string junkPath = WritePack(u"junk.kaz", junk);
  EXPECT_FALSE(root_.GetKAZInfo(ToHost(junkPath), &info));
  EXPECT_EQ(BadMagic, root_.GetLastError());
}

}  // namespace
}  // namespace kaz::test
