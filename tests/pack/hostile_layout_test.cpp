// Hostile layouts, built byte by byte: tables that claim more than the file holds, chains that
// overlap, loop or leave the data area, free lists that point into live data. A writable load
// must never let a session write over live data or cut a file off; a read must never serve the
// wrong bytes as a success.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <utility>

#include "foundation/mem_pool.h"
#include "pack_image.h"
#include "platform/debug_output.h"
#include "platform/file.h"

namespace kaz::packtest {
namespace {

// The payload of the block at `offset` of a built pack file, as its header gives its length.
std::vector<uint8_t> PayloadAt(const std::vector<uint8_t>& file, uint64_t offset) {
  // The header holds the unit count at byte 4 and that count covers the header too, so a block of
  // 1 unit of 512 bytes yields 512 - 16 = 496 payload bytes. The count is taken as it stands, so
  // the offset must belong to a block whose length lies inside the file.
  const uint32_t units = LoadU32(file.data() + offset + 4);
  const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset + kBlockHeaderSize);
  return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(units * kImageUnit - kBlockHeaderSize));
}

// Fixture for packs whose blocks collide or lie in the wrong place. A test writes a PackImage
// once, then loads the same file several times: LoadCode gives the plain verdict, CheckedReadOnly
// gives the faults that a read-only load only logs.
class HostileLayoutTest : public PackTest {
 protected:
  void Write(const PackImage& image) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, image.Build(mgr_.GetFilter(kFilterAes))));
  }
  // Loads the pack as written; a pack that loads is unloaded again without changes. A refused
  // load must leave the pack byte for byte as it was, with no backup beside it.
  int32_t LoadCode(bool readOnly, const char* what) {
    const std::vector<uint8_t> before = PackBytes();
    VFileSysBase engine;
    // Cleared so that a code left by an earlier call cannot pass for this load's. A load that
    // fails without setting a code then returns Success here, which the callers that expect a
    // refusal report as a mismatch.
    SetLastErrorCode(Success);
    if (engine.Load(&mgr_, pack_, Key(), KeyLength(), readOnly, nullptr)) {
      // EXPECT and not ASSERT: gtest's fatal assertions return without a value, so they do not
      // compile in a function that returns one.
      EXPECT_TRUE(engine.Unload()) << what;
      return Success;
    }
    const int32_t code = GetLastErrorCode();
    EXPECT_EQ(before, PackBytes()) << what;
    EXPECT_FALSE(platform::NativePathExists(BackupPath())) << what;
    return code;
  }
  // Loads the pack read-only with the layout check asked for: it loads, nothing is written, and
  // the faults come back as log lines (returned, from their kind on). *freeBlocks (may be null)
  // gets the free list the load kept.
  std::vector<std::u16string> CheckedReadOnly(const char* what,
                                              std::vector<std::pair<uint64_t, uint32_t>>* freeBlocks = nullptr) {
    const std::vector<uint8_t> before = PackBytes();
    std::vector<std::u16string> faults;
    // The hook holds a reference to the local vector, so it has to be taken off before this
    // function returns. Lines without the mark are other log output and are passed over; the mark
    // must match the loader's text to the letter, or no fault is seen at all.
    platform::SetDebugOutputHook([&faults](const std::u16string& line) {
      const std::u16string mark = u"VFileSysBase::Load() 布局检查: ";
      const size_t at = line.find(mark);
      if (at != std::u16string::npos) faults.push_back(line.substr(at + mark.size()));
    });
    {
      VFileSysBase engine;
      // Has to be set before the load, since the check runs as part of it.
      engine.SetCheckLayoutReadOnly(true);
      EXPECT_TRUE(LoadReadOnly(engine)) << what << ": code " << GetLastErrorCode();
      if (freeBlocks != nullptr) {
        // Copied out as plain pairs, because the engine ends with this scope and the tests compare
        // the list with ==.
        for (const FreeBlock& f : engine.FreeBlocks()) freeBlocks->emplace_back(f.offset, f.unitCount);
      }
    }
    platform::SetDebugOutputHook(nullptr);
    EXPECT_EQ(before, PackBytes()) << what;
    return faults;
  }
};

