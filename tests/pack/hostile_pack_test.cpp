// Hostile packs, built byte by byte: each is refused with a code, or read safely, in bounded
// time and without reading outside a buffer.
#include <cstring>
#include <functional>

#include "filters/md5.h"
#include "pack/byte_order.h"
#include "pack/fdt_codec.h"
#include "pack_test_util.h"

namespace kaz::packtest {
namespace {

// Builds damaged packs in memory and checks the code the engine returns for each. A test fills a
// PackImage with blocks, names and entries, optionally adds edit hooks, and Build lays out the
// file; HostilePackTest writes it to pack_ and loads it. Some damage must stop the load, while bad
// block chains are found only when a file is read or deleted. The key and the AES filter come from
// the fixture, so a pack passes the key check and reaches the check under test.
constexpr uint32_t kUnit = 512;
// Block offsets are absolute in the file while the data vector starts at this offset, so every
// access to a block subtracts it.
constexpr uint64_t kDataStart = 512;

// A pack of unit 512: header, data blocks, FDT, Name Table. Entries and names are given
// separately so that a case can break the link between them.
struct PackImage {
  // A name's position in this list is its index, and an entry refers to it by that number. Both
  // lists start with the root as 0.
  std::vector<std::string> names{"\\"};
  std::vector<EntryFields> entries{EntryFields{0, 0, 0, kEntryDirectory, 0, 0, 0}};
  std::vector<uint8_t> data;  // the data area, from dataStart
  // Zero means an empty free list, as in a new pack; it also ends a chain when used as a block's
  // next offset.
  uint64_t fblHead = 0;
  // Changes applied to the finished FDT bytes, the finished header, and the whole file.
  std::function<void(std::vector<uint8_t>&)> editFdt;
  std::function<void(PackHeader&)> editHeader;
  std::function<void(std::vector<uint8_t>&)> editFile;

  // Adds a block of `units` units at the end of the data area; returns its offset.
  uint64_t AddBlock(uint32_t units, uint64_t next, const std::vector<uint8_t>& payload) {
    const uint64_t offset = kDataStart + data.size();
    // The offset is taken before growing and the pointer after it, since resize may move the data.
    // The new bytes are zeros.
    data.resize(data.size() + static_cast<size_t>(units) * kUnit);
    EncodeBlockHeader(units, next, data.data() + (offset - kDataStart));
    // The payload starts behind the 16-byte block header and must fit in the block: at most 496
    // bytes for one unit.
    if (!payload.empty()) std::memcpy(data.data() + (offset - kDataStart) + 16, payload.data(), payload.size());
    return offset;
  }
  // Changes the link of an existing block, which is how a loop is closed: a block's own offset is
  // known only after AddBlock returns.
  void SetNext(uint64_t block, uint64_t next) { StoreU64(data.data() + (block - kDataStart) + 8, next); }

  std::vector<uint8_t> Build(IRWFilter* aes) const {
    std::vector<uint8_t> fdt(entries.size() * kFdtRecordSize);
    FdtCodec codec(aes);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns the bytes.
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(codec.Encode(entries[i], fdt.data() + i * kFdtRecordSize));
    // Runs before the header is filled in, so the sizes and offsets follow the edit. One byte
    // appended gives an FDT size of 56 with the Name Table still right behind it.
    if (editFdt) editFdt(fdt);
    std::string table;
    for (const std::string& n : names) {
      // The length is two bytes, low byte first: a 512-byte name is stored as 0 and 2. The name
      // follows by its length, so it may contain a zero byte.
      table.push_back(static_cast<char>(n.size() & 0xFF));
      table.push_back(static_cast<char>(n.size() >> 8));
      table += n;
    }
    PackHeader h;
    InitNewPackHeader(&h, kUnit, kDataStart, 0);
    // The digest must match the test key, or every load would end in WrongKey before any table is
    // looked at.
    ComputeMd5(kKey.data(), kKey.size(), h.keyDigest);
    h.fblHead = fblHead;
    h.fdtOffset = kDataStart + data.size();
    h.fdtSize = static_cast<uint32_t>(fdt.size());
    h.nameTableOffset = h.fdtOffset + fdt.size();
    h.nameTableSize = static_cast<uint32_t>(table.size());
    // Runs after all fields are computed and changes only what the header claims; the parts
    // written below stay where they are.
    if (editHeader) editHeader(h);
    std::vector<uint8_t> file(kDataStart);
    EncodePackHeader(h, file.data());
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), fdt.begin(), fdt.end());
    file.insert(file.end(), table.begin(), table.end());
    // Comes last, so it can cut or change the finished file without the header following.
    if (editFile) editFile(file);
    return file;
  }

