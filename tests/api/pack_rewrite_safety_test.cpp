// The rewrite of a pack stopped or failing at every step, and the leftovers of stopped rewrites
// (also of the earlier two-rename swap) resolved by the next load and the next rewrite: the pack
// is always there under its own name, whole, with its old or its new content.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "api/pack_rewriter.h"
#include "api/rewrite_leftovers.h"
#include "api/sequence_test_util.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "fs/vfile_sys.h"
#include "io/windows_io.h"
#include "kaz.h"
#include "pack/pack_format.h"
#include "support/io_wrappers.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using namespace seqtest;

const std::string kKey = "rewrite-safety";

struct PackFile {
  const char16_t* path;
  int32_t filter;  // -1 stored, 1 zlib
  uint32_t size;
};
const PackFile kFiles[] = {
    {u"\\a.txt", -1, 2000}, {u"\\d\\b.bin", 1, 5000}, {u"\\d\\c.bin", -1, 700}, {u"\\e.bin", -1, 0}};

class PackRewriteSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(W(dir_.path())));
    pack_ = dir_ / u"data.kaz";
    const uint32_t id = CreatePack(root_, pack_, u"\\build", PackGeometry{512, 0, 0, kKey});
    ASSERT_NE(id, 0u);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      ASSERT_TRUE(AddFile(root_, id, kFiles[i].path, ContentOf(i), kFiles[i].filter));
    }
    ASSERT_TRUE(root_.Unmount(id));
    original_ = support::ReadWholeFile(pack_);
    originalUuid_ = UuidOf(root_, pack_);
    // c.bin first, then the others in path order.
    groups_ = {SequenceGroup{}};
    std::memcpy(groups_[0].uuid.data(), originalUuid_.data(), 16);
    groups_[0].fileIndices = {4};
    groups_[0].indexSet = {4};
  }
  void TearDown() override {
    if (root_.IsInitialized()) root_.Uninit();
  }
  static std::vector<uint8_t> ContentOf(size_t i) { return Content(kFiles[i].size, static_cast<uint32_t>(i) + 7); }

  // Rewrites the pack through a root of its own whose pack engines, like the rewrite's own file
  // operations, live under `plan`: every change after the plan's last surviving one is dropped.
  bool RewriteUnder(const std::shared_ptr<support::CrashPlan>& plan) {
    KAZHelper root;
    EXPECT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
    root.SetPackSetupForTesting([plan](VFileSys& fs) {
      fs.EngineForTesting().SetNativeIOFactory(
          [plan] { return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan); });
      fs.EngineForTesting().SetFileRemover(
          [plan](const std::u16string& path) { return support::RemoveFileUnlessCrashed(*plan, path); });
    });
    PackRewriter rewriter(&root, &groups_, dir_.path());
    const RewriteFileOps native = RewriteFileOps::Native();
    RewriteFileOps ops;
    ops.replace = [plan, native](const std::u16string& a, const std::u16string& b) {
      return !plan->Allow() || native.replace(a, b);
    };
    ops.rename = [plan, native](const std::u16string& a, const std::u16string& b) {
      return !plan->Allow() || native.rename(a, b);
    };
    ops.remove = [plan](const std::u16string& path) { return support::RemoveFileUnlessCrashed(*plan, path); };
    rewriter.SetFileOpsForTesting(ops);
    const auto request = RewriteRequest(pack_, kKey);
    const bool ok = rewriter.Rewrite(request);
    root.Uninit();
    return ok;
  }

  // The pack under its name: the old one byte for byte, or a rewritten one whose files read back
  // as built. Returns whether it is the old one.
  bool ExpectWholePack() {
    const PackUuid uuid = UuidOf(root_, pack_);
    if (uuid == originalUuid_) {
      EXPECT_EQ(support::ReadWholeFile(pack_), original_) << "the old pack is untouched";
    }
    ExpectContentIntact();
    return uuid == originalUuid_;
  }

  void ExpectContentIntact() {
    const uint32_t id = root_.Mount(W(pack_), KAZ_TEXT("\\check"), reinterpret_cast<const uint8_t*>(kKey.data()),
                                    static_cast<uint32_t>(kKey.size()), true);
    ASSERT_NE(id, 0u) << "the pack loads";
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      bool ok = false;
      EXPECT_EQ(ReadAll(root_, std::u16string(u"\\check") + kFiles[i].path, &ok), ContentOf(i)) << i;
      EXPECT_TRUE(ok) << i;
    }
    EXPECT_TRUE(root_.Unmount(id));
  }

  // A sequence file that matches whatever pack is in place (a group without files).
  bool RewriteAgain() {
    const PackUuid uuid = std::filesystem::exists(dir_.native() + "/data.kaz") ? UuidOf(root_, pack_) : originalUuid_;
    EXPECT_TRUE(dir_.WriteFile("any.seq", SequenceBytes({{uuid, {}}, {originalUuid_, {}}})));
    const auto request = RewriteRequest(pack_, kKey);
    return SequenceKAZ(W(dir_ / u"any.seq"), &request, 1);
  }

  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.native())) out.insert(e.path().filename().string());
    return out;
  }

  // A copy of the pack after a rewrite (new identity, complete), as bytes.
  std::vector<uint8_t> RewrittenBytes() {
    EXPECT_TRUE(RewriteAgain());
    std::vector<uint8_t> bytes = support::ReadWholeFile(pack_);
    EXPECT_TRUE(support::WriteWholeFile(pack_, original_));
    return bytes;
  }

  support::TempDir dir_;
  KAZHelper root_;
  std::u16string pack_;
  std::vector<uint8_t> original_;
  PackUuid originalUuid_;
  std::vector<SequenceGroup> groups_;
};