// Widens char by char, which is right for ASCII only; the fault prefixes the tests look for are
// ASCII.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
bool AnyStartsWith(const std::vector<std::u16string>& lines, const std::string& prefix) {
  // rfind with position 0 can match at the start only, so this tests for a prefix without
  // searching the whole line. A prefix lets a case leave out what it cannot know beforehand, such
  // as an offset that depends on the table sizes.
  return std::any_of(lines.begin(), lines.end(), [&](const std::u16string& l) { return l.rfind(Wide(prefix), 0) == 0; });
}

TEST_F(HostileLayoutTest, TableClaimsBeyondTheFileAreRefusedBeforeAnyBufferIsObtained) {
  struct Case {
    const char* what;
    std::function<void(PackImage&)> make;
    // True puts the pack into a ZIP archive as p.kaz and loads it through the path "p.zip:p.kaz",
    // where the limit for the tables is the end of the entry.
    bool inZip;
    int32_t code;
  };
  const Case cases[] = {
      {"Name Table of 2 GiB", [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableSize = 0x7FFFFFFF; }; },
       false, ReadFailed},
      {"Name Table one byte past the end",
       [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableSize += 1; }; }, false, ReadFailed},
      {"FDT of 4 GiB in a file of 156 bytes",
       [](PackImage& p) {
         // The Name Table is moved to the claimed end of the FDT, because tables that do not
         // adjoin are refused with BadMagic and the size would not be what is tested. 0xFFFFFFF0
         // is no multiple of the 55-byte entry either (remainder 10), so ReadFailed also shows
         // that the file's end is checked first.
         p.editHeader = [](PackHeader& h) {
           h.fdtSize = 0xFFFFFFF0u;
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
           h.nameTableSize = 0;
         };
         // Cuts the file down to its header, so not one byte of the claimed FDT exists.
         p.editFile = [](std::vector<uint8_t>& f) { f.resize(kPackHeaderSize); };
       },
       false, ReadFailed},
      {"no tables, placed far past the end",
       [](PackImage& p) {
         p.editHeader = [](PackHeader& h) {
           // Both tables are empty and at one offset, so they adjoin and claim no bytes. Only
           // their place, 2^40, is left to refuse, and that gives BadMagic and not ReadFailed.
           h.fdtOffset = h.nameTableOffset = 1ull << 40;
           h.fdtSize = h.nameTableSize = 0;
         };
       },
       false, BadMagic},
      {"Name Table past the end of the ZIP entry",
       [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableSize = 0x7FFFFFFF; }; }, true, ReadFailed},
      {"FDT past the end of the ZIP entry",
       [](PackImage& p) {
         // The same shape as the 4 GiB case, with a claim of 1 GiB measured against the ZIP entry.
         p.editHeader = [](PackHeader& h) {
           h.fdtSize = 0x40000000u;
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
           h.nameTableSize = 0;
         };
       },
       true, ReadFailed},
  };
  for (const Case& c : cases) {
    PackImage image;
    // Each case starts from a well-formed pack with one 100-byte file, so the refusal comes from
    // what make changes.
    image.AddEntry("\\f", kEntryPlain, 100, image.AddBlock(1, 0, Pattern(100, 1)));
    c.make(image);
    std::u16string path = pack_;
    if (c.inZip) {
      ASSERT_TRUE(support::WriteWholeFile(dir_ / u"p.zip", StoredZip("p.kaz", image.Build(mgr_.GetFilter(kFilterAes)))));
      path = dir_ / u"p.zip:p.kaz";
    } else {
      Write(image);
    }
    // With the heap refusing every block, a buffer obtained for the claim before it is checked
    // shows as code 28 instead of the refusal.
    VFileSysBase engine;
    SetLastErrorCode(Success);
    // The switch encloses the Load call alone. The result is kept in a bool and judged after the
    // heap works again, so that building the image and reporting a failure do not run under it.
    SetHeapFailureForTesting(true);
    const bool loaded = engine.Load(&mgr_, path, Key(), KeyLength(), true, nullptr);
    SetHeapFailureForTesting(false);
    EXPECT_FALSE(loaded) << c.what;
    EXPECT_EQ(c.code, GetLastErrorCode()) << c.what;
  }
}

