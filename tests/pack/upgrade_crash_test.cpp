// An upgrade killed at any change it makes to the file system, and what such kills (of this and
// of earlier versions of the library) leave beside the pack: the next load, summary or upgrade
// finds either the version-1 pack byte for byte or the finished pack, and settles the leftover
// file or names it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filters/rw_filter_mgr.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "io/windows_io.h"
#include "pack/default_key.h"
#include "pack/upgrade_test_util.h"
#include "pack/v1_pack_builder.h"
#include "pack/vfile_sys_base.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "support/io_wrappers.h"

namespace kaz::v1test {
namespace {

std::unique_ptr<VFileSysBase> CrashingEngine(const std::shared_ptr<support::CrashPlan>& plan) {
  auto engine = std::make_unique<VFileSysBase>();
  engine->SetNativeIOFactory(
      [plan] { return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan); });
  engine->SetFileRemover([plan](const std::u16string& path) { return support::RemoveFileUnlessCrashed(*plan, path); });
  return engine;
}

// Loads the pack read-only with the default key: true when it loads. *code is the code after.
bool LoadPack(const std::u16string& pack, int32_t* code) {
  RWFilterMgr mgr;
  EXPECT_TRUE(mgr.Init(DefaultKeyText(), DefaultKeyLength()));
  VFileSysBase engine;
  SetLastErrorCode(Success);
  const bool loaded = engine.Load(&mgr, pack, DefaultKeyText(), DefaultKeyLength(), true, nullptr);
  *code = GetLastErrorCode();
  engine.Unload();
  return loaded;
}

// The summary as the root's GetKAZInfo makes it.
bool Summary(const std::u16string& pack, PackInfo* info) {
  VFileSysBase reader;
  return reader.ReadPackInfo(pack, info) || reader.ReadPackInfoV1(pack, info);
}

enum class Next { kLoad, kSummary, kUpgrade };

// A small tree: every kind of entry and chain, few blocks, so that few changes.
void AddSmallTree(V1PackBuilder& b) {
  b.AddFile(u"readme.txt", -1, Text("hello from version 1"));
  const int dir = b.AddDirectory(u"data");
  const int chain = b.AddFile(u"chain.bin", dir, Mixed(2000, 5));
  b.AddFile(u"empty.dat", dir, {});
  b.AddFreeBlock(2);
  b.Build();
  ASSERT_GE(b.BlocksOf(chain).size(), 2u);
}

TEST_F(UpgradeTest, KillAtEveryChangeLeavesVersion1OrTheFinishedPack) {
  V1PackBuilder b;
  AddSmallTree(b);
  if (HasFatalFailure()) return;
  const Bytes original = b.Build();
  Write(original);
  PackInfo v1Info;
  ASSERT_TRUE(Summary(pack_, &v1Info));
  ASSERT_EQ(0, v1Info.version);

  auto counting = std::make_shared<support::CrashPlan>();
  ASSERT_TRUE(Upgrade("", false, nullptr, CrashingEngine(counting).get()));
  const uint32_t changes = counting->changes;
  ASSERT_GE(changes, 12u);  // undo file: creation, records, mark; header, 4+ blocks, 2 tables, byte; removal

  bool sawVersion1 = false, sawFinished = false;
  for (uint32_t survive = 0; survive <= changes; ++survive) {
    Write(original);
    auto plan = std::make_shared<support::CrashPlan>();
    plan->survive = survive;
    Upgrade("", false, nullptr, CrashingEngine(plan).get());
    const Bytes packAfter = PackBytes();
    const bool undoAfter = CopyLeft();
    const Bytes undoBytes = undoAfter ? support::ReadWholeFile(CopyPath()) : Bytes();

    for (Next next : {Next::kLoad, Next::kSummary, Next::kUpgrade}) {
      SCOPED_TRACE(::testing::Message() << "killed after " << survive << " of " << changes << " changes, then "
                                        << (next == Next::kLoad ? "load" : next == Next::kSummary ? "summary" : "upgrade"));
      ASSERT_TRUE(support::WriteWholeFile(pack_, packAfter));
      if (undoAfter) {
        ASSERT_TRUE(support::WriteWholeFile(CopyPath(), undoBytes));
      }
      bool finished = false;
      int32_t code = 0;
      switch (next) {
        case Next::kLoad:
          finished = LoadPack(pack_, &code);
          if (!finished) {
            EXPECT_EQ(WrongVersion, code);
            EXPECT_EQ(original, PackBytes());
          }
          EXPECT_FALSE(CopyLeft());
          break;
        case Next::kSummary: {
          PackInfo info;
          ASSERT_TRUE(Summary(pack_, &info));
          finished = info.version == 2;
          if (!finished) {
            EXPECT_EQ(0, std::memcmp(&v1Info, &info, sizeof(info)));
          }
          break;
        }
        case Next::kUpgrade:
          SetLastErrorCode(Success);
          finished = !Upgrade("");
          if (finished) {
            EXPECT_EQ(WrongVersion, GetLastErrorCode());
          }
          EXPECT_FALSE(CopyLeft());
          break;
      }
      (finished ? sawFinished : sawVersion1) = true;
      if (!finished && next != Next::kUpgrade) {
        ASSERT_TRUE(Upgrade("")) << GetLastErrorCode();
      }
      ExpectUpgraded(b, V1Options(), original, "");
      if (HasFatalFailure()) return;
      EXPECT_FALSE(CopyLeft());
    }
  }
  EXPECT_TRUE(sawVersion1);
  EXPECT_TRUE(sawFinished);
}

// Half-way through, an upgrade's files are its own: while its engine holds the pack, a reader or
// a second upgrade must not take them for a leftover and roll the pack back under it.
TEST_F(UpgradeTest, AnUpgradeInProgressIsNotSettledByOthers) {
  V1PackBuilder b;
  AddSmallTree(b);
  if (HasFatalFailure()) return;
  const Bytes original = b.Build();
  Write(original);
  auto counting = std::make_shared<support::CrashPlan>();
  ASSERT_TRUE(Upgrade("", false, nullptr, CrashingEngine(counting).get()));
  Write(original);
  auto plan = std::make_shared<support::CrashPlan>();
  plan->survive = counting->changes / 2;  // the undo file complete, the pack being converted
  Upgrade("", false, nullptr, CrashingEngine(plan).get());
  ASSERT_TRUE(CopyLeft());
  const Bytes packDuring = PackBytes();
  const Bytes undoDuring = support::ReadWholeFile(CopyPath());
  ASSERT_NE(packDuring, original);
  {
    platform::FileLock upgrading;  // stands for the engine whose upgrade is under way
    ASSERT_EQ(upgrading.TryLock(pack_), platform::FileLockResult::kAcquired);
    int32_t code = 0;
    EXPECT_FALSE(LoadPack(pack_, &code));
    EXPECT_EQ(MountConflict, code);
    SetLastErrorCode(Success);
    EXPECT_FALSE(Upgrade(""));
    EXPECT_EQ(MountConflict, GetLastErrorCode());
    EXPECT_EQ(packDuring, PackBytes());
    EXPECT_EQ(undoDuring, support::ReadWholeFile(CopyPath()));
  }
  // Once no engine holds it, what is left is a leftover: settled back to version 1.
  int32_t code = 0;
  EXPECT_FALSE(LoadPack(pack_, &code));
  EXPECT_EQ(WrongVersion, code);
  EXPECT_EQ(original, PackBytes());
  EXPECT_FALSE(CopyLeft());
}

// What earlier runs may have left at pack + ".v1bak". A copy of the pack's first bytes (a whole
// copy of the version-1 pack, as earlier versions made, cut short or not) is removed and the
// upgrade goes on; anything that may be the only way back to the version-1 pack stays, and the
// upgrade is refused with a line that names the file and says what to do.
TEST_F(UpgradeTest, LeftoverOfAnEarlierRunIsSettledOrNamed) {
  V1PackBuilder b;
  AddTree(b);
  const Bytes original = b.Build();
  Write(original);
  ASSERT_TRUE(Upgrade(""));
  const Bytes finished = PackBytes();

  // An undo file marked complete for a pack left half converted: the first sticky write failure
  // after which the pack differs and its undo file stays.
  Bytes halfPack, halfUndo;
  for (uint32_t failAt = 1; halfPack.empty(); ++failAt) {
    ASSERT_LT(failAt, 200u);
    Write(original);
    auto plan = std::make_shared<support::FaultPlan>();
    plan->failAt = failAt;
    plan->sticky = true;
    VFileSysBase engine;
    engine.SetNativeIOFactory(
        [plan] { return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan); });
    EXPECT_FALSE(Upgrade("", false, nullptr, &engine));
    if (CopyLeft() && PackBytes() != original) {
      halfPack = PackBytes();
      halfUndo = support::ReadWholeFile(CopyPath());
    }
  }
  Bytes damagedUndo = halfUndo;
  damagedUndo[damagedUndo.size() / 2] ^= 0x40;
  Bytes otherCopy = original;
  otherCopy[200] ^= 1;

