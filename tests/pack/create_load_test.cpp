// Creating packs, loading them (key check, versions, ZIP archives) and unloading them.
#include <cstring>

#include "filters/crc32.h"
#include "filters/md5.h"
#include "pack/byte_order.h"
#include "pack/default_key.h"
#include "pack_image.h"
#include "pack_test_util.h"
#include "platform/file.h"

namespace kaz::packtest {
namespace {

// Exercises a pack's life cycle by comparing bytes on disk with known header offsets and with what
// the engine reports. The usual path is CreatePackWithRoot, a writable load that adds or deletes
// entries, Unload, and then a second load or PackBytes to see what was written. The tests share
// the fixture's pack_, dir_ and mgr_. HeaderOf decodes raw bytes, and StoredZip wraps a finished
// pack so that loading through an archive path can be tried. A file shorter than a header yields a
// default PackHeader, so the size has to be checked separately.
PackHeader HeaderOf(const std::vector<uint8_t>& bytes) {
  PackHeader h;
  if (bytes.size() >= kPackHeaderSize) DecodePackHeader(bytes.data(), &h);
  return h;
}

TEST_F(PackTest, NewPackIsOnlyItsHeader) {
  VFileSysBase engine;
  ASSERT_TRUE(engine.Create(pack_, MakeParams(4096, 4096, 2)));
  const std::vector<uint8_t> bytes = PackBytes();
  // Fatal on purpose: the checks below index up to byte 155 and would read past a shorter file.
  ASSERT_EQ(156u, bytes.size());
  const PackHeader h = HeaderOf(bytes);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "kaz ", 4));
  EXPECT_EQ(2u, h.version);
  EXPECT_EQ(4096u, h.unitSize);
  // With no data and no tables, all three offsets name the same place, 4096, although the file
  // itself ends at 156.
  EXPECT_EQ(4096u, h.dataStart);
  EXPECT_EQ(4096u, h.fdtOffset);
  EXPECT_EQ(4096u, h.nameTableOffset);
  EXPECT_EQ(0u, h.fdtSize);
  EXPECT_EQ(0u, h.nameTableSize);
  EXPECT_EQ(0u, h.fblHead);
  EXPECT_EQ(2, h.packType);
  EXPECT_EQ(0, h.dirty);
  uint8_t digest[16];
  ComputeMd5(kKey.data(), kKey.size(), digest);
  EXPECT_EQ(0, std::memcmp(digest, h.keyDigest, 16));
  // Byte 89 is the last header byte with a meaning here; the 66 bytes after it must be written as
  // zeros. The streamed index names the byte that differs.
  for (int i = 90; i < 156; ++i) EXPECT_EQ(0, bytes[i]) << i;
}

TEST_F(PackTest, PackWithRootIsDataStartPlus58Bytes) {
  CreatePackWithRoot();
  // 55 is the root's one FDT record, and 3 is its Name Table record: a two-byte length and the
  // single byte of "\". That gives 4154 bytes.
  EXPECT_EQ(4096u + 55 + 3, PackBytes().size());
  EXPECT_FALSE(platform::NativePathExists(BackupPath()));
  VFileSysBase engine;
  uint32_t count = 0;
  ASSERT_TRUE(LoadReadOnly(engine, &count));
  EXPECT_EQ(1u, count);
  FileEntry* root = engine.FindEntry(u"\\");
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(kEntryDirectory, root->flags);
  EXPECT_EQ(0u, root->index);
}

TEST_F(PackTest, TwoPacksWithTheSameParametersDifferOnlyInTheirUuid) {
  VFileSysBase engine;
  const std::u16string other = dir_ / u"other.kaz";
  ASSERT_TRUE(engine.Create(pack_, MakeParams()));
  ASSERT_TRUE(engine.Create(other, MakeParams()));
  std::vector<uint8_t> a = PackBytes();
  std::vector<uint8_t> b = support::ReadWholeFile(other);
  ASSERT_EQ(a.size(), b.size());
  // The UUID fills bytes 73 to 88. It must differ first; then it is blanked in both copies so that
  // one comparison covers the rest of the file.
  EXPECT_NE(0, std::memcmp(a.data() + 73, b.data() + 73, 16));
  std::memset(a.data() + 73, 0, 16);
  std::memset(b.data() + 73, 0, 16);
  EXPECT_EQ(a, b);
}