// Each layout is tried three ways: a writable load must refuse it, a plain read-only load must
// accept it, and a checked read-only load must accept it and name the fault.
TEST_F(HostileLayoutTest, ChainsSharedOrOutsideTheDataAreaAreRefusedForWriting) {
  struct Case {
    const char* what;
    std::function<void(PackImage&)> make;
    const char* fault;  // what the read-only layout check reports, from the kind on
  };
  // The numbers in the faults follow from the loop below. Entry 0 is the root, 1 is \keep, 2 is \a
  // and 3 is \b. \keep takes the unit at 512, so the first block a case adds lies at 1024.
  const Case cases[] = {
      {"two entries share a chain",
       [](PackImage& p) {
         const uint64_t b = p.AddBlock(1, 0, Pattern(100, 1));
         p.AddEntry("\\a", kEntryPlain, 100, b);
         p.AddEntry("\\b", kEntryPlain, 100, b);
       },
       "overlap file=2 offset=1024 file=3 offset=1024"},
      {"a chain begins inside another file's block",
       [](PackImage& p) {
         const uint64_t b = p.AddBlock(4, 0, Pattern(2000, 2));
         // \a's block covers 1024 to 3071 and the new header sits at 2048, within its payload. The
         // two chains have no offset in common, so comparing block starts would not find this; the
         // ranges have to be compared.
         p.PutHeader(b + 1024, 1, 0);
         p.AddEntry("\\a", kEntryPlain, 2000, b);
         p.AddEntry("\\b", kEntryPlain, 100, b + 1024);
       },
       "overlap file=2 offset=1024 file=3 offset=2048"},
      {"a later block of one chain is another file's first",
       [](PackImage& p) {
         // Added first, this block lies at 1024 and \a's first block at 1536. \a stores 900 bytes,
         // more than the 496 of one block, so its chain goes on into 1024, where \b begins.
         const uint64_t second = p.AddBlock(1, 0, Pattern(496, 3));
         const uint64_t first = p.AddBlock(1, second, Pattern(496, 4));
         p.AddEntry("\\a", kEntryPlain, 900, first);
         p.AddEntry("\\b", kEntryPlain, 100, second);
       },
       "overlap file=2 offset=1024 file=3 offset=1024"},
      {"a chain loops back on itself",
       [](PackImage& p) {
         const uint64_t b = p.AddBlock(1, 0, Pattern(496, 5));
         // 900 bytes need a second block, and the link leads to the same one again. The fault
         // therefore names file 2 on both sides.
         p.SetNext(b, b);
         // Room that belongs to no file and no free list. It keeps the stored size well within the
         // data area, as a larger one would be refused with BadFdtEntrySize.
         p.AddBlock(4, 0, {});
         p.AddEntry("\\a", kEntryPlain, 900, b);
       },
       "overlap file=2 offset=1024 file=2 offset=1024"},
      {"a chain comes back to an earlier block",
       [](PackImage& p) {
         const uint64_t first = p.AddBlock(1, 0, Pattern(496, 6));
         const uint64_t second = p.AddBlock(1, first, Pattern(496, 7));
         // The loop can be closed only now, when both offsets are known. The two blocks hold 992
         // of the 1400 bytes, so the chain has to take a third step, which leads back to 1024.
         p.SetNext(first, second);
         p.AddBlock(4, 0, {});
         p.AddEntry("\\a", kEntryPlain, 1400, first);
       },
       "overlap file=2 offset=1024 file=2 offset=1024"},
      {"a block lies after the tables",
       [](PackImage& p) {
         p.AddBlock(1, 0, {});
         p.AddEntry("\\a", kEntryPlain, 100, 0);
         // Asked for after AddEntry, because the entry and its name make the tables longer. The
         // entry is first added with block 0 and then pointed at the end of the tables, where
         // editFile appends the block.
         const uint64_t after = p.TablesEnd();
         p.entries.back().firstBlock = after;
         p.editFile = [](std::vector<uint8_t>& f) {
           std::vector<uint8_t> block(kImageUnit);
           EncodeBlockHeader(1, 0, block.data());
           f.insert(f.end(), block.begin(), block.end());
         };
       },
       "chain file=2 offset="},
      {"a block reaches into the tables",
       [](PackImage& p) {
         const uint64_t b = p.AddBlock(1, 0, Pattern(100, 8));
         // The block at 1024 has one unit, and the tables begin right behind it at 1536. With 2
         // units in its header it claims up to 2047.
         p.SetUnits(b, 2);
         p.AddEntry("\\a", kEntryPlain, 100, b);
       },
       "chain file=2 offset=1024"},
      {"a block begins before the data area",
       [](PackImage& p) {
         p.AddBlock(1, 0, {});
         // Offset 200 is behind the pack header but before the data area, which begins at 512.
         // editFile puts a proper block header there, so the tag is in order and only the place is
         // wrong.
         p.AddEntry("\\a", kEntryPlain, 100, 200);
         p.editFile = [](std::vector<uint8_t>& f) { EncodeBlockHeader(1, 0, f.data() + 200); };
       },
       "chain file=2 offset=200"},
      {"a chain runs into the header",
       [](PackImage& p) {
         p.AddBlock(1, 0, {});
         // Offset 16 lies inside the pack header itself, and no block header is written there.
         p.AddEntry("\\a", kEntryPlain, 100, 16);
       },
       "chain file=2 offset=16"},
  };
  for (const Case& c : cases) {
    PackImage image;
    // A bystander with a sound chain. It must not be named as the first file of an overlap,
    // whatever the case does to the others.
    const uint64_t keep = image.AddBlock(1, 0, Pattern(300, 9));
    image.AddEntry("\\keep", kEntryPlain, 300, keep);
    c.make(image);
    Write(image);
    EXPECT_EQ(BadBlockTag, LoadCode(false, c.what)) << c.what;
    // Reading alone damages nothing: the pack still loads read-only, and so it does with the
    // layout check, which names the fault.
    EXPECT_EQ(Success, LoadCode(true, c.what)) << c.what;
    const std::vector<std::u16string> faults = CheckedReadOnly(c.what);
    EXPECT_TRUE(AnyStartsWith(faults, c.fault)) << c.what << ": " << faults.size() << " faults";
    // The space at the end of the prefix keeps file=1 from matching file=10 and the like.
    EXPECT_FALSE(AnyStartsWith(faults, "overlap file=1 ")) << c.what;
  }
}