TEST_F(PackRewriteSafety, AStopAtAnyChangeLeavesAWholePackThatTheNextRewriteTakes) {
  auto counting = std::make_shared<support::CrashPlan>();
  ASSERT_TRUE(RewriteUnder(counting));
  const uint32_t changes = counting->changes;
  ASSERT_GT(changes, 10u);
  ASSERT_TRUE(support::WriteWholeFile(pack_, original_));

  uint32_t oldSeen = 0, newSeen = 0;
  for (uint32_t survive = 0; survive <= changes; ++survive) {
    SCOPED_TRACE(survive);
    auto plan = std::make_shared<support::CrashPlan>();
    plan->survive = survive;
    RewriteUnder(plan);
    ASSERT_TRUE(std::filesystem::exists(dir_.native() + "/data.kaz")) << "never missing";
    (ExpectWholePack() ? oldSeen : newSeen)++;
    // The next rewrite clears whatever the stopped one left and succeeds.
    ASSERT_TRUE(RewriteAgain());
    EXPECT_EQ(Names(), (std::set<std::string>{"data.kaz", "any.seq"}));
    ExpectContentIntact();
    ASSERT_TRUE(support::WriteWholeFile(pack_, original_));
  }
  // The replace is the last change: only a run that survives it gives the new pack.
  EXPECT_EQ(newSeen, 1u);
  EXPECT_EQ(oldSeen, changes);
}

TEST_F(PackRewriteSafety, AFailedReplaceKeepsTheOldPackAndRemovesTheNewOne) {
  KAZHelper root;
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  PackRewriter rewriter(&root, &groups_, dir_.path());
  RewriteFileOps ops = RewriteFileOps::Native();
  uint32_t replaces = 0;
  ops.replace = [&](const std::u16string&, const std::u16string&) {
    ++replaces;
    return false;
  };
  rewriter.SetFileOpsForTesting(ops);
  test::LogCapture log;
  EXPECT_FALSE(rewriter.Rewrite(RewriteRequest(pack_, kKey)));
  EXPECT_EQ(GetLastErrorCode(), DeleteFailed);
  EXPECT_EQ(replaces, 1u);
  bool named = false;
  for (const auto& line : log.Lines()) named |= line.find(pack_ + u".new") != std::u16string::npos;
  EXPECT_TRUE(named) << "the line names the new file";
  root.Uninit();
  EXPECT_EQ(support::ReadWholeFile(pack_), original_);
  EXPECT_EQ(Names(), std::set<std::string>{"data.kaz"});
}

