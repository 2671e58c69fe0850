// Stored bytes written in pieces: the same blocks and pack bytes as a one-shot write, space given
// back when the write does not finish, and the rules of an open write.
#include <functional>

#include "io/windows_io.h"
#include "pack_test_util.h"
#include "support/io_wrappers.h"

namespace kaz::packtest {
namespace {

constexpr uint32_t kWhole = UINT32_MAX;

class StreamWriteTest : public PackTest {
 protected:
  // A pack of unit size `u`; with `holes`, its free list holds blocks of 3, 1, 5 and 2 units (in
  // that order), each between two kept files.
  void MakeBase(uint32_t u, bool holes) {
    CreatePackWithRoot(u, 4096);
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    const uint32_t units[] = {3, 1, 5, 2};
    for (int i = 0; holes && i < 4; ++i) {
      AddFile(engine, u"\\hole" + std::u16string(1, char16_t(u'0' + i)),
              Pattern(units[i] * u - 16, 10 + i));
      AddFile(engine, u"\\keep" + std::u16string(1, char16_t(u'0' + i)), Pattern(u / 2, 20 + i));
    }
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    for (int i = 0; holes && i < 4; ++i) {
      ASSERT_TRUE(engine.DeleteFile(u"\\hole" + std::u16string(1, char16_t(u'0' + i))));
    }
    ASSERT_TRUE(engine.Unload());
    base_ = PackBytes();
  }

  // Sizes that take a hole whole, split one, fill one exactly, run through several into the end
  // of the data area, and stay empty.
  static std::vector<uint32_t> Sizes(uint32_t u) {
    return {1, 3 * u - 16, 2 * u - 17, 7, 0, 5 * u - 16 - u + 1, 100000, u - 16, 300000, 2 * u};
  }

  // The base pack with one file per size written (piece kWhole: by WriteFile); the pack's bytes.
  std::vector<uint8_t> WriteAll(const std::vector<uint32_t>& sizes, uint32_t piece) {
    EXPECT_TRUE(support::WriteWholeFile(pack_, base_));
    VFileSysBase engine;
    EXPECT_TRUE(LoadWritable(engine));
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::u16string path = u"\\f" + std::u16string(1, char16_t(u'a' + i));
      const std::vector<uint8_t> bytes = Pattern(sizes[i], 100 + static_cast<uint32_t>(i));
      EXPECT_TRUE(engine.CreateFile(path, false, 1, 0));
      const bool ok = piece == kWhole
                          ? engine.WriteFile(path, bytes.data(), sizes[i], sizes[i] + 5)
                          : WriteInPieces(engine, path, bytes, piece, sizes[i] + 5);
      EXPECT_TRUE(ok) << "size " << sizes[i] << " piece " << piece << " code " << GetLastErrorCode();
    }
    EXPECT_TRUE(engine.Unload());
    return PackBytes();
  }