  struct Case {
    const char* name;
    const Bytes& pack;
    Bytes leftover;
    bool settled;               // removed, and the upgrade goes on
    const char16_t* saysToDo;   // else: part of the line that names it
  } cases[] = {
      {"empty copy: killed as it was created", original, {}, true, nullptr},
      {"part of a copy: killed while copying", original, Bytes(original.begin(), original.begin() + 3000), true,
       nullptr},
      {"whole copy: killed before the first change", original, original, true, nullptr},
      {"whole copy beside the finished pack: killed before it was removed", finished, original, false,
       u"请用该副本替换kaz文件，否则删除该副本"},
      {"copy that differs from the version-1 pack", original, otherCopy, false, u"请用该副本替换kaz文件"},
      {"damaged undo file beside a half-converted pack", halfPack, damagedUndo, false, u"请从其他备份恢复kaz文件"},
      {"undo file of another upgrade beside a finished pack", finished, halfUndo, false, u"不能用它恢复"},
      {"a file of someone else's", original, Text("notes"), false, u"请移走它"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.pack);
    ASSERT_TRUE(support::WriteWholeFile(CopyPath(), c.leftover));
    test::LogCapture log;
    SetLastErrorCode(Success);
    const bool upgraded = Upgrade("");
    if (c.settled) {
      EXPECT_TRUE(upgraded) << GetLastErrorCode();
      EXPECT_FALSE(CopyLeft());
      ExpectUpgraded(b, V1Options(), original, "");
      if (HasFatalFailure()) return;
      continue;
    }
    EXPECT_FALSE(upgraded);
    EXPECT_EQ(AlreadyExists, GetLastErrorCode());
    EXPECT_EQ(c.pack, PackBytes());
    EXPECT_EQ(c.leftover, support::ReadWholeFile(CopyPath()));
    bool named = false;
    for (const std::u16string& line : log.Lines()) {
      named = named || (line.find(CopyPath()) != std::u16string::npos && line.find(c.saysToDo) != std::u16string::npos);
    }
    EXPECT_TRUE(named);
  }

  // The sound undo file beside the half-converted pack puts the version-1 pack back, by a load
  // as by an upgrade.
  for (bool byLoad : {true, false}) {
    SCOPED_TRACE(byLoad ? "load" : "upgrade");
    Write(halfPack);
    ASSERT_TRUE(support::WriteWholeFile(CopyPath(), halfUndo));
    if (byLoad) {
      int32_t code = 0;
      EXPECT_FALSE(LoadPack(pack_, &code));
      EXPECT_EQ(WrongVersion, code);
      EXPECT_EQ(original, PackBytes());
      EXPECT_FALSE(CopyLeft());
    }
    ASSERT_TRUE(Upgrade(""));
    ExpectUpgraded(b, V1Options(), original, "");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(CopyLeft());
  }
}

}  // namespace
}  // namespace kaz::v1test