TEST_F(PackTest, CreateChecksItsParameters) {
  struct Case {
    const char* what;
    PackCreateParams params;
    std::u16string path;
    int32_t code;
  };
  // Only the length changes while the key text stays, so the refusal can come from the length
  // alone.
  PackCreateParams zeroKey = MakeParams();
  zeroKey.keyLength = 0;
  PackCreateParams longKey = MakeParams();
  longKey.keyLength = 33;
  // The rows run in order in one directory and depend on it: "exists" needs the c.kaz that "unit
  // 1024" created, and the checks after the loop reuse e.kaz and new\dir\a.kaz.
  const Case cases[] = {
      {"unit 1000", MakeParams(1000), dir_ / u"a.kaz", InvalidArgument},
      {"unit 0", MakeParams(0), dir_ / u"b.kaz", InvalidArgument},
      {"unit 1024", MakeParams(1024), dir_ / u"c.kaz", Success},
      {"data start 155", MakeParams(4096, 155), dir_ / u"d.kaz", InvalidArgument},
      {"data start 156", MakeParams(4096, 156), dir_ / u"e.kaz", Success},
      {"pack type 3", MakeParams(4096, 4096, 3), dir_ / u"f.kaz", InvalidArgument},
      {"key length 0", zeroKey, dir_ / u"g.kaz", InvalidArgument},
      {"key length 33", longKey, dir_ / u"h.kaz", InvalidArgument},
      {"relative path", MakeParams(), u"rel\\x.kaz", InvalidArgument},
      {"empty path", MakeParams(), u"", InvalidArgument},
      {"inside a zip", MakeParams(), dir_ / u"x.zip:p.kaz", InvalidArgument},
      {"exists", MakeParams(), dir_ / u"c.kaz", AlreadyExists},
      {"missing parents", MakeParams(), dir_ / u"new\\dir\\a.kaz", Success},
  };
  for (const Case& c : cases) {
    // Clears the code left by the previous row; otherwise a successful Create could be compared
    // with an old failure.
    SetLastErrorCode(Success);
    VFileSysBase engine;
    EXPECT_EQ(c.code == Success, engine.Create(c.path, c.params)) << c.what;
    EXPECT_EQ(c.code, GetLastErrorCode()) << c.what;
  }
  // The missing directories were made on the way, and the file in them is a bare header like that
  // of any new pack.
  EXPECT_EQ(156u, support::ReadWholeFile(dir_ / u"new\\dir\\a.kaz").size());
  // A data start of 156 puts the first block right after the header.
  VFileSysBase engine;
  const std::u16string tight = dir_ / u"e.kaz";
  ASSERT_TRUE(engine.Load(&mgr_, tight, Key(), KeyLength(), false, nullptr));
  // Create writes no entries, so the root has to be made before a file can be placed under it.
  ASSERT_TRUE(engine.CreateFile(u"\\", true, 0, 0));
  AddFile(engine, u"\\f", Pattern(10, 3));
  // firstBlock is an offset from the start of the file, not from the data start, so the first
  // block is at 156 and not at 0.
  EXPECT_EQ(156u, engine.FindEntry(u"\\f")->firstBlock);
  ASSERT_TRUE(engine.Unload());
}

TEST_F(PackTest, WrongKeyFailsBeforeAnyTableIsRead) {
  CreatePackWithRoot();
  // Garbage tables: a key check that came after reading them would fail with another code.
  std::vector<uint8_t> bytes = PackBytes();
  std::memset(bytes.data() + 4096, 0xFF, bytes.size() - 4096);
  ASSERT_TRUE(support::WriteWholeFile(pack_, bytes));
  const std::string otherKey = "another-key";
  // The manager and the key argument agree with each other here, so the refusal comes from
  // comparing them with the digest stored in the pack.
  RWFilterMgr other;
  ASSERT_TRUE(other.Init(reinterpret_cast<const uint8_t*>(otherKey.data()), 11));
  VFileSysBase engine;
  EXPECT_FALSE(engine.Load(&other, pack_, reinterpret_cast<const uint8_t*>(otherKey.data()), 11, true, nullptr));
  EXPECT_EQ(WrongKey, GetLastErrorCode());
  EXPECT_FALSE(engine.IsLoaded());
  // The same text with a trailing zero byte is another key.
  const uint8_t padded[] = {'p', 'a', 'c', 'k', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y', 0};
  EXPECT_FALSE(engine.Load(&mgr_, pack_, padded, sizeof(padded), true, nullptr));
  EXPECT_EQ(WrongKey, GetLastErrorCode());
}

TEST_F(PackTest, HeadersThatAreNoVersion2PackAreRefused) {
  CreatePackWithRoot();
  const std::vector<uint8_t> good = PackBytes();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    int32_t code;
  } cases[] = {
      {"version 1", 4, 1, WrongVersion},
      {"version 0", 4, 0, WrongVersion},
      {"magic", 0, 'K', BadMagic},
  };
  for (const Case& c : cases) {
    // Starts again from the good bytes so that exactly one byte is wrong in each row.
    std::vector<uint8_t> bytes = good;
    bytes[c.offset] = c.value;
    ASSERT_TRUE(support::WriteWholeFile(pack_, bytes));
    VFileSysBase engine;
    EXPECT_FALSE(LoadReadOnly(engine)) << c.what;
    EXPECT_EQ(c.code, GetLastErrorCode()) << c.what;
    PackInfo info;
    // The summary call must refuse the same headers with the same codes as a full load.
    EXPECT_FALSE(engine.ReadPackInfo(pack_, &info)) << c.what;
    EXPECT_EQ(c.code, GetLastErrorCode()) << c.what;
  }
  // Shorter than a header.
  ASSERT_TRUE(support::WriteWholeFile(pack_, std::vector<uint8_t>(good.begin(), good.begin() + 100)));
  VFileSysBase engine;
  EXPECT_FALSE(LoadReadOnly(engine));
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  EXPECT_FALSE(engine.Load(&mgr_, dir_ / u"missing.kaz", Key(), KeyLength(), true, nullptr));
  EXPECT_EQ(OpenFailed, GetLastErrorCode());
}