// Unlike a faulty chain, a faulty free list does not stop a writable load: the load leaves the bad
// blocks out. The test then fills the pack with new files and checks that \live still reads as it
// did before.
TEST_F(HostileLayoutTest, FreeBlocksOverlappingDataAreDroppedAndNeverWrittenOver) {
  struct Case {
    const char* what;
    // Builds the layout around the live file \live and returns the free blocks to keep.
    std::function<std::vector<std::pair<uint64_t, uint32_t>>(PackImage&)> make;
  };
  const Case cases[] = {
      {"the free list is a live file's block",
       [](PackImage& p) -> std::vector<std::pair<uint64_t, uint32_t>> {
         // No \keep here, so the first block lies at 512. The list consists of this one block,
         // which is live, and nothing of it is kept.
         const uint64_t b = p.AddBlock(2, 0, Pattern(1000, 1));
         p.AddEntry("\\live", kEntryPlain, 1000, b);
         p.fblHead = b;
         return {};
       }},
      {"a free block begins inside a live block",
       [](PackImage& p) -> std::vector<std::pair<uint64_t, uint32_t>> {
         const uint64_t b = p.AddBlock(4, 0, Pattern(2000, 2));
         // \live covers 512 to 2559, and the free block of 1 unit begins at 1536, in the middle of
         // it.
         p.PutHeader(b + 1024, 1, 0);
         p.AddEntry("\\live", kEntryPlain, 2000, b);
         p.fblHead = b + 1024;
         return {};
       }},
      {"a free block reaches into a live block",
       [](PackImage& p) -> std::vector<std::pair<uint64_t, uint32_t>> {
         const uint64_t good = p.AddBlock(1, 0, {});
         const uint64_t f = p.AddBlock(1, 0, {});
         const uint64_t b = p.AddBlock(2, 0, Pattern(1000, 3));
         // The free block at 1024 has one unit but claims two, up to 2047, while \live begins at
         // 1536. The good block at 512 comes before it in the list and stays.
         p.SetUnits(f, 2);
         p.SetNext(good, f);
         p.AddEntry("\\live", kEntryPlain, 1000, b);
         p.fblHead = good;
         return {{good, 1}};
       }},
      {"two free blocks overlap",
       [](PackImage& p) -> std::vector<std::pair<uint64_t, uint32_t>> {
         const uint64_t b = p.AddBlock(1, 0, Pattern(400, 4));
         const uint64_t f = p.AddBlock(4, 0, {});
         // The free block at 1024 covers 4 units up to 3071, and the second begins inside it at
         // 1536. The one that comes first in the list is kept.
         p.PutHeader(f + 512, 1, 0);
         p.SetNext(f, f + 512);
         p.AddEntry("\\live", kEntryPlain, 400, b);
         p.fblHead = f;
         return {{f, 4}};
       }},
      {"a free block overlaps an earlier one from before",
       [](PackImage& p) -> std::vector<std::pair<uint64_t, uint32_t>> {
         const uint64_t b = p.AddBlock(1, 0, Pattern(400, 5));
         const uint64_t f = p.AddBlock(4, 0, {});
         const uint64_t g = p.AddBlock(1, 0, {});
         // The list runs 3072, 2048, 1024. The last block begins in no earlier one, but its 4
         // units reach to 3071 and so cover 2048. A check of starting offsets alone would keep it;
         // list order decides, so the larger block is the one dropped.
         p.PutHeader(f + 1024, 1, f);
         p.SetNext(g, f + 1024);
         p.AddEntry("\\live", kEntryPlain, 400, b);
         p.fblHead = g;
         return {{g, 1}, {f + 1024, 1}};
       }},
  };
  for (const Case& c : cases) {
    PackImage image;
    const std::vector<std::pair<uint64_t, uint32_t>> kept = c.make(image);
    Write(image);
    std::vector<uint8_t> live;
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadReadOnly(engine)) << c.what;
      // The reference is what a read gives before any writable session, not the pattern, since a
      // case may have put a block header into the middle of \live's payload.
      live = ReadStored(engine, u"\\live");
    }
    {
      // The read-only layout check keeps the free list a writable load keeps, and names each
      // block it leaves out.
      std::vector<std::pair<uint64_t, uint32_t>> listed;
      const std::vector<std::u16string> faults = CheckedReadOnly(c.what, &listed);
      EXPECT_EQ(kept, listed) << c.what;
      EXPECT_TRUE(AnyStartsWith(faults, "free offset=")) << c.what;
    }
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadWritable(engine)) << c.what << ": code " << GetLastErrorCode();
      std::vector<std::pair<uint64_t, uint32_t>> listed;
      for (const FreeBlock& f : engine.FreeBlocks()) listed.emplace_back(f.offset, f.unitCount);
      EXPECT_EQ(kept, listed) << c.what;
      // The head in the header must follow the list that was kept: 0 when nothing is left, else
      // its first block.
      EXPECT_EQ(kept.empty() ? 0u : kept.front().first, engine.Header().fblHead) << c.what;
      // Enough new data to take every free block there is, and more.
      AddFile(engine, u"\\n1", Pattern(2000, 10));
      AddFile(engine, u"\\n2", Pattern(400, 11));
      AddFile(engine, u"\\n3", Pattern(400, 12));
      ASSERT_TRUE(engine.Unload()) << c.what;
    }
    VFileSysBase engine;
    // Loaded for writing again, and not just for reading, because that load also refuses chains
    // that overlap. It shows that the session gave no block to two files.
    ASSERT_TRUE(LoadWritable(engine)) << c.what << ": code " << GetLastErrorCode();
    EXPECT_EQ(live, ReadStored(engine, u"\\live")) << c.what;
    EXPECT_EQ(Pattern(2000, 10), ReadStored(engine, u"\\n1")) << c.what;
    EXPECT_EQ(Pattern(400, 11), ReadStored(engine, u"\\n2")) << c.what;
    EXPECT_EQ(Pattern(400, 12), ReadStored(engine, u"\\n3")) << c.what;
    EXPECT_TRUE(engine.Unload());
  }
}

