// One writer per pack across roots and processes: while a root holds a pack writable, every other
// root's writable or read-only mount of a changed pack, a reorder, an upgrade and a creation over
// it are refused with MountConflict and leave pack and backup as they were; a killed holder
// leaves nothing locked, and the next writable mount repairs its session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "api/sequence_test_util.h"
#include "foundation/error.h"
#include "pack/pack_format.h"
#include "platform/file.h"
#include "support/content.h"
#include "support/host_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kaz::test {
namespace {

using support::FromHost;
using support::ToHost;

constexpr char kHoldVariable[] = "KAZ_TEST_PACK_LOCK_HOLD";

std::vector<uint8_t> Data(size_t n, uint32_t seed) { return support::Content(n, seed); }

bool AddFile(KAZHelper& root, uint32_t id, const std::u16string& path, const std::vector<uint8_t>& data) {
  return root.CreateFile(id, ToHost(path), false, -1, 0) &&
         root.FillFile(id, ToHost(path), data.data(), static_cast<uint32_t>(data.size()));
}

std::vector<uint8_t> ReadAll(KAZHelper& root, const std::u16string& path) {
  const uint32_t h = root.OpenFile(ToHost(path));
  if (h == 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(std::max(root.GetFileSize(h), 0)));
  uint32_t got = 0;
  if (!out.empty() && (!root.ReadFile(h, out.data(), static_cast<uint32_t>(out.size()), &got) || got != out.size())) {
    out.clear();
  }
  root.CloseFile(h);
  return out;
}

// A root's session in progress: the pack mounted writable in `root` with one file added and one
// deleted, so that it is marked and has its backup.
uint32_t StartSession(KAZHelper& root, const std::u16string& pack) {
  const uint32_t id = root.Mount(ToHost(pack), ToHost(u"data"), nullptr, 0, false);
  if (id == 0 || !AddFile(root, id, u"\\new", Data(1200, 3)) || !root.DeleteFile(id, ToHost(u"\\b"))) return 0;
  return id;
}

class PackLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    pack_ = dir_ / u"data.kaz";
    backup_ = SessionBackupPathOf(pack_);
    sequence_ = dir_ / u"seq.bin";
    for (KAZHelper* root : {&first_, &second_}) {
      ASSERT_TRUE(root->Init(KAZHelper::kDefaultCacheLimit));
      ASSERT_TRUE(root->SetWorkDirectory(ToHost(dir_.path())));
    }
    // A pack with two files and a sequence file that names them.
    PackCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.unitSize = 512;
    const uint32_t id = first_.CreateKAZFile(ToHost(pack_), &params, ToHost(u"data"));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(AddFile(first_, id, u"\\a", Data(3000, 1)));
    ASSERT_TRUE(AddFile(first_, id, u"\\b", Data(700, 2)));
    ASSERT_TRUE(first_.Unmount(id));
    const uint32_t reader = first_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, true);
    ASSERT_NE(reader, 0u);
    ASSERT_EQ(ReadAll(first_, u"data\\b"), Data(700, 2));
    ASSERT_EQ(ReadAll(first_, u"data\\a"), Data(3000, 1));
    ASSERT_TRUE(first_.OutputSequenceFile(ToHost(sequence_)));
    ASSERT_TRUE(first_.Unmount(reader));
  }
  void TearDown() override {
    first_.Uninit();
    second_.Uninit();
  }

  // Every operation that would write the pack, or repair it, from `root`: each must be refused
  // with MountConflict and leave pack and backup byte for byte as they are.
  void ExpectAllRefused(KAZHelper& root, bool marked) {
    const std::vector<uint8_t> pack = support::ReadWholeFile(pack_);
    const std::vector<uint8_t> backup = support::ReadWholeFile(backup_);
    ASSERT_FALSE(pack.empty());
    ASSERT_FALSE(backup.empty());
    const auto request = seqtest::RewriteRequest(pack_);
    PackCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.unitSize = 512;
    struct Case {
      const char* what;
      std::function<bool()> attempt;
    };
    std::vector<Case> cases = {
        {"writable mount", [&] { return root.Mount(ToHost(pack_), ToHost(u"w"), nullptr, 0, false) != 0; }},
        {"reorder", [&] { return SequenceKAZ(ToHost(sequence_), &request, 1); }},
        {"upgrade", [&] { return root.UpgradeToV2(ToHost(pack_), 0, nullptr, 0, nullptr); }},
        {"creation", [&] { return root.CreateKAZFile(ToHost(pack_), &params, ToHost(u"c")) != 0; }},
    };
    if (marked) {
      cases.push_back({"read-only mount", [&] { return root.Mount(ToHost(pack_), ToHost(u"r"), nullptr, 0, true) != 0; }});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SetLastErrorCode(Success);
      EXPECT_FALSE(c.attempt());
      EXPECT_EQ(root.GetLastError(), MountConflict);
      EXPECT_EQ(support::ReadWholeFile(pack_), pack);
      EXPECT_EQ(support::ReadWholeFile(backup_), backup);
      EXPECT_FALSE(platform::NativePathExists(pack_ + u".new"));
    }
  }

  support::TempDir dir_;
  std::u16string pack_, backup_, sequence_;
  KAZHelper first_, second_;
};

