// The upgrade after its first write: a failure there puts the version-1 bytes back; packs without
// a descriptor table; the version-1 summary; the usage reports of upgrades.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/rw_filter_mgr.h"
#include "foundation/error.h"
#include "io/windows_io.h"
#include "pack/default_key.h"
#include "pack/upgrade_test_util.h"
#include "pack/v1_pack_builder.h"
#include "pack/vfile_sys_base.h"
#include "platform/socket.h"
#include "report/loopback_collector.h"
#include "report/usage_report_testing.h"
#include "support/io_wrappers.h"

namespace kaz::v1test {
namespace {

// A chain that breaks after the header was written: the upgrade fails with 39, says which file
// or list it was, and the pack is byte for byte what it was, without a copy left beside it.
struct BrokenChainCase {
  // Goes into SCOPED_TRACE, so a failed check in the shared loop says which case it belongs to.
  const char* name;
  // Runs on the finished image, because the builder's block offsets describe the bytes that Build
  // laid out; the Tree gives the ids by which those offsets are looked up.
  std::function<void(Bytes&, const V1PackBuilder&, const Tree&)> patch;
  // Names the file whose chain was being followed when it broke, or the free list.
  std::u16string message;
};

// Each case builds a good pack, breaks one chain in it and runs the upgrade. The patches rely on
// the version-1 block header: tag at +0, unit count at +4, offset of the next block at +8. No
// patch touches the entry table, so the early checks pass and the upgrade stops while it follows
// the chains.
TEST_F(UpgradeTest, BrokenChainAfterHeaderWritePutsVersion1Back) {
  const std::u16string bigFailed = u"Upgrade file: \\data\\Big.BIN failed.";
  const std::vector<BrokenChainCase> cases = {
      {"bad tag in a data chain",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) { std::memcpy(&bytes[b.BlocksOf(t.big)[2]], "xxxx", 4); },
       bigFailed},
      {"chain into the header",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) { Set32(&bytes, b.BlocksOf(t.big)[1] + 8, 100); },
       bigFailed},
      {"chain to the table",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) { Set32(&bytes, b.BlocksOf(t.big)[1] + 8, b.FdtOffset()); },
       bigFailed},
      {"block running into the table",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) { Set32(&bytes, b.BlocksOf(t.big).back() + 4, 1000); },
       bigFailed},
      {"block without units",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) { Set32(&bytes, b.BlocksOf(t.big)[0] + 4, 0); },
       bigFailed},
      {"chain that loops",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) {
         // The last block leads back to the second one, so following the next offsets would not
         // come to an end.
         Set32(&bytes, b.BlocksOf(t.big).back() + 8, b.BlocksOf(t.big)[1]);
       },
       bigFailed},
      {"chain into the middle of its own block",  // every tag right, the blocks overlap
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) {
         const uint32_t two = b.BlocksOf(t.big)[1];  // a block of two units
         // This is past the block's 16-byte header and still within its two units, so the forged
         // header overlays file data.
         const uint32_t inside = two + 512;
         std::memcpy(&bytes[inside], "daeh", 4);
         // One unit and a next offset of 0 make a well-formed last block, so neither tag nor link
         // gives it away; the overlap itself has to be noticed.
         Set32(&bytes, inside + 4, 1);
         Set32(&bytes, inside + 8, 0);
         Set32(&bytes, two + 8, inside);
       },
       bigFailed},
      {"chain into the middle of another file's block",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) {
         const uint32_t two = b.BlocksOf(t.big)[1];
         const uint32_t inside = two + 512;
         std::memcpy(&bytes[inside], "daeh", 4);
         Set32(&bytes, inside + 4, 1);
         Set32(&bytes, inside + 8, 0);
         // The changed link is in readme.txt while its target lies in Big.BIN, and the message has
         // to name readme.txt.
         Set32(&bytes, b.BlocksOf(t.readme).back() + 8, inside);
       },
       u"Upgrade file: \\readme.txt failed."},
      {"two chains share a block",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree& t) {
         // Taken alone, either chain has the right tags and comes to an end; the clash shows up
         // when the blocks of different files are compared.
         Set32(&bytes, b.BlocksOf(t.readme).back() + 8, b.BlocksOf(t.big)[0]);
       },
       u"Upgrade file: \\readme.txt failed."},
      {"data tag in the free chain",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree&) { std::memcpy(&bytes[b.FreeChain()[1].first], "daeh", 4); },
       u"Upgrade FBL failed."},
      {"free chain that loops",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree&) {
         // The first free block leads to the second, and the second now leads back to the first.
         Set32(&bytes, b.FreeChain()[1].first + 8, b.FreeChain()[0].first);
       },
       u"Upgrade FBL failed."},
      {"free block running past the data area",
       [](Bytes& bytes, const V1PackBuilder& b, const Tree&) { Set32(&bytes, b.FreeChain()[0].first + 4, 500); },
       u"Upgrade FBL failed."},
  };
  for (const BrokenChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    V1PackBuilder b;
    const Tree t = AddTree(b);
    Bytes bytes = b.Build();
    c.patch(bytes, b, t);
    Write(bytes);
    RecordingProgress progress;
    EXPECT_FALSE(Upgrade("", false, &progress));
    // One code covers wrong tags, links, unit counts and overlaps alike; the message is what tells
    // a file from the free list.
    EXPECT_EQ(V1BlockTag, GetLastErrorCode());
    // The comparison is with the patched bytes: the damage made by the case has to be put back as
    // well, not tidied up.
    EXPECT_EQ(bytes, PackBytes());
    EXPECT_FALSE(CopyLeft());
    // A refusal before the first write reports no begin, so the 1 shows that the upgrade was
    // really under way.
    EXPECT_EQ(1, progress.begins);
    // Fatal, because the next two lines index the list.
    ASSERT_GE(progress.percents.size(), 2u);
    EXPECT_EQ(0, progress.percents[0]);
    EXPECT_EQ(1, progress.percents[1]);
    ASSERT_EQ(1u, progress.messages.size());
    EXPECT_FALSE(progress.messages[0].first);
    EXPECT_EQ(c.message, progress.messages[0].second);
  }
}