TEST_F(PackTest, UnloadWithoutChangesLeavesThePackAsItWasAndRemovesTheBackup) {
  CreatePackWithRoot();
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\a", Pattern(9000, 1));
    ASSERT_TRUE(engine.CreateFile(u"\\d", true, 0, 0));
    AddFile(engine, u"\\d\\b", Pattern(100, 2));
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    // The pack needs a non-empty free list, or the backup would have no free block record to
    // check.
    ASSERT_TRUE(engine.DeleteFile(u"\\a"));  // leaves a free block
    ASSERT_TRUE(engine.Unload());
  }
  // Taken after the earlier sessions have ended; the load and unload below must reproduce these
  // bytes exactly.
  const std::vector<uint8_t> before = PackBytes();
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  EXPECT_TRUE(platform::NativePathExists(BackupPath()));
  // The backup: header (complete mark 0), FDT and Name Table as read, one record per free block.
  const std::vector<uint8_t> backup = support::ReadWholeFile(BackupPath());
  const PackHeader h = HeaderOf(before);
  // The 12 bytes are a single free block record: an 8-byte offset and a 4-byte unit count. The
  // size is asserted first because the checks below index from both ends.
  ASSERT_EQ(156u + h.fdtSize + h.nameTableSize + 12u, backup.size());
  EXPECT_EQ(0, backup[89]);
  // Stops at 89 bytes because the mark at offset 89 has its own check above.
  EXPECT_EQ(0, std::memcmp(backup.data(), before.data(), 89));
  // One comparison covers both tables because the Name Table directly follows the FDT in the pack.
  EXPECT_EQ(0, std::memcmp(backup.data() + 156, before.data() + h.fdtOffset, h.fdtSize + h.nameTableSize));
  EXPECT_EQ(h.fblHead, LoadU64(backup.data() + backup.size() - 12));
  // The deleted file had 9000 bytes; with its 16-byte block header that is 9016, which takes 3
  // units of 4096.
  EXPECT_EQ(3u, LoadU32(backup.data() + backup.size() - 4));
  ASSERT_TRUE(engine.Unload());
  EXPECT_EQ(before, PackBytes());
  EXPECT_FALSE(platform::NativePathExists(BackupPath()));
}

TEST_F(PackTest, FileCountIncludesDeletedNamesAndIndicesAreNeverReused) {
  CreatePackWithRoot();
  VFileSysBase engine;
  ASSERT_TRUE(LoadWritable(engine));
  AddFile(engine, u"\\a", Pattern(10, 1));
  AddFile(engine, u"\\b", Pattern(10, 2));
  ASSERT_TRUE(engine.DeleteFile(u"\\a"));
  ASSERT_TRUE(engine.CreateFile(u"\\c", false, 0, 0));
  // The root is 0, "\a" was 1 and "\b" is 2, so the new file gets 3 although 1 has become free.
  EXPECT_EQ(3u, engine.FindEntry(u"\\c")->index);
  EXPECT_EQ(nullptr, engine.GetEntry(1));
  EXPECT_EQ(NotFound, GetLastErrorCode());
  ASSERT_TRUE(engine.Unload());
  uint32_t count = 0;
  ASSERT_TRUE(LoadReadOnly(engine, &count));
  // Four names are counted: the root, "\a", "\b" and "\c". The deleted name keeps its slot, which
  // is what holds the later indices in place after a reload.
  EXPECT_EQ(4u, count);
  EXPECT_EQ(nullptr, engine.GetEntry(1));
  // Index 4 is one past the last name, whereas index 1 is a name without an entry; both give null.
  EXPECT_EQ(nullptr, engine.GetEntry(4));
  ASSERT_NE(nullptr, engine.GetEntry(2));
  EXPECT_EQ(u"\\b", engine.PathOf(*engine.GetEntry(2)));
  EXPECT_EQ(Pattern(10, 2), ReadStored(engine, u"\\B"));  // ASCII case is ignored
  EXPECT_TRUE(engine.Exists(u"\\C"));
  EXPECT_FALSE(engine.Exists(u"\\a"));
}