  void AddEntry(const std::string& name, uint32_t flags, uint32_t storedSize = 0, uint64_t firstBlock = 0) {
    EntryFields f;
    // Taken before the name is appended, so it equals the name's position: the first added entry
    // gets 1.
    f.index = static_cast<uint32_t>(names.size());
    f.flags = flags;
    f.storedSize = storedSize;
    f.contentSize = storedSize;
    f.firstBlock = firstBlock;
    names.push_back(name);
    entries.push_back(f);
  }
};

class HostilePackTest : public PackTest {
 protected:
  void Write(const PackImage& image) {
    // Encrypts the records with the filter of the manager that later loads them, so they decrypt
    // unless a case damages them.
    ASSERT_TRUE(support::WriteWholeFile(pack_, image.Build(mgr_.GetFilter(kFilterAes))));
  }
  int32_t LoadCode(const PackImage& image, bool readOnly = true) {
    Write(image);
    VFileSysBase engine;
    // Clears older codes so that a failure reports what this load set.
    SetLastErrorCode(Success);
    const bool ok = engine.Load(&mgr_, pack_, Key(), KeyLength(), readOnly, nullptr);
    // A refused load must not leave the engine looking loaded, whatever stage it reached.
    EXPECT_EQ(ok, engine.IsLoaded());
    return ok ? Success : GetLastErrorCode();
  }
};

// The control case: an unedited image loads both ways, so a refusal elsewhere comes from the edit
// and not from the builder.
TEST_F(HostilePackTest, WellFormedImageLoads) {
  PackImage image;
  const uint64_t block = image.AddBlock(1, 0, Pattern(100, 1));
  image.AddEntry("\\f", kEntryPlain, 100, block);
  EXPECT_EQ(Success, LoadCode(image, false));
  VFileSysBase engine;
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(Pattern(100, 1), ReadStored(engine, u"\\f"));
}