// Every write, flush and truncation of the upgrade fails once in turn: the pack is always put
// back and the undo file removed. With every later call failing too (a full disk), the pack may
// not be put back at once: its undo file then stays, and the next load puts the version-1 pack
// back, after which the upgrade succeeds.
TEST_F(UpgradeTest, FailureAtEveryWriteLeavesVersion1OrWhatPutsItBack) {
  V1PackBuilder b;
  AddTree(b);
  const Bytes original = b.Build();
  // All IO objects from this factory share one plan, so a single running count covers the pack and
  // its undo file. The lambda holds its own shared_ptr, which keeps the plan alive as long as the
  // factory is.
  auto engineWith = [](std::shared_ptr<support::FaultPlan> plan) {
    auto engine = std::make_unique<VFileSysBase>();
    engine->SetNativeIOFactory([plan] {
      return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan);
    });
    return engine;
  };

  // Dry run with failAt left at its default: the upgrade succeeds, and the number of calls it made
  // becomes the upper bound of the loop below.
  auto counting = std::make_shared<support::FaultPlan>();
  Write(original);
  {
    auto engine = engineWith(counting);
    ASSERT_TRUE(Upgrade("", false, nullptr, engine.get()));
  }
  const uint32_t calls = counting->calls;
  // Without a floor, a plan that no longer saw most of the calls would shorten the loop unnoticed.
  ASSERT_GT(calls, 10u);  // undo file, header, every block header, two tables, flushes

  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(DefaultKeyText(), DefaultKeyLength()));
  bool undoKept = false;
  // Calls are numbered from 1, and the bound is inclusive so that the very last call fails once
  // too.
  for (uint32_t failAt = 1; failAt <= calls; ++failAt) {
    for (bool sticky : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "call " << failAt << (sticky ? " and later" : ""));
      // The round before may have ended with an upgraded pack, so each round starts from the
      // version-1 bytes.
      Write(original);
      auto plan = std::make_shared<support::FaultPlan>();
      plan->failAt = failAt;
      plan->sticky = sticky;
      auto engine = engineWith(plan);
      EXPECT_FALSE(Upgrade("", false, nullptr, engine.get()));
      EXPECT_NE(Success, GetLastErrorCode());
      // After a single failure the later calls work, so the pack must be back at once and a copy
      // still there fails the check below. With lasting failures, a pack without a copy beside it
      // has nothing to be restored from, so it must already be the original.
      if (!sticky || !CopyLeft()) {
        EXPECT_EQ(original, PackBytes());
        EXPECT_FALSE(CopyLeft());
        continue;
      }
      // Only a failed flush of the last byte, the one that finishes the upgrade, may leave that
      // byte on disk: the pack is then the finished one, as every byte before it was flushed.
      undoKept = true;
      // This engine has no fault plan, so the writes that put the pack back can succeed.
      VFileSysBase loader;
      if (!loader.Load(&mgr, pack_, DefaultKeyText(), DefaultKeyLength(), true, nullptr)) {
        // The load restores the bytes and then refuses them for their version, so a failure with
        // this code is the expected result, and the upgrade can be run again.
        EXPECT_EQ(WrongVersion, GetLastErrorCode());
        EXPECT_EQ(original, PackBytes());
        EXPECT_FALSE(CopyLeft());
        ASSERT_TRUE(Upgrade(""));
      }
      // Lets go of the pack after a successful load, before ExpectUpgraded loads it with an engine
      // of its own.
      loader.Unload();
      EXPECT_FALSE(CopyLeft());
      ExpectUpgraded(b, V1Options(), original, "");
      // A failed ASSERT inside ExpectUpgraded returns from that helper alone, so the loop has to
      // stop itself.
      if (HasFatalFailure()) return;
    }
  }
  // Proves that at least one round took the path through the undo file; otherwise that half of the
  // test could pass without having run.
  EXPECT_TRUE(undoKept);
}