  std::vector<uint8_t> base_;
};

TEST_F(StreamWriteTest, PiecesOfAnySizeGiveThePackAOneShotWriteGives) {
  struct Case {
    uint32_t unitSize;
    bool holes;
  } cases[] = {{512, true}, {4096, true}, {512, false}, {65536, true}};
  for (const Case& c : cases) {
    pack_ = dir_ / (u"p" + std::u16string(1, char16_t(u'a' + c.unitSize % 23)) + (c.holes ? u"h" : u"n") + u".kaz");
    MakeBase(c.unitSize, c.holes);
    const std::vector<uint8_t> oneShot = WriteAll(Sizes(c.unitSize), kWhole);
    {
      // The reference really went through the holes: the first file split the first one.
      VFileSysBase engine;
      ASSERT_TRUE(LoadReadOnly(engine));
      if (c.holes) {
        EXPECT_EQ(4096u, engine.FindEntry(u"\\fa")->firstBlock);
      }
      EXPECT_EQ(Pattern(100000, 106), ReadStored(engine, u"\\fg"));
    }
    for (uint32_t piece : {3u, 16u, 511u, 4096u, 65536u, 65537u, 200000u}) {
      EXPECT_EQ(oneShot, WriteAll(Sizes(c.unitSize), piece)) << "unit " << c.unitSize << " holes " << c.holes
                                                             << " piece " << piece;
    }
  }
  // One file into the first hole (3 units of 512): split while a whole unit remains, else whole,
  // else on into the next hole.
  pack_ = dir_ / u"edge.kaz";
  MakeBase(512, true);
  for (uint32_t size : {1007u, 1008u, 1009u, 1520u, 1521u}) {
    const std::vector<uint8_t> oneShot = WriteAll({size}, kWhole);
    for (uint32_t piece : {1u, 1000u, 1008u, 1009u}) {
      EXPECT_EQ(oneShot, WriteAll({size}, piece)) << "size " << size << " piece " << piece;
    }
  }
}

TEST_F(StreamWriteTest, PatchesReachEveryBlockAppendedSoFar) {
  MakeBase(512, true);
  const std::vector<uint8_t> bytes = Pattern(200000, 7);  // through every hole into the end
  std::vector<uint8_t> oneShot;
  {
    ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_TRUE(engine.CreateFile(u"\\f", false, 0, 0));
    ASSERT_TRUE(engine.WriteFile(u"\\f", bytes.data(), 200000, 200000));
    ASSERT_TRUE(engine.Unload());
    oneShot = PackBytes();
  }
  // Zeros in, then the real bytes patched over them in runs that cross block boundaries, the
  // written part of the open block and its held-back part.
  for (uint32_t run : {1u, 333u, 496u, 70000u, 200000u}) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_TRUE(engine.CreateFile(u"\\f", false, 0, 0));
    ASSERT_TRUE(engine.BeginFileData(u"\\f"));
    const std::vector<uint8_t> zeros(200000, 0);
    ASSERT_TRUE(engine.AppendFileData(zeros.data(), 130000));
    ASSERT_TRUE(engine.AppendFileData(zeros.data(), 70000));
    for (uint32_t at = 0; at < 200000; at += run) {
      const uint32_t n = std::min(run, 200000 - at);
      ASSERT_TRUE(engine.PatchFileData(at, bytes.data() + at, n)) << at;
    }
    ASSERT_TRUE(engine.FinishFileData(200000));
    ASSERT_TRUE(engine.Unload());
    EXPECT_EQ(oneShot, PackBytes()) << run;
  }
}

// Bytes read back from an open write are those appended, wherever they are (closed blocks, the
// written or held-back part of the open one); cut back, the write gives the pack what a one-shot
// write of the bytes kept gives it (the same chain, free list and end; the free blocks' payload
// is of no account), whether more follow or not.
TEST_F(StreamWriteTest, AnOpenWriteReadsBackAndCutsBackToAOneShotWriteOfTheBytesKept) {
  // The file's place, stored bytes and sizes, the free list and the pack's size.
  const auto layout = [this] {
    VFileSysBase engine;
    EXPECT_TRUE(LoadReadOnly(engine));
    const FileEntry* entry = engine.FindEntry(u"\\fa");
    std::vector<uint64_t> l = {entry->firstBlock, entry->storedSize, entry->contentSize, engine.Header().fdtOffset,
                               PackBytes().size()};
    for (const FreeBlock& b : engine.FreeBlocks()) l.insert(l.end(), {b.offset, b.unitCount});
    const std::vector<uint8_t> stored = ReadStored(engine, u"\\fa");
    l.insert(l.end(), stored.begin(), stored.end());
    return l;
  };
  MakeBase(512, true);
  for (uint32_t size : Sizes(512)) {
    WriteAll({size}, kWhole);
    const std::vector<uint64_t> oneShot = layout();
    const std::vector<uint8_t> bytes = Pattern(size, 100);
    const uint32_t half = size / 2;
    for (uint32_t extra : {1u, 700u, 250000u}) {  // within the block, into the next, to the end
      ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
      VFileSysBase engine;
      ASSERT_TRUE(LoadWritable(engine));
      ASSERT_TRUE(engine.CreateFile(u"\\fa", false, 1, 0));
      ASSERT_TRUE(engine.BeginFileData(u"\\fa"));
      // Half the bytes and junk, cut back to the half; the rest and junk, cut back to the bytes.
      const std::vector<uint8_t> junk = Pattern(extra, 9);
      std::vector<uint8_t> held;  // what the write holds
      for (uint32_t kept : {half, size}) {
        std::vector<uint8_t> run(bytes.begin() + held.size(), bytes.begin() + kept);
        run.insert(run.end(), junk.begin(), junk.end());
        for (size_t at = 0; at < run.size(); at += 4096) {
          const uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, run.size() - at));
          ASSERT_TRUE(engine.AppendFileData(run.data() + at, n));
        }
        held.insert(held.end(), run.begin(), run.end());
        std::vector<uint8_t> back(held.size());
        for (uint32_t at = 0; at < back.size(); at += 5000) {
          const uint32_t n = std::min<uint32_t>(5000, static_cast<uint32_t>(back.size()) - at);
          ASSERT_TRUE(engine.ReadFileData(at, back.data() + at, n)) << at;
        }
        EXPECT_EQ(held, back) << "size " << size << " extra " << extra << " kept " << kept;
        ASSERT_TRUE(engine.TruncateFileData(kept));
        held.resize(kept);
      }
      ASSERT_TRUE(engine.FinishFileData(size + 5));
      ASSERT_TRUE(engine.Unload());
      EXPECT_EQ(oneShot, layout()) << "size " << size << " extra " << extra;
    }
  }
  // Beyond the bytes appended, both end the write.
  ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  ASSERT_TRUE(engine.CreateFile(u"\\fa", false, 1, 0));
  const std::vector<uint8_t> ten = Pattern(10, 1);
  uint8_t back[6];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(engine.BeginFileData(u"\\fa"));
    ASSERT_TRUE(engine.AppendFileData(ten.data(), 10));
    EXPECT_FALSE(i == 0 ? engine.ReadFileData(5, back, 6) : engine.TruncateFileData(11));
    EXPECT_EQ(InvalidArgument, GetLastErrorCode());
    EXPECT_FALSE(engine.FileDataOpen());
  }
  ASSERT_TRUE(engine.Unload());
}