TEST_F(PackTest, ReadPackInfoSummarisesWithoutLoading) {
  CreatePackWithRoot(1024, 2048);
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\a", Pattern(3000, 1));  // 3 units of 1024
    AddFile(engine, u"\\b", Pattern(100, 2));
    ASSERT_TRUE(engine.DeleteFile(u"\\a"));
    ASSERT_TRUE(engine.Unload());
  }
  VFileSysBase engine;
  PackInfo info;
  // Fills the struct with a non-zero pattern so that a field ReadPackInfo leaves unwritten fails
  // the zero checks below.
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_TRUE(engine.ReadPackInfo(pack_, &info));
  EXPECT_EQ(2, info.version);
  EXPECT_EQ(0, info.reserved12);
  EXPECT_EQ(0, info.packType);
  EXPECT_EQ(1, info.customKey);
  EXPECT_EQ(1024u, info.unitSize);
  EXPECT_EQ(2048u, info.dataStartLow);
  EXPECT_EQ(0u, info.dataStartHigh);
  // 3000 bytes plus the 16-byte header round up to 3 units, 3072 bytes. Free space is counted as
  // payload, without the header: 3056.
  EXPECT_EQ(3u * 1024 - 16, info.freeBytes);
  EXPECT_EQ(0, std::memcmp(info.uuid, PackBytes().data() + 73, 16));
  EXPECT_EQ(0, info.zero6[0] | info.zero6[1] | info.zero12[0] | info.zero44[3]);
  EXPECT_FALSE(engine.IsLoaded());

  // A pack made with the default key has no key of its own.
  const std::u16string plain = dir_ / u"plain.kaz";
  PackCreateParams params = MakeParams();
  std::memcpy(params.keyText, DefaultKeyText(), DefaultKeyLength());
  params.keyLength = DefaultKeyLength();
  ASSERT_TRUE(engine.Create(plain, params));
  // The same info is reused, so customKey and freeBytes must be overwritten with 0 and not keep 1
  // and 3056 from the first pack.
  ASSERT_TRUE(engine.ReadPackInfo(plain, &info));
  EXPECT_EQ(0, info.customKey);
  EXPECT_EQ(0u, info.freeBytes);
}

TEST_F(PackTest, PackInsideZipArchiveLoadsReadOnlyOnly) {
  CreatePackWithRoot();
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\inside.txt", Pattern(5000, 9));
    ASSERT_TRUE(engine.Unload());
  }
  ASSERT_TRUE(support::WriteWholeFile(dir_ / u"packs.zip", StoredZip("data/p.kaz", PackBytes())));
  // The colon parts the archive's path from the entry name, which keeps its forward slash and must
  // match the name given to StoredZip.
  const std::u16string member = dir_ / u"packs.zip:data/p.kaz";
  VFileSysBase engine;
  EXPECT_FALSE(engine.Load(&mgr_, member, Key(), KeyLength(), false, nullptr));
  EXPECT_EQ(ZipWriteMode, GetLastErrorCode());
  ASSERT_TRUE(engine.Load(&mgr_, member, Key(), KeyLength(), true, nullptr)) << GetLastErrorCode();
  EXPECT_EQ(Pattern(5000, 9), ReadStored(engine, u"\\inside.txt"));
  EXPECT_TRUE(engine.Unload());

  // A marked pack inside an archive cannot be repaired.
  std::vector<uint8_t> marked = PackBytes();
  // Byte 89 is the header's dirty mark. The unmarked pack just loaded from an archive, so the mark
  // alone causes the refusal, even for a read-only load.
  marked[89] = 1;
  ASSERT_TRUE(support::WriteWholeFile(dir_ / u"marked.zip", StoredZip("p.kaz", marked)));
  EXPECT_FALSE(engine.Load(&mgr_, dir_ / u"marked.zip:p.kaz", Key(), KeyLength(), true, nullptr));
  EXPECT_EQ(RepairFailed, GetLastErrorCode());
}

}  // namespace
}  // namespace kaz::packtest
