// One writer per pack: an engine that loads a pack for writing holds it against every other
// engine, in this process or another, until it unloads; nobody repairs the change in progress.
#include <functional>
#include <memory>

#include "io/windows_io.h"
#include "pack_test_util.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "support/io_wrappers.h"

namespace kaz::packtest {
namespace {

class PackLockTest : public PackTest {
 protected:
  void SetUp() override {
    PackTest::SetUp();
    CreatePackWithRoot(512, 512);
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\a", Pattern(3000, 1));
    AddFile(engine, u"\\b", Pattern(700, 2));
    ASSERT_TRUE(engine.Unload());
  }

  // Whether nobody holds the pack's lock now.
  bool LockIsFree() {
    platform::FileLock probe;
    return probe.TryLock(pack_) == platform::FileLockResult::kAcquired;
  }
};

TEST_F(PackLockTest, LiveWriterKeepsEveryOtherEngineOut) {
  VFileSysBase writer;
  ASSERT_TRUE(LoadWritable(writer));
  AddFile(writer, u"\\c", Pattern(1500, 3));  // the pack is marked: a change is in progress
  ASSERT_TRUE(writer.DeleteFile(u"\\b"));
  const std::vector<uint8_t> pack = PackBytes();
  const std::vector<uint8_t> backup = support::ReadWholeFile(BackupPath());
  ASSERT_FALSE(backup.empty());

  struct Case {
    const char* what;
    std::function<bool(VFileSysBase&)> attempt;
  };
  const Case cases[] = {
      {"writable load", [&](VFileSysBase& e) { return LoadWritable(e); }},
      {"read-only load", [&](VFileSysBase& e) { return LoadReadOnly(e); }},
      {"create", [&](VFileSysBase& e) { return e.Create(pack_, MakeParams(512, 512)); }},
      {"upgrade", [&](VFileSysBase& e) { return e.UpgradeToVer2(nullptr, pack_, false, Key(), KeyLength()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VFileSysBase other;
    SetLastErrorCode(Success);
    EXPECT_FALSE(c.attempt(other));
    EXPECT_EQ(GetLastErrorCode(), MountConflict);
    EXPECT_FALSE(other.IsLoaded());
    EXPECT_EQ(PackBytes(), pack);
    EXPECT_EQ(support::ReadWholeFile(BackupPath()), backup);
  }

  // The writer goes on undisturbed.
  AddFile(writer, u"\\d", Pattern(900, 4));
  ASSERT_TRUE(writer.Unload());
  EXPECT_FALSE(platform::NativePathExists(BackupPath()));
  VFileSysBase reader;
  ASSERT_TRUE(LoadReadOnly(reader));
  EXPECT_EQ(ReadStored(reader, u"\\a"), Pattern(3000, 1));
  EXPECT_FALSE(reader.Exists(u"\\b"));
  EXPECT_EQ(ReadStored(reader, u"\\c"), Pattern(1500, 3));
  EXPECT_EQ(ReadStored(reader, u"\\d"), Pattern(900, 4));
}

TEST_F(PackLockTest, LockLastsFromLoadToUnloadAndNoLonger) {
  VFileSysBase writer;
  EXPECT_FALSE(writer.Load(&mgr_, pack_, reinterpret_cast<const uint8_t*>("wrong"), 5, false, nullptr));
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
  EXPECT_TRUE(LockIsFree());  // a failed load lets go
  ASSERT_TRUE(LoadWritable(writer));
  EXPECT_FALSE(LockIsFree());
  ASSERT_TRUE(writer.Unload());
  EXPECT_TRUE(LockIsFree());
  // Read-only loads of a clean pack take no lock: several at once, and a writer beside them.
  VFileSysBase first, second;
  ASSERT_TRUE(LoadReadOnly(first));
  ASSERT_TRUE(LoadReadOnly(second));
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(ReadStored(second, u"\\b"), Pattern(700, 2));
}

// Before its first change the writer's pack is as it was, so a reader may load it (POSIX); on
// Windows the writer's open keeps others from reading the file at all, and the load says why.
TEST_F(PackLockTest, ReaderBesideAWriterBeforeItsFirstChange) {
  VFileSysBase writer;
  ASSERT_TRUE(LoadWritable(writer));
  VFileSysBase reader;
#if defined(_WIN32)
  EXPECT_FALSE(LoadReadOnly(reader));
  EXPECT_EQ(GetLastErrorCode(), MountConflict);
#else
  ASSERT_TRUE(LoadReadOnly(reader));
  EXPECT_EQ(ReadStored(reader, u"\\a"), Pattern(3000, 1));
  ASSERT_TRUE(reader.Unload());
#endif
  AddFile(writer, u"\\c", Pattern(100, 5));
  ASSERT_TRUE(writer.Unload());
  ASSERT_TRUE(LoadReadOnly(reader));
  EXPECT_EQ(ReadStored(reader, u"\\c"), Pattern(100, 5));
}

// A crashed writer holds nothing: the next load repairs, a read-only one too, and lets go of the
// lock when the repair is done.
TEST_F(PackLockTest, CrashedSessionIsRepairedByTheNextLoad) {
  auto plan = std::make_shared<support::CrashPlan>();
  {
    VFileSysBase crashed;
    crashed.SetNativeIOFactory(
        [plan] { return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan); });
    crashed.SetFileRemover([plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
    ASSERT_TRUE(LoadWritable(crashed));
    AddFile(crashed, u"\\c", Pattern(1500, 3));
    plan->survive = plan->changes;  // the process dies here
    crashed.Unload();
  }
  ASSERT_TRUE(platform::NativePathExists(BackupPath()));
  VFileSysBase reader;
  SetLastErrorCode(Success);
  ASSERT_TRUE(LoadReadOnly(reader));
  EXPECT_EQ(GetLastErrorCode(), PackRepaired);
  EXPECT_FALSE(reader.Exists(u"\\c"));
  EXPECT_EQ(ReadStored(reader, u"\\b"), Pattern(700, 2));
  EXPECT_TRUE(LockIsFree());
  VFileSysBase second;
  EXPECT_TRUE(LoadReadOnly(second));
}

}  // namespace
}  // namespace kaz::packtest