TEST_F(HostilePackTest, DamagedTablesAndHeadersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(PackImage&)> make;
    int32_t code;
  };
  // Each row breaks an otherwise valid image and names the code of the check that should stop it.
  // For example, a stored size of 513 is refused because the data area is a single 512-byte block.
  const Case cases[] = {
      {"free list loops", [](PackImage& p) { p.fblHead = p.AddBlock(1, 0, {}); p.SetNext(p.fblHead, p.fblHead); },
       BadBlockTag},
      {"free list loops over two blocks",
       [](PackImage& p) {
         // The blocks lie at 512 and 1024. The second links back to 512, and SetNext then points
         // the first to 1024, which closes the loop.
         p.fblHead = p.AddBlock(1, 0, {});
         const uint64_t second = p.AddBlock(2, p.fblHead, {});
         p.SetNext(p.fblHead, second);
       },
       BadBlockTag},
      {"free list into the header", [](PackImage& p) { p.fblHead = 16; }, BadBlockTag},
      {"free list outside the file", [](PackImage& p) { p.fblHead = p.AddBlock(1, 1ull << 40, {}); }, BadBlockTag},
      {"free block past the data area", [](PackImage& p) { p.fblHead = p.AddBlock(1, 0, {}); StoreU32(p.data.data() + 4, 2); },
       BadBlockTag},
      {"free block without tag", [](PackImage& p) { p.fblHead = p.AddBlock(1, 0, {}); p.data[0] = 'x'; }, BadBlockTag},
      {"FDT size not a multiple of 55",
       [](PackImage& p) { p.editFdt = [](std::vector<uint8_t>& f) { f.push_back(0); }; }, BadFdtEntrySize},
      {"entry size 0", [](PackImage& p) { p.editFdt = [](std::vector<uint8_t>& f) { StoreU16(f.data(), 0); }; },
       BadFdtEntrySize},
      {"entry size past the FDT",
       [](PackImage& p) { p.editFdt = [](std::vector<uint8_t>& f) { StoreU16(f.data(), 50); }; }, BadFdtEntrySize},
      {"entry size 507", [](PackImage& p) { p.editFdt = [](std::vector<uint8_t>& f) { StoreU16(f.data(), 507); }; },
       BadFdtEntrySize},
      {"entry CRC", [](PackImage& p) { p.editFdt = [](std::vector<uint8_t>& f) { f[2] ^= 1; }; }, FdtEntryCrc},
      {"entry index past the names", [](PackImage& p) { p.entries[0].index = 1; }, FdtNameMissing},
      {"two entries, one index",
       [](PackImage& p) {
         p.AddEntry("\\x", kEntryDirectory);
         // Both entries now name the root; "\x" is left without an entry, which alone is no error,
         // as deleted files leave such names.
         p.entries[1].index = 0;
       },
       DuplicateName},
      {"two entries, one path", [](PackImage& p) { p.AddEntry("\\X", kEntryDirectory); p.AddEntry("\\x", kEntryPlain); },
       DuplicateName},
      {"name of 512 bytes", [](PackImage& p) { p.names.push_back("\\" + std::string(511, 'n')); }, NameTooLong},
      {"name table past its end",
       [](PackImage& p) {
         p.names.push_back("\\abc");
         // The header and the file both lose one byte, so the sizes still agree. Only the last
         // name is wrong: its length says 4 and 3 bytes remain.
         p.editFile = [](std::vector<uint8_t>& f) { f.pop_back(); };
         p.editHeader = [](PackHeader& h) { h.nameTableSize -= 1; };
       },
       NameTooLong},
      {"parent missing", [](PackImage& p) { p.AddEntry("\\a\\b", kEntryPlain); }, NoParentDirectory},
      {"no root", [](PackImage& p) { p.entries.clear(); p.AddEntry("\\a", kEntryPlain); }, NoParentDirectory},
      {"parent is a file",
       [](PackImage& p) { p.AddEntry("\\a", kEntryPlain); p.AddEntry("\\a\\b", kEntryPlain); }, ParentIsFile},
      {"name with ..", [](PackImage& p) { p.AddEntry("\\..", kEntryDirectory); }, FdtNameMissing},
      {"name escaping", [](PackImage& p) { p.AddEntry("\\a", kEntryDirectory); p.AddEntry("\\a\\..\\..\\x", kEntryPlain); },
       FdtNameMissing},
      {"name with .", [](PackImage& p) { p.AddEntry("\\.", kEntryDirectory); }, FdtNameMissing},
      {"empty component", [](PackImage& p) { p.AddEntry("\\\\x", kEntryPlain); }, FdtNameMissing},
      {"trailing separator", [](PackImage& p) { p.AddEntry("\\x\\", kEntryPlain); }, FdtNameMissing},
      {"NUL byte", [](PackImage& p) { p.AddEntry(std::string("\\x\0y", 4), kEntryPlain); }, FdtNameMissing},
      {"forward slash", [](PackImage& p) { p.AddEntry("\\x/..", kEntryPlain); }, FdtNameMissing},
      {"relative name", [](PackImage& p) { p.AddEntry("x", kEntryPlain); }, FdtNameMissing},
      {"empty name", [](PackImage& p) { p.AddEntry("", kEntryPlain); }, FdtNameMissing},
      {"stored size beyond the data area",
       [](PackImage& p) { p.AddEntry("\\f", kEntryPlain, 513, p.AddBlock(1, 0, {})); }, BadFdtEntrySize},
      {"unit size 0", [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.unitSize = 0; }; }, BadMagic},
      {"unit size 16", [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.unitSize = 16; }; }, BadMagic},
      {"data start in the header", [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.dataStart = 100; }; },
       BadMagic},
      {"tables before the data area",
       [](PackImage& p) {
         // The data area is empty, so the FDT is at 512 and the data start moves to 1024, behind
         // it.
         p.editHeader = [](PackHeader& h) { h.dataStart = h.fdtOffset + 512; };
       },
       BadMagic},
      {"tables apart", [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableOffset += 1; }; }, BadMagic},
      {"name table larger than the file",
       [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableSize = 0x7FFFFFFF; }; }, ReadFailed},
      {"FDT larger than the file",
       [](PackImage& p) {
         p.editHeader = [](PackHeader& h) {
           // A multiple of 55, with the Name Table offset moved along, so the size and adjacency
           // checks have nothing to refuse and the file's real length decides.
           h.fdtSize = 55 * 1000000;
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
           h.nameTableSize = 0;
         };
       },
       ReadFailed},
  };
  for (const Case& c : cases) {
    // A fresh image per row keeps one case's edits out of the next.
    PackImage image;
    c.make(image);
    EXPECT_EQ(c.code, LoadCode(image)) << c.what;
  }
}

