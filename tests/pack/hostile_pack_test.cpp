// Hostile packs, built byte by byte: each is refused with a code, or read safely, in bounded
// time and without reading outside a buffer.
#include <cstring>
#include <functional>

#include "filters/md5.h"
#include "pack/byte_order.h"
#include "pack_image.h"

namespace kaz::packtest {
namespace {

// Fixture for packs that are refused as a whole. Unlike the layout tests, its LoadCode writes the
// image itself, so a case needs only one call.
class HostilePackTest : public PackTest {
 protected:
  void Write(const PackImage& image) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, image.Build(mgr_.GetFilter(kFilterAes))));
  }
  int32_t LoadCode(const PackImage& image, bool readOnly = true) {
    Write(image);
    VFileSysBase engine;
    SetLastErrorCode(Success);
    const bool ok = engine.Load(&mgr_, pack_, Key(), KeyLength(), readOnly, nullptr);
    // The engine's state must agree with the result: a refused load may not leave it half loaded.
    EXPECT_EQ(ok, engine.IsLoaded());
    // The code was cleared before the load, so a refusal that sets none comes back as Success and
    // fails the case that expected a code.
    return ok ? Success : GetLastErrorCode();
  }
};

// The control for the tests below: an image nobody has tampered with loads for writing and for
// reading, so their refusals come from the change each case makes and not from the builder.
TEST_F(HostilePackTest, WellFormedImageLoads) {
  PackImage image;
  const uint64_t block = image.AddBlock(1, 0, Pattern(100, 1));
  image.AddEntry("\\f", kEntryPlain, 100, block);
  EXPECT_EQ(Success, LoadCode(image, false));
  VFileSysBase engine;
  ASSERT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(Pattern(100, 1), ReadStored(engine, u"\\f"));
}

// Tables need not come in path order: the tree and the lookups are the same either way, for
// reading (the hash index) and for writing (the path map).
TEST_F(HostilePackTest, TablesOutOfPathOrderLoadTheSameTree) {
  PackImage image;
  image.AddEntry("\\b", kEntryDirectory);
  // \b\d is stored before its sibling \b\c, and \b before \a, so neither level is in path order.
  // The parents still come before their children.
  image.AddEntry("\\b\\d", kEntryPlain, 100, image.AddBlock(1, 0, Pattern(100, 2)));
  image.AddEntry("\\a", kEntryPlain, 100, image.AddBlock(1, 0, Pattern(100, 1)));
  image.AddEntry("\\b\\c", kEntryDirectory);
  Write(image);
  for (const bool readOnly : {true, false}) {
    VFileSysBase engine;
    ASSERT_TRUE(engine.Load(&mgr_, pack_, Key(), KeyLength(), readOnly, nullptr)) << readOnly;
    std::vector<std::u16string> children;
    // The children of the root and then those of \b go into one vector, so a single comparison
    // covers the order on both levels. The siblings must come out sorted, not in table order.
    for (const FileEntry* e = engine.FindEntry(u"\\")->firstChild; e != nullptr; e = e->nextSibling) {
      children.push_back(engine.PathOf(*e));
    }
    // Looked up in the other case on purpose: names are stored as \b and must be found as \B too.
    for (const FileEntry* e = engine.FindEntry(u"\\B")->firstChild; e != nullptr; e = e->nextSibling) {
      children.push_back(engine.PathOf(*e));
    }
    EXPECT_EQ((std::vector<std::u16string>{u"\\a", u"\\b", u"\\b\\c", u"\\b\\d"}), children) << readOnly;
    EXPECT_EQ(Pattern(100, 1), ReadStored(engine, u"\\A")) << readOnly;
    EXPECT_EQ(Pattern(100, 2), ReadStored(engine, u"\\b\\D")) << readOnly;
    EXPECT_TRUE(engine.Exists(u"\\B\\c")) << readOnly;
    // \c exists only below \b. A lookup that matched the last component alone would find it here.
    EXPECT_FALSE(engine.Exists(u"\\c")) << readOnly;
    // Both \b\c and \b\d exist, but nothing lies below \b\c, so the walk must end without an
    // entry.
    EXPECT_EQ(nullptr, engine.FindEntry(u"\\b\\c\\d")) << readOnly;
  }
}