// What a pack holds after a write that did not finish: what it held before, and the same free
// space, so the next write lands where it would have.
TEST_F(StreamWriteTest, AnUnfinishedWriteGivesItsSpaceBack) {
  MakeBase(512, true);
  const std::vector<uint8_t> later = Pattern(6000, 3);
  std::vector<uint8_t> expected;
  {
    ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_TRUE(engine.CreateFile(u"\\x", false, 0, 0));
    ASSERT_TRUE(engine.DeleteFile(u"\\x"));
    AddFile(engine, u"\\later", later);
    ASSERT_TRUE(engine.Unload());
    expected = PackBytes();
  }
  std::vector<FreeBlock> expectedFree;
  uint64_t expectedLaterBlock = 0;
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadReadOnly(engine));
    expectedFree.assign(engine.FreeBlocks().begin(), engine.FreeBlocks().end());
    expectedLaterBlock = engine.FindEntry(u"\\later")->firstBlock;
  }
  const std::vector<uint8_t> big = Pattern(150000, 4);  // through the holes into the end
  using Ending = std::function<void(VFileSysBase&)>;
  struct Case {
    const char* name;
    Ending end;
  } cases[] = {
      {"abort", [](VFileSysBase& e) { e.AbortFileData(); }},
      {"deleted before finishing",
       [](VFileSysBase& e) {
         ASSERT_TRUE(e.DeleteFile(u"\\x"));
         EXPECT_FALSE(e.FinishFileData(1));
         EXPECT_EQ(NotFound, GetLastErrorCode());
       }},
      {"patch outside the bytes",
       [](VFileSysBase& e) {
         const uint8_t b = 1;
         EXPECT_FALSE(e.PatchFileData(150000, &b, 1));
         EXPECT_EQ(InvalidArgument, GetLastErrorCode());
       }},
      {"unload while open", [](VFileSysBase&) {}},
      {"unload while open, nothing else changed", [](VFileSysBase&) {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
    const bool unload = std::string(c.name).rfind("unload", 0) == 0;
    if (std::string(c.name) == "unload while open, nothing else changed") {
      VFileSysBase engine;
      ASSERT_TRUE(LoadWritable(engine));
      ASSERT_TRUE(engine.CreateFile(u"\\x", false, 0, 0));
      ASSERT_TRUE(engine.Unload());
    }
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadWritable(engine));
      if (!engine.Exists(u"\\x")) {
        ASSERT_TRUE(engine.CreateFile(u"\\x", false, 0, 0));
      }
      ASSERT_TRUE(engine.BeginFileData(u"\\x"));
      ASSERT_TRUE(engine.AppendFileData(big.data(), 150000));
      c.end(engine);
      if (!unload) {
        EXPECT_FALSE(engine.FileDataOpen()) << c.name;
        if (engine.Exists(u"\\x")) {
          ASSERT_TRUE(engine.DeleteFile(u"\\x"));
        }
        AddFile(engine, u"\\later", later);
        EXPECT_EQ(expectedLaterBlock, engine.FindEntry(u"\\later")->firstBlock) << c.name;
      }
      ASSERT_TRUE(engine.Unload()) << c.name;
    }
    EXPECT_EQ(0, PackBytes()[89]) << c.name;  // left clean, needing no repair
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine)) << c.name;
    if (unload) {
      EXPECT_EQ(0u, engine.FindEntry(u"\\x")->firstBlock);
      ASSERT_TRUE(engine.DeleteFile(u"\\x"));
      AddFile(engine, u"\\later", later);
      ASSERT_TRUE(engine.Unload());
      ASSERT_TRUE(LoadWritable(engine));
    }
    EXPECT_EQ(nullptr, engine.FindEntry(u"\\x")) << c.name;
    EXPECT_EQ(later, ReadStored(engine, u"\\later")) << c.name;
    for (int i = 0; i < 4; ++i) {
      const std::u16string keep = u"\\keep" + std::u16string(1, char16_t(u'0' + i));
      EXPECT_EQ(Pattern(256, 20 + i), ReadStored(engine, keep)) << c.name;
    }
    EXPECT_EQ(expectedLaterBlock, engine.FindEntry(u"\\later")->firstBlock) << c.name;
    ASSERT_EQ(expectedFree.size(), engine.FreeBlocks().size()) << c.name;
    for (size_t i = 0; i < expectedFree.size(); ++i) {
      EXPECT_EQ(expectedFree[i].offset, engine.FreeBlocks()[i].offset) << c.name;
      EXPECT_EQ(expectedFree[i].unitCount, engine.FreeBlocks()[i].unitCount) << c.name;
    }
    EXPECT_EQ(expected.size(), PackBytes().size()) << c.name;
    ASSERT_TRUE(engine.Unload());
  }
}