// A copy from an earlier upgrade may be the only good form of a pack: it is never overwritten.
TEST_F(UpgradeTest, CopyAlreadyThereIsLeftAloneAndRefusesTheUpgrade) {
  V1PackBuilder b;
  AddTree(b);
  const Bytes bytes = b.Build();
  Write(bytes);
  // Recognisable text that is no pack, so any rewriting of the copy shows in the comparison.
  const Bytes earlier = Text("an earlier copy");
  ASSERT_TRUE(support::WriteWholeFile(CopyPath(), earlier));
  RecordingProgress progress;
  EXPECT_FALSE(Upgrade("", false, &progress));
  EXPECT_EQ(AlreadyExists, GetLastErrorCode());
  EXPECT_EQ(bytes, PackBytes());
  EXPECT_EQ(earlier, support::ReadWholeFile(CopyPath()));
  EXPECT_EQ(0, progress.begins);
}

// The pack has a free block but neither entries nor a table, so the upgrade must find a place for
// its tables. Writing a file afterwards and reading it back shows that the resulting layout can be
// worked with.
TEST_F(UpgradeTest, PackWithoutTableGetsItsTablesAtTheEnd) {
  V1PackBuilder b;
  b.AddFreeBlock(2);
  b.SetNoFdt();
  const Bytes before = b.Build();
  Write(before);
  ASSERT_TRUE(Upgrade(""));

  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(DefaultKeyText(), DefaultKeyLength()));
  const Bytes content = Mixed(5000, 9);  // more than the free block holds
  {
    VFileSysBase engine;
    uint32_t count = 0;
    ASSERT_TRUE(engine.Load(&mgr, pack_, DefaultKeyText(), DefaultKeyLength(), false, &count)) << GetLastErrorCode();
    // The one entry is the root, which the upgrade adds.
    EXPECT_EQ(1u, count);
    EXPECT_TRUE(engine.Exists(u"\\"));
    // The old end of the file becomes the table offset.
    EXPECT_EQ(before.size(), engine.Header().fdtOffset);
    ASSERT_EQ(1u, engine.FreeBlocks().size());
    // 156 is where the data area starts, right behind the header.
    EXPECT_EQ(156u, engine.FreeBlocks()[0].offset);
    EXPECT_EQ(2u, engine.FreeBlocks()[0].unitCount);
    ASSERT_TRUE(engine.CreateFile(u"\\new.bin", false, 0, 0));
    ASSERT_TRUE(engine.WriteFile(u"\\new.bin", content.data(), static_cast<uint32_t>(content.size()),
                                 static_cast<uint32_t>(content.size())));
    ASSERT_TRUE(engine.Unload());
  }
  // A second engine has to take everything from the disk, with nothing left over in memory from
  // the writer.
  VFileSysBase engine;
  ASSERT_TRUE(engine.Load(&mgr, pack_, DefaultKeyText(), DefaultKeyLength(), true, nullptr)) << GetLastErrorCode();
  FileEntry* e = engine.FindEntry(u"\\new.bin");
  ASSERT_NE(nullptr, e);
  Bytes read(content.size());
  uint32_t got = 0;
  ASSERT_TRUE(engine.InternalReadFile(e->index, 0, read.data(), static_cast<uint32_t>(read.size()), &got));
  EXPECT_EQ(content, read);
}