TEST_F(HostileLayoutTest, ChainsThatComeBackOrLeaveTheDataAreaBreakTheRead) {
  struct Case {
    const char* what;
    // Builds the chain of \f (stored size 1400) and returns the blocks served before the break.
    std::function<std::vector<uint64_t>(PackImage&)> make;
  };
  const Case cases[] = {
      {"a block points to itself",
       [](PackImage& p) -> std::vector<uint64_t> {
         const uint64_t b = p.AddBlock(1, 0, Pattern(496, 1));
         p.SetNext(b, b);
         return {b};
       }},
      {"the chain comes back to its first block",
       [](PackImage& p) -> std::vector<uint64_t> {
         const uint64_t first = p.AddBlock(1, 0, Pattern(496, 2));
         const uint64_t second = p.AddBlock(1, first, Pattern(496, 3));
         // The two payloads make 992 bytes. The third step would serve the first block again as
         // bytes 992 and up, so the read has to stop there.
         p.SetNext(first, second);
         return {first, second};
       }},
      {"the next block begins inside the one before",
       [](PackImage& p) -> std::vector<uint64_t> {
         const uint64_t b = p.AddBlock(2, 0, Pattern(1008, 4));
         // The header overwrites part of the first block's payload. Those bytes are still served
         // as data; only the step to b + 512 is refused.
         p.PutHeader(b + 512, 1, 0);
         p.SetNext(b, b + 512);
         return {b};
       }},
      {"the next block lies after the tables",
       [](PackImage& p) -> std::vector<uint64_t> {
         const uint64_t b = p.AddBlock(1, 0, Pattern(496, 5));
         p.editFile = [b](std::vector<uint8_t>& f) {
           // Byte 8 of a block header holds the offset of the next block. The link is set before
           // the insert, while the file's size is still the place where the appended block will
           // begin.
           StoreU64(f.data() + b + 8, f.size());
           std::vector<uint8_t> block(4 * kImageUnit);
           EncodeBlockHeader(4, 0, block.data());
           f.insert(f.end(), block.begin(), block.end());
         };
         return {b};
       }},
      {"the next block reaches into the tables",
       [](PackImage& p) -> std::vector<uint64_t> {
         const uint64_t b = p.AddBlock(1, 0, Pattern(496, 6));
         const uint64_t last = p.AddBlock(2, 0, {});
         p.SetNext(b, last);
         // One unit more than the block has, so its end passes the start of the tables by 512
         // bytes. Its length would be ample for the rest of the file, so the read must break on
         // the place, not for want of bytes.
         p.SetUnits(last, 3);
         return {b};
       }},
      {"the next block begins before the data area",
       [](PackImage& p) -> std::vector<uint64_t> {
         const uint64_t b = p.AddBlock(1, 0, Pattern(496, 7));
         p.SetNext(b, 200);
         p.editFile = [](std::vector<uint8_t>& f) { EncodeBlockHeader(4, 0, f.data() + 200); };
         return {b};
       }},
  };
  for (const Case& c : cases) {
    PackImage image;
    image.AddBlock(4, 0, {});  // room, so that the stored size fits in the data area
    const std::vector<uint64_t> served = c.make(image);
    image.AddEntry("\\f", kEntryPlain, 1400, served.front());
    Write(image);
    // Expected bytes come from the written file, because headers and links may have been changed
    // after the patterns were laid down.
    const std::vector<uint8_t> file = PackBytes();
    std::vector<uint8_t> expected;
    for (uint64_t b : served) {
      const std::vector<uint8_t> payload = PayloadAt(file, b);
      expected.insert(expected.end(), payload.begin(), payload.end());
    }
    const uint32_t good = static_cast<uint32_t>(expected.size());
    // The break has to fall inside the file, or the full read below would have no reason to fail.
    ASSERT_LT(good, 1400u) << c.what;

    VFileSysBase engine;
    ASSERT_TRUE(LoadReadOnly(engine)) << c.what;
    const uint32_t index = engine.FindEntry(u"\\f")->index;
    std::vector<uint8_t> out(1400);
    uint32_t got = 0;
    SetLastErrorCode(Success);
    // A read that breaks off returns false and still reports through got how many bytes were
    // served: 496, 992 or 1008 here.
    EXPECT_FALSE(engine.InternalReadFile(index, 0, out.data(), 1400, &got)) << c.what;
    EXPECT_EQ(BadBlockTag, GetLastErrorCode()) << c.what;
    ASSERT_EQ(good, got) << c.what;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << c.what;
    // The bytes before the break are served; none after it, also to a later read.
    EXPECT_TRUE(engine.InternalReadFile(index, 0, out.data(), good, &got)) << c.what;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << c.what;
    SetLastErrorCode(Success);
    // Starts exactly at the first byte behind the break. got still holds the count of the read
    // before, so the 0 below shows that a failing read sets it anew.
    EXPECT_FALSE(engine.InternalReadFile(index, good, out.data(), 10, &got)) << c.what;
    EXPECT_EQ(BadBlockTag, GetLastErrorCode()) << c.what;
    EXPECT_EQ(0u, got) << c.what;
  }
}