// A writer that changes the pack after the rewrite first looked at it, and is done before the
// rewrite takes the pack's lock, keeps its change: the rewrite reads the pack under the lock. (A
// copy of the first look's tables would bring back the deleted file and read it from the blocks
// the new file was written to.)
TEST_F(PackRewriteSafety, AWriterDoneBeforeTheLockKeepsItsChange) {
  KAZHelper root;
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  PackRewriter rewriter(&root, &groups_, dir_.path());
  const std::vector<uint8_t> fresh = Content(kFiles[0].size, 99);
  bool wrote = false;
  rewriter.SetBeforeLockForTesting([&] {
    const uint32_t id = root_.Mount(W(pack_), KAZ_TEXT("\\w"), reinterpret_cast<const uint8_t*>(kKey.data()),
                                    static_cast<uint32_t>(kKey.size()), false);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(root_.DeleteFile(id, KAZ_TEXT("\\a.txt")));
    ASSERT_TRUE(AddFile(root_, id, u"\\f.txt", fresh));  // into the blocks a.txt gave back
    ASSERT_TRUE(root_.Unmount(id));
    wrote = true;
  });
  ASSERT_TRUE(rewriter.Rewrite(RewriteRequest(pack_, kKey))) << GetLastErrorCode();
  root.Uninit();
  ASSERT_TRUE(wrote);

  const uint32_t id = root_.Mount(W(pack_), KAZ_TEXT("\\check"), reinterpret_cast<const uint8_t*>(kKey.data()),
                                  static_cast<uint32_t>(kKey.size()), true);
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(root_.FileExists(KAZ_TEXT("\\check\\a.txt")));
  bool ok = false;
  EXPECT_EQ(ReadAll(root_, u"\\check\\f.txt", &ok), fresh);
  EXPECT_TRUE(ok);
  for (size_t i = 1; i < std::size(kFiles); ++i) {
    EXPECT_EQ(ReadAll(root_, std::u16string(u"\\check") + kFiles[i].path, &ok), ContentOf(i)) << i;
    EXPECT_TRUE(ok) << i;
  }
  EXPECT_TRUE(root_.Unmount(id));
}