// The count is signed, so negative values are tried along with 0, down to the smallest one.
TEST_F(UpgradeTest, EntryCountOfZeroOrLessGivesTheRootAlone) {
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    V1PackBuilder b;
    // The entry really is in the table; the count set below hides it.
    b.AddFile(u"unlisted.txt", -1, Text("x"));
    b.SetEntryCount(count);
    const Bytes before = b.Build();
    Write(before);
    ASSERT_TRUE(Upgrade(""));
    RWFilterMgr mgr;
    ASSERT_TRUE(mgr.Init(DefaultKeyText(), DefaultKeyLength()));
    VFileSysBase engine;
    uint32_t names = 0;
    ASSERT_TRUE(engine.Load(&mgr, pack_, DefaultKeyText(), DefaultKeyLength(), true, &names));
    EXPECT_EQ(1u, names);
    // The table stays at its offset, unlike in a pack built without one, whose tables go to the
    // end.
    EXPECT_EQ(b.FdtOffset(), engine.Header().fdtOffset);
  }
}

TEST_F(UpgradeTest, Version1SummaryFromTheHeader) {
  struct Case {
    const char* name;
    uint8_t compression, protection;
    // Expected values: compression 0 gives pack type 1, 1 gives 2 and 4 gives 0. Protection 2 sets
    // customKey, while 0, 1 and 3 leave it at 0.
    uint8_t packType, customKey;
  } cases[] = {
      {"zlib, plain", 0, 0, 1, 0}, {"LZMA, scrambled", 1, 1, 2, 0}, {"stored, AES", 4, 2, 0, 1},
      {"AES byte 3", 0, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V1Options o;
    o.unitSize = 1024;
    // Both halves are filled: the summary is expected to show the 2 of the low half without the 3
    // above it.
    o.packKind = 0x00030002;
    o.compression = c.compression;
    o.protection = c.protection;
    // Set in every case, so a customKey of 0 shows that the flag follows the protection byte and
    // not the presence of a key.
    o.key = "k";
    V1PackBuilder b(o);
    b.AddFile(u"a", -1, Text("a"));
    b.AddFreeBlock(3);
    b.AddFreeBlock(4);
    Write(b.Build());
    PackInfo info;
    // A nonzero pattern, so that a field the call leaves unset cannot pass for a zero below.
    std::memset(&info, 0xAB, sizeof(info));
    VFileSysBase engine;
    ASSERT_TRUE(engine.ReadPackInfoV1(pack_, &info));
    EXPECT_EQ(0, info.version);
    EXPECT_EQ(2, info.reserved12);
    EXPECT_EQ(c.packType, info.packType);
    EXPECT_EQ(c.customKey, info.customKey);
    EXPECT_EQ(1024u, info.unitSize);
    EXPECT_EQ(156u, info.dataStartLow);
    EXPECT_EQ(0u, info.dataStartHigh);
    // The free blocks of 3 and 4 units make 7 units, which is 7168 bytes.
    EXPECT_EQ(7u * 1024, info.freeBytes);
    EXPECT_EQ(Bytes(16, 0), Bytes(info.uuid, info.uuid + 16));
    EXPECT_EQ(Bytes(4, 0), Bytes(info.zero44, info.zero44 + 4));
  }

  // Free bytes beyond 32 bits are reported as the most there is.
  V1PackBuilder b;
  Bytes bytes = b.Build();
  // Unit size at +8 times the free units at +16 is 0x100000000, one more than 32 bits hold; a
  // product cut to 32 bits would be 0.
  Set32(&bytes, 8, 0x10000);
  Set32(&bytes, 16, 0x10000);
  Write(bytes);
  PackInfo info;
  VFileSysBase engine;
  ASSERT_TRUE(engine.ReadPackInfoV1(pack_, &info));
  EXPECT_EQ(UINT32_MAX, info.freeBytes);

  // What is no version-1 header.
  Set32(&bytes, 4, 2);
  Write(bytes);
  EXPECT_FALSE(engine.ReadPackInfoV1(pack_, &info));
  EXPECT_EQ(WrongVersion, GetLastErrorCode());
  // The version is still 2 here, so BadMagic shows that the magic is checked first.
  bytes[1] = 'A';
  Write(bytes);
  EXPECT_FALSE(engine.ReadPackInfoV1(pack_, &info));
  EXPECT_EQ(BadMagic, GetLastErrorCode());
  // One byte short of the 156-byte header.
  bytes.resize(155);
  Write(bytes);
  EXPECT_FALSE(engine.ReadPackInfoV1(pack_, &info));
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  EXPECT_FALSE(engine.ReadPackInfoV1(dir_ / u"missing.kaz", &info));
  EXPECT_EQ(OpenFailed, GetLastErrorCode());
  // The pack is still cut short, yet the null pointer decides the code: arguments are checked
  // before the file is read.
  EXPECT_FALSE(engine.ReadPackInfoV1(pack_, nullptr));
  EXPECT_EQ(InvalidArgument, GetLastErrorCode());
}

TEST_F(UpgradeTest, UpgradesAndFailedUpgradesAreReported) {
  kaz::testing::LoopbackCollector collector;
  ASSERT_TRUE(collector.ok());
  uint32_t address = 0;
  // The collector listens on loopback, so with another address for the name the reports would not
  // arrive; the test is then skipped, not failed.
  if (!platform::ResolveIpv4("localhost", &address) || address != platform::kLoopbackIpv4) {
    GTEST_SKIP() << "localhost is not 127.0.0.1 in the hosts file";
  }
  const CollectorQueryPolicy policy{3, 200};
  ReportConfig config;
  config.projectId = 31;
  config.endpoint = CollectorEndpoint{"localhost", collector.port()};
  // Replaces the settings that usage reports use in this process, which is why the last line of
  // the test puts the defaults back.
  report_testing::ReloadUsageReportWith(config, policy);
  auto receive = [&collector](kaz::testing::ReceivedReport* r) {
    Bytes d;
    return collector.Receive(&d, 2000) && kaz::testing::ParseReport(d, r);
  };
  // The directory is a temporary one, so the end of the path is what can be compared. The size
  // check comes first because the unsigned subtraction would wrap for a shorter string.
  auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };

  V1PackBuilder b;
  AddTree(b);
  Write(b.Build());
  ASSERT_TRUE(Upgrade(""));
  kaz::testing::ReceivedReport r;
  ASSERT_TRUE(receive(&r));
  // The project id comes first, then the event: 2 for an upgrade that worked, 3 for one that
  // failed.
  EXPECT_EQ((std::vector<int32_t>{31, 2}), r.ints);
  ASSERT_EQ(1u, r.strs.size());
  EXPECT_TRUE(endsWith(r.strs[0], "old.kaz")) << r.strs[0];

  EXPECT_FALSE(Upgrade(""));  // now a current pack
  ASSERT_TRUE(receive(&r));
  EXPECT_EQ((std::vector<int32_t>{31, 3}), r.ints);
  ASSERT_EQ(1u, r.strs.size());
  EXPECT_TRUE(endsWith(r.strs[0], "old.kaz")) << r.strs[0];

  // A path inside an archive is refused as an argument, without a report.
  VFileSysBase engine;
  EXPECT_FALSE(engine.UpgradeToVer2(nullptr, dir_ / u"a.zip:old.kaz", false, nullptr, 0));
  Bytes d;
  // Waits for nothing to come, so the full time is spent on each run; hence the much shorter limit
  // than in receive.
  EXPECT_FALSE(collector.Receive(&d, 150));
  report_testing::ReloadUsageReportWith(ReportConfig(), policy);
}

}  // namespace
}  // namespace kaz::v1test