TEST_F(HostilePackTest, ChainThatLoopsIsReadInBoundedStepsAndNotReleased) {
  PackImage image;
  // 496 bytes fill the payload of one unit exactly, so each pass round the loop yields the whole
  // pattern.
  const std::vector<uint8_t> payload = Pattern(496, 5);
  const uint64_t block = image.AddBlock(1, 0, payload);
  image.SetNext(block, block);
  image.AddBlock(20, 0, {});  // room, so that the stored size fits in the data area
  image.AddEntry("\\loop", kEntryPlain, 5000, block);
  Write(image);
  VFileSysBase engine;
  // The load succeeds because it does not follow the chains of files; it is writable because
  // DeleteFile is tried below.
  ASSERT_TRUE(LoadWritable(engine));
  const uint32_t index = engine.FindEntry(u"\\loop")->index;
  std::vector<uint8_t> out(5000);
  uint32_t got = 0;
  // The walk follows the loop only as far as the stored size reaches.
  EXPECT_TRUE(engine.InternalReadFile(index, 0, out.data(), 5000, &got));
  EXPECT_EQ(5000u, got);
  // Looks at the fourth pass, bytes 1488 to 1983, to show that the repeated block is really copied
  // again.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 496 * 3));
  // Released, the block would enter the free list twice.
  EXPECT_FALSE(engine.DeleteFile(u"\\loop"));
  EXPECT_EQ(BadBlockTag, GetLastErrorCode());
  // A refused delete must change nothing: the entry stays and no block is queued for release.
  EXPECT_TRUE(engine.Exists(u"\\loop"));
  EXPECT_TRUE(engine.ReleasedBlocks().empty());
  EXPECT_TRUE(engine.Unload());
}

TEST_F(HostilePackTest, ChainsIntoTheHeaderOrOutsideTheFileAreRefused) {
  PackImage image;
  image.AddBlock(4, 0, {});
  image.AddEntry("\\header", kEntryPlain, 100, 16);
  const uint64_t outward = image.AddBlock(1, 1ull << 40, Pattern(496, 6));
  // 600 bytes need more than the 496 of the first block, which forces the read to follow the link
  // out of the file.
  image.AddEntry("\\outward", kEntryPlain, 600, outward);
  // The FDT starts where the data ends, here 512 + 5 * 512 = 3072. This line must follow the last
  // AddBlock, or the offset would fall inside the data area.
  image.AddEntry("\\tables", kEntryPlain, 100, kDataStart + image.data.size());  // the FDT itself
  Write(image);
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  struct Case {
    const char16_t* path;
    int32_t readCode;
    // Bytes delivered before the failure: a read that fails on its second block still reports the
    // 496 of the first.
    uint32_t readable;
  } cases[] = {{u"\\header", BadBlockTag, 0}, {u"\\outward", ReadFailed, 496}, {u"\\tables", BadBlockTag, 0}};
  for (const Case& c : cases) {
    FileEntry* e = engine.FindEntry(c.path);
    ASSERT_NE(nullptr, e);
    std::vector<uint8_t> out(e->storedSize);
    uint32_t got = 0;
    EXPECT_FALSE(engine.InternalReadFile(e->index, 0, out.data(), e->storedSize, &got));
    EXPECT_EQ(c.readCode, GetLastErrorCode());
    EXPECT_EQ(c.readable, got);
    EXPECT_FALSE(engine.DeleteFile(c.path));
    EXPECT_TRUE(engine.Exists(c.path));
  }
  // Covers all three refusals, including "\outward", whose first block is valid: a chain is
  // released whole or not at all.
  EXPECT_TRUE(engine.ReleasedBlocks().empty());
}

}  // namespace
}  // namespace kaz::packtest