// What a rewrite, also one of the earlier two-rename swap, can leave when it is stopped; the next
// load (Mount or GetKAZInfo) and the next rewrite resolve it.
TEST_F(PackRewriteSafety, LeftoversAreResolvedByTheNextLoadAndTheNextRewrite) {
  const std::vector<uint8_t> rewritten = RewrittenBytes();
  PackUuid rewrittenUuid;
  {
    PackHeader h;
    DecodePackHeader(rewritten.data(), &h);
    std::memcpy(rewrittenUuid.data(), h.uuid, 16);
  }
  // A new pack stopped while its files were being written: created and marked, no tables yet,
  // with the backup its writable load made.
  std::vector<uint8_t> halfBuilt(rewritten.begin(), rewritten.begin() + kPackHeaderSize);
  std::vector<uint8_t> halfBackup = halfBuilt;
  {
    PackHeader h;
    DecodePackHeader(halfBuilt.data(), &h);
    h.fblHead = 0;
    h.fdtOffset = h.nameTableOffset = h.dataStart;
    h.fdtSize = h.nameTableSize = 0;
    EncodePackHeader(h, halfBackup.data());
    h.dirty = 1;
    EncodePackHeader(h, halfBuilt.data());
    halfBuilt.resize(4096 + 1500, 0x5A);
  }
  enum Content { kNone, kOld, kNew, kJunk };
  struct Case {
    const char* name;
    Content pack, fresh, aside;
    bool byInfo;              // loaded by GetKAZInfo, else by Mount
    Content afterLoad;        // what the pack is after the load (kNone: still missing)
    bool loadKeepsLeftovers;  // the load leaves .new / .old as they were (when the pack is there)
  };
  const Case cases[] = {
      {"missing, complete .new", kNone, kNew, kNone, false, kNew, false},
      {"missing, .old", kNone, kNone, kOld, true, kOld, false},
      {"missing, both", kNone, kNew, kOld, false, kNew, true},
      {"missing, half-built .new and .old", kNone, kJunk, kOld, true, kOld, true},
      {"missing, half-built .new only", kNone, kJunk, kNone, false, kNone, true},
      {"present, stray half-built .new", kOld, kJunk, kNone, false, kOld, true},
      {"present, stray complete .new", kOld, kNew, kNone, true, kOld, true},
      {"present, stray .old", kOld, kNone, kOld, false, kOld, true},
      {"present, both", kOld, kNew, kOld, true, kOld, true},
  };
  auto bytesOf = [&](Content c) { return c == kOld ? original_ : c == kNew ? rewritten : halfBuilt; };
  const std::u16string fresh = pack_ + u".new", aside = pack_ + u".old";
  const std::u16string freshBackup = BackupPathOf(fresh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(dir_.native())) std::filesystem::remove(e.path());
    if (c.pack != kNone) { ASSERT_TRUE(support::WriteWholeFile(pack_, bytesOf(c.pack))); }
    if (c.fresh != kNone) { ASSERT_TRUE(support::WriteWholeFile(fresh, bytesOf(c.fresh))); }
    if (c.fresh == kJunk) { ASSERT_TRUE(support::WriteWholeFile(freshBackup, halfBackup)); }
    if (c.aside != kNone) { ASSERT_TRUE(support::WriteWholeFile(aside, bytesOf(c.aside))); }
    const std::set<std::string> before = Names();

    test::LogCapture log;
    PackInfo info;
    std::memset(&info, 0, sizeof(info));
    uint32_t id = 0;
    if (c.byInfo) {
      EXPECT_EQ(root_.GetKAZInfo(W(pack_), &info), c.afterLoad != kNone);
    } else {
      id = root_.Mount(W(pack_), KAZ_TEXT("\\m"), reinterpret_cast<const uint8_t*>(kKey.data()),
                       static_cast<uint32_t>(kKey.size()), true);
      EXPECT_EQ(id != 0, c.afterLoad != kNone);
      if (id != 0) { EXPECT_TRUE(root_.Unmount(id)); }
    }
    if (c.afterLoad == kNone) {
      EXPECT_EQ(GetLastErrorCode(), NotFound);
      bool named = false;
      for (const auto& line : log.Lines()) {
        named |= line.find(fresh + u"是未完成的改写") != std::u16string::npos && line.find(u"删除") != std::u16string::npos;
      }
      EXPECT_TRUE(named) << "the line names the leftover and what to do";
      EXPECT_EQ(Names(), before) << "nothing is touched";
      // The next rewrite cannot make a pack out of it either, and says so.
      EXPECT_FALSE(RewriteAgain());
      EXPECT_EQ(GetLastErrorCode(), NotFound);
      EXPECT_TRUE(std::filesystem::exists(dir_.native() + "/data.kaz.new"));
      continue;
    }
    EXPECT_EQ(UuidOf(root_, pack_), c.afterLoad == kNew ? rewrittenUuid : originalUuid_);
    EXPECT_EQ(support::ReadWholeFile(pack_), bytesOf(c.afterLoad));
    if (c.loadKeepsLeftovers) {
      std::set<std::string> expected = before;
      expected.insert("data.kaz");
      if (c.pack == kNone) expected.erase(c.afterLoad == kNew ? "data.kaz.new" : "data.kaz.old");
      EXPECT_EQ(Names(), expected) << "a read-only load moves only the pack back";
    }
    ASSERT_TRUE(RewriteAgain());
    EXPECT_EQ(Names(), (std::set<std::string>{"data.kaz", "any.seq"}));
    ExpectContentIntact();
  }
}

TEST_F(PackRewriteSafety, ARestoreThatCannotRenameSaysWhatToDo) {
  ASSERT_TRUE(support::WriteWholeFile(pack_ + u".old", original_));
  std::filesystem::remove(dir_.native() + "/data.kaz");
  RewriteFileOps ops = RewriteFileOps::Native();
  ops.rename = [](const std::u16string&, const std::u16string&) { return false; };
  SetLastErrorCode(WrongKey);
  test::LogCapture log;
  EXPECT_FALSE(RestoreMissingPack(pack_, u"KAZHelper::Mount()", ops));
  EXPECT_EQ(GetLastErrorCode(), WrongKey) << "the code is the caller's";
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"请把" + pack_ + u".old改名为" + pack_), std::u16string::npos);
  EXPECT_EQ(Names(), std::set<std::string>{"data.kaz.old"});
}

}  // namespace
}  // namespace kaz