TEST_F(HostileLayoutTest, FreeListThatLoopsEndsTheSummaryWhereverTheTablesClaimToBe) {
  struct Case {
    const char* what;
    uint64_t tables;  // where the header places the (empty) tables; 0: where they are
  };
  // The last offset leaves only 4096 bytes below 2^64, so a sum that adds more than that to it
  // wraps round to a small number.
  const Case cases[] = {{"tables where they are", 0},
                        {"tables far past the end of the file", 1ull << 50},
                        {"tables at the end of the offsets", UINT64_MAX - 4096}};
  for (const Case& c : cases) {
    PackImage image;
    image.fblHead = image.AddBlock(1, 0, {});
    image.SetNext(image.fblHead, image.fblHead);
    image.AddBlock(2, 0, {});
    if (c.tables != 0) {
      // Without entries and names both tables are empty, and with one offset for both they still
      // adjoin wherever they are placed.
      image.entries.clear();
      image.names.clear();
      image.editHeader = [&c](PackHeader& h) { h.fdtOffset = h.nameTableOffset = c.tables; };
    }
    Write(image);
    VFileSysBase engine;
    PackInfo info;
    SetLastErrorCode(Success);
    // Runs on an engine that has loaded nothing and is given no key. The walk over the free list
    // must end by itself, also when the header's table offset sets no useful limit.
    EXPECT_FALSE(engine.ReadPackInfo(pack_, &info)) << c.what;
    EXPECT_EQ(BadBlockTag, GetLastErrorCode()) << c.what;
    // Only the refusal is asked for, not its code: tables placed far outside can be refused for
    // their offset before the free list matters.
    EXPECT_NE(Success, LoadCode(true, c.what)) << c.what;
  }
}