TEST_F(StreamWriteTest, AFailedWriteEndsTheWriteAndGivesTheSpaceBack) {
  MakeBase(512, true);
  const std::vector<uint8_t> big = Pattern(150000, 4);
  // Every write of the piecewise write fails in turn (with all later ones, or alone).
  for (bool sticky : {false, true}) {
    for (uint32_t k = 2;; ++k) {
      ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
      auto plan = std::make_shared<support::FaultPlan>();
      bool finished = false;
      uint32_t calls = 0;
      {
        VFileSysBase engine;
        engine.SetNativeIOFactory([plan] {
          return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan);
        });
        ASSERT_TRUE(LoadWritable(engine));
        const uint32_t first = plan->calls;  // the backup's writes
        plan->failAt = first + k;
        plan->sticky = sticky;
        ASSERT_TRUE(engine.CreateFile(u"\\x", false, 0, 0));
        finished = WriteInPieces(engine, u"\\x", big, 7000, 150000);
        calls = plan->calls - first;
        EXPECT_NE(finished, engine.FindEntry(u"\\x")->firstBlock == 0) << k;
        EXPECT_FALSE(engine.FileDataOpen());
        if (!finished) {
          EXPECT_EQ(0u, engine.FindEntry(u"\\x")->storedSize);
          EXPECT_EQ(4096u, engine.FreeBlocks().front().offset) << k;
          EXPECT_EQ(3u, engine.FreeBlocks().front().unitCount) << k;
        }
        engine.Unload();
      }
      // Whatever happened, the pack loads (repaired when its tables could not be written) and
      // holds the file whole or not at all.
      VFileSysBase engine;
      ASSERT_TRUE(LoadReadOnly(engine)) << k << " code " << GetLastErrorCode();
      FileEntry* x = engine.FindEntry(u"\\x");
      if (x != nullptr && x->firstBlock != 0) {
        EXPECT_TRUE(finished) << k;
        EXPECT_EQ(big, ReadStored(engine, u"\\x")) << k;
      }
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Pattern(256, 20 + i), ReadStored(engine, u"\\keep" + std::u16string(1, char16_t(u'0' + i))));
      }
      if (finished && calls < k) break;  // no write of the file failed: all were covered
      if (HasFailure()) return;
    }
  }
}