TEST_F(PackLockTest, SecondRootIsRefusedWhileTheFirstWrites) {
  const uint32_t id = StartSession(first_, pack_);
  ASSERT_NE(id, 0u);
  ExpectAllRefused(second_, true);
  // The session goes on and ends well; then the pack is free for the other root.
  ASSERT_TRUE(AddFile(first_, id, u"\\later", Data(900, 4)));
  ASSERT_TRUE(first_.Unmount(id));
  EXPECT_FALSE(platform::NativePathExists(backup_));
  const uint32_t other = second_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, false);
  ASSERT_NE(other, 0u);
  EXPECT_EQ(ReadAll(second_, u"data\\a"), Data(3000, 1));
  EXPECT_EQ(ReadAll(second_, u"data\\new"), Data(1200, 3));
  EXPECT_EQ(ReadAll(second_, u"data\\later"), Data(900, 4));
  EXPECT_FALSE(second_.FileExists(ToHost(u"data\\b")));
}

// Before the writer's first change its pack is as it was: another root may read it (POSIX; on
// Windows the writer's open keeps other opens from reading the file, and the mount says why), but
// still not write, reorder, upgrade or replace it.
TEST_F(PackLockTest, WriterBeforeItsFirstChange) {
  const uint32_t id = first_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, false);
  ASSERT_NE(id, 0u);
  ExpectAllRefused(second_, false);
  const uint32_t reader = second_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, true);
#if defined(_WIN32)
  EXPECT_EQ(reader, 0u);
  EXPECT_EQ(second_.GetLastError(), MountConflict);
#else
  ASSERT_NE(reader, 0u);
  EXPECT_EQ(ReadAll(second_, u"data\\b"), Data(700, 2));
  EXPECT_TRUE(second_.Unmount(reader));
#endif
  ASSERT_TRUE(first_.Unmount(id));
}

// A rewrite in progress holds its ".new" writable: a second rewrite of the same pack must not take
// it for a leftover and remove it under the first.
TEST_F(PackLockTest, ARewriteInProgressKeepsItsNewPack) {
  PackCreateParams params;
  std::memset(&params, 0, sizeof(params));
  params.unitSize = 512;
  const std::u16string fresh = pack_ + u".new";
  const uint32_t building = first_.CreateKAZFile(ToHost(fresh), &params, ToHost(u"n"));
  ASSERT_NE(building, 0u);
  ASSERT_TRUE(AddFile(first_, building, u"\a", Data(3000, 1)));
  const std::vector<uint8_t> pack = support::ReadWholeFile(pack_);
  const auto request = seqtest::RewriteRequest(pack_);
  SetLastErrorCode(Success);
  EXPECT_FALSE(SequenceKAZ(ToHost(sequence_), &request, 1));
  EXPECT_EQ(GetLastErrorCode(), MountConflict);
  EXPECT_TRUE(platform::NativePathExists(fresh));
  EXPECT_EQ(support::ReadWholeFile(pack_), pack);
  ASSERT_TRUE(first_.Unmount(building));
  // Once that rewrite is gone, what it left is a leftover again and the next rewrite goes on.
  EXPECT_TRUE(SequenceKAZ(ToHost(sequence_), &request, 1));
  EXPECT_FALSE(platform::NativePathExists(fresh));
}

TEST_F(PackLockTest, ReadOnlyRootsShareAPack) {
  const uint32_t one = first_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, true);
  const uint32_t two = second_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, true);
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  EXPECT_EQ(ReadAll(first_, u"data\\a"), Data(3000, 1));
  EXPECT_EQ(ReadAll(second_, u"data\\a"), Data(3000, 1));
#if !defined(_WIN32)
  // Readers do not keep a writer out (on Windows their opens do, as they always have).
  KAZHelper third;
  ASSERT_TRUE(third.Init(KAZHelper::kDefaultCacheLimit));
  const uint32_t writer = third.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, false);
  EXPECT_NE(writer, 0u);
  EXPECT_TRUE(third.Uninit());
#endif
}

// The body of the child process of the next test: a session in progress, held until killed.
TEST(PackLockChild, DISABLED_HoldsPackWritable) {
  const char* path = std::getenv(kHoldVariable);
  ASSERT_NE(path, nullptr);
  const std::u16string pack = platform::FromNativePath(path);
  KAZHelper root;
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  ASSERT_NE(StartSession(root, pack), 0u);
  ASSERT_TRUE(support::WriteWholeFile(pack + u".ready", {1}));
  support::SleepMilliseconds(120000);  // killed long before
}

TEST_F(PackLockTest, AnotherProcessHoldsThePackUntilItDies) {
  support::ChildProcess child;
  ASSERT_TRUE(child.Start("PackLockChild.DISABLED_HoldsPackWritable", kHoldVariable, platform::ToNativePath(pack_)));
  bool ready = false;
  for (int i = 0; i < 6000 && !(ready = platform::NativePathExists(pack_ + u".ready")); ++i) {
    support::SleepMilliseconds(10);
  }
  ASSERT_TRUE(ready);
  ExpectAllRefused(second_, true);

  child.Kill();
  // The system drops a dead process's lock, on Windows a moment after the process is gone.
  uint32_t id = 0;
  for (int i = 0; i < 200 && id == 0; ++i) {
    SetLastErrorCode(Success);
    id = second_.Mount(ToHost(pack_), ToHost(u"data"), nullptr, 0, false);
    if (id == 0 && second_.GetLastError() != MountConflict) break;
    if (id == 0) support::SleepMilliseconds(10);
  }
  ASSERT_NE(id, 0u) << second_.GetLastError();
  EXPECT_EQ(second_.GetLastError(), PackRepaired);
  EXPECT_EQ(ReadAll(second_, u"data\\b"), Data(700, 2));
  EXPECT_FALSE(second_.FileExists(ToHost(u"data\\new")));
  ASSERT_TRUE(second_.Unmount(id));
  EXPECT_FALSE(platform::NativePathExists(backup_));
}

}  // namespace
}  // namespace kaz::test