// Packs the writer made over many sessions, with a free list split and reused in every order,
// load for writing with every free block kept, and read the same.
TEST_F(PackTest, PacksAfterManySessionsLoadForWritingWithTheirWholeFreeList) {
  CreatePackWithRoot(512, 4096);
  // A fixed seed, and the standard fixes the output of mt19937, so each run makes the same
  // sequence of sessions.
  std::mt19937 random(12);
  std::map<std::u16string, std::vector<uint8_t>> files;
  uint32_t serial = 0;
  for (int session = 0; session < 12; ++session) {
    std::deque<FreeBlock> before;
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadReadOnly(engine));
      // The list as a read-only load sees it. The writable load below must give the same blocks in
      // the same order, so a block dropped by mistake shows at once.
      before = engine.FreeBlocks();
    }
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine)) << "session " << session << ": code " << GetLastErrorCode();
    ASSERT_EQ(before.size(), engine.FreeBlocks().size()) << "session " << session;
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(before[i].offset, engine.FreeBlocks()[i].offset);
      EXPECT_EQ(before[i].unitCount, engine.FreeBlocks()[i].unitCount);
    }
    for (const auto& [path, bytes] : files) EXPECT_EQ(bytes, ReadStored(engine, path)) << "session " << session;
    for (auto it = files.begin(); it != files.end();) {
      if (random() % 3 == 0) {
        ASSERT_TRUE(engine.DeleteFile(it->first));
        // erase returns the next iterator, so the loop steps forward itself only when the file
        // stays. The key is used for DeleteFile before the element goes.
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    for (int k = 0; k < 10; ++k) {
      // Two letters from the serial number, the low digit first: 27 gives \fbb. They repeat after
      // 676 names and the test makes 120, so no name is used twice.
      const std::u16string path = u"\\f" + std::u16string(1, static_cast<char16_t>(u'a' + serial % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'a' + serial / 26 % 26));
      ++serial;
      // 1 to 3000 bytes, so a file is never empty and takes from 1 to 6 units when it lies in one
      // block. The mixed sizes are what splits the free blocks.
      std::vector<uint8_t> bytes = Pattern(1 + random() % 3000, serial);
      AddFile(engine, path, bytes);
      files[path] = std::move(bytes);
    }
    ASSERT_TRUE(engine.Unload());
  }
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  // Without free blocks at the end, the comparisons above could have been between empty lists.
  EXPECT_FALSE(engine.FreeBlocks().empty());
  for (const auto& [path, bytes] : files) EXPECT_EQ(bytes, ReadStored(engine, path));
}

}  // namespace
}  // namespace kaz::packtest