TEST_F(HostilePackTest, DamagedTablesAndHeadersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(PackImage&)> make;
    int32_t code;
  };
  // Each case starts from an image that holds the root directory alone, as entry 0. Where a change
  // would trip a second check as well, the case also adjusts the related fields, so that the
  // expected code belongs to the fault it names.
  const Case cases[] = {
      {"free list loops", [](PackImage& p) { p.fblHead = p.AddBlock(1, 0, {}); p.SetNext(p.fblHead, p.fblHead); },
       BadBlockTag},
      {"free list loops over two blocks",
       [](PackImage& p) {
         // The first block is made without a link, as the second one's offset is not known yet.
         // The second links back to it, and SetNext closes the circle from 512 to 1024 and back.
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
         // Index 0 already belongs to the root, so two entries claim one name.
         p.entries[1].index = 0;
       },
       DuplicateName},
      {"two entries, one path", [](PackImage& p) { p.AddEntry("\\X", kEntryDirectory); p.AddEntry("\\x", kEntryPlain); },
       DuplicateName},
      {"two entries, one path, out of path order",
       [](PackImage& p) {
         // \x and \X are one path, as case does not count, and \y stands between them. Comparing
         // each entry only with its neighbour in the table would miss the pair.
         p.AddEntry("\\x", kEntryPlain);
         p.AddEntry("\\y", kEntryPlain);
         p.AddEntry("\\X", kEntryPlain);
       },
       DuplicateName},
      {"name of 512 bytes", [](PackImage& p) { p.names.push_back("\\" + std::string(511, 'n')); }, NameTooLong},
      {"name table past its end",
       [](PackImage& p) {
         // The file loses its last byte and the header's size goes down by one with it, so the
         // table fits the file exactly. What is wrong is the last record, whose length reaches one
         // byte past the table's end.
         p.names.push_back("\\abc");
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
         // Puts the start of the data area 512 bytes behind the start of the FDT, so the tables
         // would come before the data they describe.
         p.editHeader = [](PackHeader& h) { h.dataStart = h.fdtOffset + 512; };
       },
       BadMagic},
      {"tables apart", [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableOffset += 1; }; }, BadMagic},
      {"name table larger than the file",
       [](PackImage& p) { p.editHeader = [](PackHeader& h) { h.nameTableSize = 0x7FFFFFFF; }; }, ReadFailed},
      {"FDT larger than the file",
       [](PackImage& p) {
         // A multiple of 55 with the Name Table right behind it, so size and position agree with
         // each other and only the end of the file contradicts them.
         p.editHeader = [](PackHeader& h) {
           h.fdtSize = 55 * 1000000;
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
           h.nameTableSize = 0;
         };
       },
       ReadFailed},
  };
  for (const Case& c : cases) {
    PackImage image;
    c.make(image);
    // Loaded read-only by default. These faults stop a reader too, unlike a chain that overlaps or
    // leaves the data area, which stops only a writable load.
    EXPECT_EQ(c.code, LoadCode(image)) << c.what;
  }
}

TEST_F(HostilePackTest, ChainsIntoTheHeaderOrOutsideTheFileAreRefused) {
  PackImage image;
  // Four units of room at 512, so that none of the stored sizes below exceeds the data area and
  // the pack gets past that check.
  image.AddBlock(4, 0, {});
  image.AddEntry("\\header", kEntryPlain, 100, 16);
  // The block holds 496 of the 600 bytes; the remaining 104 would have to come from offset 2^40,
  // far outside the file.
  const uint64_t outward = image.AddBlock(1, 1ull << 40, Pattern(496, 6));
  image.AddEntry("\\outward", kEntryPlain, 600, outward);
  // The tables follow the data directly, so this is their first byte. It holds only while no
  // further block is added after this line.
  image.AddEntry("\\tables", kEntryPlain, 100, kImageDataStart + image.data.size());  // the FDT itself
  Write(image);
  // A session could release these blocks or cut them off: the pack is not opened for writing.
  const std::vector<uint8_t> before = PackBytes();
  EXPECT_EQ(BadBlockTag, LoadCode(image, false));
  // LoadCode writes the image again before it loads, so this rests on two builds of one image
  // being equal, and then shows that the refused load changed nothing.
  EXPECT_EQ(before, PackBytes());
  VFileSysBase engine;
  ASSERT_TRUE(LoadReadOnly(engine));
  struct Case {
    const char16_t* path;
    // How many bytes come before the break: none where the first block is already bad, and one
    // full payload for \outward.
    uint32_t readable;
  } cases[] = {{u"\\header", 0}, {u"\\outward", 496}, {u"\\tables", 0}};
  for (const Case& c : cases) {
    FileEntry* e = engine.FindEntry(c.path);
    ASSERT_NE(nullptr, e);
    std::vector<uint8_t> out(e->storedSize);
    uint32_t got = 0;
    // Asks for the whole file, so the read has to run into the bad block. It fails, yet got must
    // tell exactly how much was served until then.
    EXPECT_FALSE(engine.InternalReadFile(e->index, 0, out.data(), e->storedSize, &got));
    EXPECT_EQ(BadBlockTag, GetLastErrorCode());
    EXPECT_EQ(c.readable, got);
  }
}

}  // namespace
}  // namespace kaz::packtest