// A replacement written in pieces (over several free blocks) and then undone: the old bytes come
// back and the new chain's blocks are released alike whether or not the pack can still be read
// at that point.
TEST_F(StreamWriteTest, AnUndoneReplacementNeedsNoRead) {
  MakeBase(512, true);
  const std::vector<uint8_t> replacement = Pattern(3000, 7);
  std::vector<uint8_t> undone[2];
  for (bool readable : {true, false}) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, base_));
    auto plan = std::make_shared<support::ReadFaultPlan>();
    {
      VFileSysBase engine;
      engine.SetNativeIOFactory([plan] {
        return std::make_unique<support::FailingReadIO>(std::make_unique<WindowsIO>(), plan);
      });
      ASSERT_TRUE(LoadWritable(engine));
      VFileSysBase::ReplacedData old;
      ASSERT_TRUE(engine.BeginReplaceFileData(u"\\keep1", &old));
      for (uint32_t at = 0; at < replacement.size(); at += 700) {
        const uint32_t n = std::min<uint32_t>(700, static_cast<uint32_t>(replacement.size()) - at);
        ASSERT_TRUE(engine.AppendFileData(replacement.data() + at, n));
      }
      ASSERT_TRUE(engine.FinishFileData(3000));
      ASSERT_EQ(replacement, ReadStored(engine, u"\\keep1"));
      if (!readable) plan->failAt = plan->reads + 1;
      EXPECT_TRUE(engine.RevertReplacedData(u"\\keep1", &old)) << readable;
      plan->failAt = 0;
      EXPECT_EQ(Pattern(256, 21), ReadStored(engine, u"\\keep1")) << readable;
      ASSERT_TRUE(engine.Unload());
    }
    undone[readable ? 0 : 1] = PackBytes();
    VFileSysBase engine;
    ASSERT_TRUE(LoadReadOnly(engine));
    EXPECT_EQ(Pattern(256, 21), ReadStored(engine, u"\\keep1")) << readable;
  }
  EXPECT_EQ(undone[0], undone[1]);
}

TEST_F(StreamWriteTest, RulesOfAnOpenWrite) {
  MakeBase(512, false);
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  ASSERT_TRUE(engine.CreateFile(u"\\d", true, 0, 0));
  ASSERT_TRUE(engine.CreateFile(u"\\a", false, 0, 0));
  ASSERT_TRUE(engine.CreateFile(u"\\b", false, 0, 0));
  AddFile(engine, u"\\done", Pattern(10, 1));
  const uint8_t byte = 1;
  struct Refusal {
    const char* name;
    std::function<bool()> call;
    int32_t code;
  } closed[] = {
      {"append without a write", [&] { return engine.AppendFileData(&byte, 1); }, InvalidArgument},
      {"finish without a write", [&] { return engine.FinishFileData(1); }, InvalidArgument},
      {"a directory", [&] { return engine.BeginFileData(u"\\d"); }, IsDirectory},
      {"no entry", [&] { return engine.BeginFileData(u"\\none"); }, NotFound},
      {"a file with data", [&] { return engine.BeginFileData(u"\\done"); }, AlreadyAllocated},
  };
  for (const Refusal& r : closed) {
    SetLastErrorCode(Success);
    EXPECT_FALSE(r.call()) << r.name;
    EXPECT_EQ(r.code, GetLastErrorCode()) << r.name;
  }
  ASSERT_TRUE(engine.BeginFileData(u"\\a"));
  ASSERT_TRUE(engine.AppendFileData(&byte, 1));
  Refusal open[] = {
      {"a second write", [&] { return engine.BeginFileData(u"\\b"); }, AlreadyAllocated},
      {"a one-shot write", [&] { return engine.WriteFile(u"\\b", &byte, 1, 1); }, AlreadyAllocated},
  };
  for (const Refusal& r : open) {
    SetLastErrorCode(Success);
    EXPECT_FALSE(r.call()) << r.name;
    EXPECT_EQ(r.code, GetLastErrorCode()) << r.name;
    EXPECT_TRUE(engine.FileDataOpen()) << r.name;
  }
  EXPECT_EQ(0u, engine.FindEntry(u"\\a")->firstBlock);  // nothing recorded before the end
  ASSERT_TRUE(engine.FinishFileData(9));
  EXPECT_EQ(1u, engine.FindEntry(u"\\a")->storedSize);
  EXPECT_EQ(9u, engine.FindEntry(u"\\a")->contentSize);
  ASSERT_TRUE(engine.WriteFile(u"\\b", &byte, 1, 1));
  // An empty write records nothing, as an empty one-shot write.
  ASSERT_TRUE(engine.CreateFile(u"\\e", false, 0, 0));
  ASSERT_TRUE(engine.BeginFileData(u"\\e"));
  ASSERT_TRUE(engine.FinishFileData(5));
  EXPECT_EQ(0u, engine.FindEntry(u"\\e")->firstBlock);
  ASSERT_TRUE(engine.Unload());
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(std::vector<uint8_t>{1}, ReadStored(engine, u"\\a"));
  EXPECT_FALSE(engine.BeginFileData(u"\\e"));
  EXPECT_EQ(ReadOnlyRoot, GetLastErrorCode());
}

}  // namespace
}  // namespace kaz::packtest
