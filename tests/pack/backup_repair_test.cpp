// Repair of a marked pack from a backup that may be damaged, hostile or another pack's: a backup
// is used only when it was made of this pack, its sizes fit in the backup file, its offsets in
// the pack and its data area, and its chains pass the layout check of a writable load; any other
// leaves the pack byte for byte as it was, and Load fails with code 27.
#include <functional>

#include "pack/byte_order.h"
#include "pack/fdt_codec.h"
#include "pack_test_util.h"
#include "platform/file.h"

namespace kaz::packtest {
namespace {

constexpr uint32_t kUnit = 512;

uint64_t NativeSize(const std::u16string& path) {
  platform::NativeStatus status;
  return platform::GetNativeStatus(path, &status) ? status.size : 0;
}

// Where things lie in the backup of the fixture's pack.
struct Layout {
  size_t packSize = 0;
  PackHeader header;        // the backup's header
  size_t names = 0;         // offset of its Name Table
  size_t freeRecords = 0;   // offset of its first free-block record
  uint64_t firstOfA = 0;    // the first block of the live file \a
  IRWFilter* aes = nullptr; // the pack's AES filter, for editing the backup's FDT
};

// Rewrites the backup's FDT records, letting `edit` change the fields of each file (not
// directories), by path.
void EditFiles(std::vector<uint8_t>& backup, const Layout& t,
               const std::function<void(const std::string& path, EntryFields&)>& edit) {
  std::vector<std::string> names;
  for (size_t at = t.names; at < t.freeRecords;) {
    const uint16_t n = LoadU16(backup.data() + at);
    names.emplace_back(reinterpret_cast<const char*>(backup.data() + at + 2), n);
    at += 2u + n;
  }
  FdtCodec codec(t.aes);
  for (size_t at = kPackHeaderSize; at < t.names; at += kFdtRecordSize) {
    EntryFields f;
    size_t next = 0;
    ASSERT_EQ(FdtDecodeResult::kOk, codec.Decode(backup.data() + kPackHeaderSize, t.header.fdtSize,
                                                 at - kPackHeaderSize, &f, &next));
    if (f.flags != kEntryDirectory) edit(names.at(f.index), f);
    ASSERT_TRUE(codec.Encode(f, backup.data() + at));
  }
}

// A clean pack of unit 512 with two files and one free block; the complete backup that a
// writable Load of it writes; and the pack as a session leaves it that wrote a file (through the
// free block into new space) and its tables, and died before clearing the mark.
class BackupRepairTest : public PackTest {
 public:
  void SetUp() override {
    PackTest::SetUp();
    CreatePackWithRoot(kUnit, kUnit);
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\a", Pattern(3000, 1));
    AddFile(engine, u"\\b", Pattern(1000, 2));
    AddFile(engine, u"\\c", Pattern(700, 3));
    ASSERT_TRUE(engine.Unload());
    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_TRUE(engine.DeleteFile(u"\\b"));
    ASSERT_TRUE(engine.Unload());
    clean_ = PackBytes();

    ASSERT_TRUE(LoadWritable(engine));
    ASSERT_EQ(1u, engine.FreeBlocks().size());
    layout_.firstOfA = engine.FindEntry(u"\\a")->firstBlock;
    backup_ = support::ReadWholeFile(BackupPath());
    AddFile(engine, u"\\d", Pattern(2500, 4));
    sessionFdtOffset_ = engine.Header().fdtOffset;
    ASSERT_TRUE(engine.Unload());
    marked_ = PackBytes();
    marked_[kDirtyByteOffset] = 1;

    PackHeader& h = layout_.header;
    DecodePackHeader(backup_.data(), &h);
    ASSERT_LT(h.fdtOffset, sessionFdtOffset_);
    layout_.packSize = marked_.size();
    layout_.names = kPackHeaderSize + h.fdtSize;
    layout_.freeRecords = layout_.names + h.nameTableSize;
    layout_.aes = mgr_.GetFilter(kFilterAes);
    ASSERT_EQ(layout_.freeRecords + kBackupFreeRecordSize, backup_.size());
  }

  std::vector<uint8_t> clean_;
  std::vector<uint8_t> backup_;
  std::vector<uint8_t> marked_;
  uint64_t sessionFdtOffset_ = 0;
  Layout layout_;
};

void EditHeader(std::vector<uint8_t>& backup, const std::function<void(PackHeader&)>& edit) {
  PackHeader h;
  DecodePackHeader(backup.data(), &h);
  edit(h);
  EncodePackHeader(h, backup.data());
}

TEST_F(BackupRepairTest, BackupThatDoesNotFitThePackIsRefusedAndThePackLeftAsItWas) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const Layout&)> edit;
  };
  const Case cases[] = {
      {"tables 64 GiB into the file",
       [](std::vector<uint8_t>& b, const Layout&) {
         EditHeader(b, [](PackHeader& h) {
           h.fdtOffset = 1ull << 36;
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
         });
       }},
      {"tables one unit past the end of the pack",
       [](std::vector<uint8_t>& b, const Layout& t) {
         const uint64_t end = t.packSize;
         EditHeader(b, [end](PackHeader& h) {
           h.fdtOffset = end + kUnit;
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
         });
       }},
      {"FDT size near 4 GiB",
       [](std::vector<uint8_t>& b, const Layout&) {
         EditHeader(b, [](PackHeader& h) {
           h.fdtSize = 55u * (UINT32_MAX / 55);
           h.nameTableOffset = h.fdtOffset + h.fdtSize;
         });
       }},
      {"Name Table size near 4 GiB",
       [](std::vector<uint8_t>& b, const Layout&) {
         EditHeader(b, [](PackHeader& h) { h.nameTableSize = UINT32_MAX - 7; });
       }},
      {"FDT one record longer than the backup holds",
       [](std::vector<uint8_t>& b, const Layout&) {
         EditHeader(b, [](PackHeader& h) {
           h.fdtSize += 55;
           h.nameTableOffset += 55;
         });
       }},
      {"FDT size not whole records",
       [](std::vector<uint8_t>& b, const Layout&) {
         EditHeader(b, [](PackHeader& h) {
           h.fdtSize -= 1;
           h.nameTableOffset -= 1;
           h.nameTableSize += 1;
         });
       }},
      {"Name Table record longer than 511 bytes",
       [](std::vector<uint8_t>& b, const Layout& t) { StoreU16(b.data() + t.names, 600); }},
      {"free block in the tables",
       [](std::vector<uint8_t>& b, const Layout& t) {
         const uint64_t tables = t.header.fdtOffset;
         StoreU64(b.data() + t.freeRecords, tables);
         EditHeader(b, [tables](PackHeader& h) { h.fblHead = tables; });
       }},
      {"free block reaching into the tables",
       [](std::vector<uint8_t>& b, const Layout& t) {
         const uint32_t units = static_cast<uint32_t>((t.header.fdtOffset - t.header.fblHead) / kUnit) + 1;
         StoreU32(b.data() + t.freeRecords + 8, units);
       }},
      {"free block in the header",
       [](std::vector<uint8_t>& b, const Layout& t) {
         StoreU64(b.data() + t.freeRecords, 64);
         EditHeader(b, [](PackHeader& h) { h.fblHead = 64; });
       }},
      {"free block of no units",
       [](std::vector<uint8_t>& b, const Layout& t) { StoreU32(b.data() + t.freeRecords + 8, 0); }},
      {"free block listed twice",
       [](std::vector<uint8_t>& b, const Layout& t) {
         const std::vector<uint8_t> record(b.begin() + t.freeRecords, b.end());
         b.insert(b.end(), record.begin(), record.end());
       }},
      {"free blocks that overlap",
       [](std::vector<uint8_t>& b, const Layout& t) {
         const FreeBlock block = DecodeBackupFreeRecord(b.data() + t.freeRecords);
         uint8_t extra[kBackupFreeRecordSize];
         EncodeBackupFreeRecord(FreeBlock{block.offset - kUnit, 2}, extra);
         b.insert(b.end(), extra, extra + kBackupFreeRecordSize);
       }},
      {"free list head on a live file, no free blocks",
       [](std::vector<uint8_t>& b, const Layout& t) {
         b.resize(t.freeRecords);
         const uint64_t live = t.firstOfA;
         EditHeader(b, [live](PackHeader& h) { h.fblHead = live; });
       }},
      // The pack's own FDT would be replaced by one no load accepts, and the mark cleared: the
      // pack could then never be loaded nor repaired again.
      {"FDT record whose check sum does not match",
       [](std::vector<uint8_t>& b, const Layout&) { b[kPackHeaderSize + 3] ^= 0x5a; }},
      {"free list head apart from the first free block",
       [](std::vector<uint8_t>& b, const Layout& t) {
         const uint64_t live = t.firstOfA;
         EditHeader(b, [live](PackHeader& h) { h.fblHead = live; });
       }},
      // Chains a writable load refuses: installed, they would leave a pack whose files read
      // each other's bytes and that no writable load accepts.
      {"every file's chain starts at one block",
       [](std::vector<uint8_t>& b, const Layout& t) {
         EditFiles(b, t, [&t](const std::string&, EntryFields& f) { f.firstBlock = t.firstOfA; });
       }},
      {"a chain starts inside another file's block",
       [](std::vector<uint8_t>& b, const Layout& t) {
         EditFiles(b, t, [&t](const std::string& path, EntryFields& f) {
           if (path == "\\c") f.firstBlock = t.firstOfA + kUnit;
         });
       }},
      {"a chain starts in the tables",
       [](std::vector<uint8_t>& b, const Layout& t) {
         EditFiles(b, t, [&t](const std::string& path, EntryFields& f) {
           if (path == "\\c") f.firstBlock = t.header.fdtOffset;
         });
       }},
      {"the backup of a pack of another identity",
       [](std::vector<uint8_t>& b, const Layout&) { EditHeader(b, [](PackHeader& h) { h.uuid[5] ^= 1; }); }},
      {"the backup of a pack of another unit size",
       [](std::vector<uint8_t>& b, const Layout&) { EditHeader(b, [](PackHeader& h) { h.unitSize = 1024; }); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> backup = backup_;
    c.edit(backup, layout_);
    ASSERT_TRUE(support::WriteWholeFile(pack_, marked_)) << c.what;
    ASSERT_TRUE(support::WriteWholeFile(BackupPath(), backup)) << c.what;
    for (const bool readOnly : {true, false}) {
      VFileSysBase engine;
      SetLastErrorCode(Success);
      EXPECT_FALSE(engine.Load(&mgr_, pack_, Key(), KeyLength(), readOnly, nullptr)) << c.what;
      EXPECT_EQ(RepairFailed, GetLastErrorCode()) << c.what;
      // Checked by size first: a pack grown to many GiB is not read back whole.
      const uint64_t size = NativeSize(pack_);
      EXPECT_EQ(marked_.size(), size) << c.what;
      EXPECT_TRUE(size == marked_.size() && marked_ == PackBytes()) << c.what;
      EXPECT_TRUE(backup == support::ReadWholeFile(BackupPath())) << c.what;
    }
  }
}

TEST_F(BackupRepairTest, SoundBackupStillRepairs) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(const BackupRepairTest&)> pack;
  };
  const Case cases[] = {
      {"crash after the table write", [](const BackupRepairTest& t) { return t.marked_; }},
      // The new file's blocks are written, over the old tables; the header is still the old one.
      {"crash before the table write",
       [](const BackupRepairTest& t) {
         std::vector<uint8_t> p(t.marked_.begin(), t.marked_.begin() + static_cast<ptrdiff_t>(t.sessionFdtOffset_));
         std::copy(t.clean_.begin(), t.clean_.begin() + kPackHeaderSize, p.begin());
         p[kDirtyByteOffset] = 1;
         return p;
       }},
      // A session that deleted files wrote shorter tables before it died.
      {"pack ending inside its old tables",
       [](const BackupRepairTest& t) {
         std::vector<uint8_t> p(t.clean_.begin(), t.clean_.end() - 40);
         p[kDirtyByteOffset] = 1;
         return p;
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, c.pack(*this))) << c.what;
    ASSERT_TRUE(support::WriteWholeFile(BackupPath(), backup_)) << c.what;
    {
      VFileSysBase engine;
      SetLastErrorCode(Success);
      ASSERT_TRUE(LoadReadOnly(engine)) << c.what << " code " << GetLastErrorCode();
      EXPECT_EQ(PackRepaired, GetLastErrorCode()) << c.what;
      EXPECT_EQ(Pattern(3000, 1), ReadStored(engine, u"\\a")) << c.what;
      EXPECT_EQ(Pattern(700, 3), ReadStored(engine, u"\\c")) << c.what;
      EXPECT_FALSE(engine.Exists(u"\\b")) << c.what;
      EXPECT_FALSE(engine.Exists(u"\\d")) << c.what;
      ASSERT_EQ(1u, engine.FreeBlocks().size()) << c.what;
    }
    // Header and tables are those of the clean pack, and the pack ends where they end.
    const std::vector<uint8_t> now = PackBytes();
    ASSERT_EQ(clean_.size(), now.size()) << c.what;
    const auto tables = static_cast<ptrdiff_t>(layout_.header.fdtOffset);
    EXPECT_TRUE(std::equal(clean_.begin(), clean_.begin() + kPackHeaderSize, now.begin())) << c.what;
    EXPECT_TRUE(std::equal(clean_.begin() + tables, clean_.end(), now.begin() + tables)) << c.what;
  }
}

// A backup whose free list names space inside a live file: writing that free block's header
// would overwrite the file's data, so the repair leaves the block out of the free list and the
// file reads back whole.
TEST_F(BackupRepairTest, FreeBlocksInsideLiveFilesAreLeftOutOfTheRepair) {
  struct Case {
    const char* what;
    uint64_t offsetInA;  // where the extra free record begins, from the first block of \a
    uint32_t units;
  };
  const Case cases[] = {
      {"at the start of a live block", 0, 1},
      {"inside a live block", kUnit, 1},
      {"in the last unit of a live block", 5 * kUnit, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> backup = backup_;
    uint8_t extra[kBackupFreeRecordSize];
    EncodeBackupFreeRecord(FreeBlock{layout_.firstOfA + c.offsetInA, c.units}, extra);
    backup.insert(backup.end(), extra, extra + kBackupFreeRecordSize);
    ASSERT_TRUE(support::WriteWholeFile(pack_, marked_)) << c.what;
    ASSERT_TRUE(support::WriteWholeFile(BackupPath(), backup)) << c.what;
    for (const bool readOnly : {true, false}) {
      VFileSysBase engine;
      SetLastErrorCode(Success);
      ASSERT_TRUE(readOnly ? LoadReadOnly(engine) : LoadWritable(engine))
          << c.what << " code " << GetLastErrorCode();
      EXPECT_EQ(Pattern(3000, 1), ReadStored(engine, u"\\a")) << c.what;
      EXPECT_EQ(Pattern(700, 3), ReadStored(engine, u"\\c")) << c.what;
      ASSERT_EQ(1u, engine.FreeBlocks().size()) << c.what;
      EXPECT_NE(layout_.firstOfA + c.offsetInA, engine.FreeBlocks().front().offset) << c.what;
      if (!readOnly) {
        EXPECT_TRUE(engine.Unload()) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace kaz::packtest

namespace kaz::packtest {
namespace {

// The backup another writer makes of a clean pack (given as its file bytes, without free
// blocks), under the name that writer uses: the header with the completeness mark clear, the
// FDT and the Name Table.
std::vector<uint8_t> BackupOfCleanPack(const std::vector<uint8_t>& pack) {
  PackHeader h;
  DecodePackHeader(pack.data(), &h);
  EXPECT_EQ(0u, h.fblHead);
  const size_t tables = static_cast<size_t>(h.fdtOffset);
  const size_t tableBytes = static_cast<size_t>(h.fdtSize) + h.nameTableSize;
  std::vector<uint8_t> out(kPackHeaderSize + tableBytes);
  std::copy(pack.begin(), pack.begin() + kPackHeaderSize, out.begin());
  std::copy(pack.begin() + static_cast<ptrdiff_t>(tables), pack.begin() + static_cast<ptrdiff_t>(tables + tableBytes),
            out.begin() + kPackHeaderSize);
  out[kDirtyByteOffset] = 0;
  return out;
}

// Two packs whose paths differ only in their extension, a.kaz and a.pak, each holding one file
// of its own.
class SiblingPacksTest : public PackTest {
 public:
  void SetUp() override {
    PackTest::SetUp();
    kaz_ = dir_ / u"a.kaz";
    pak_ = dir_ / u"a.pak";
    Make(kaz_, u"\\in_kaz", 1);
    Make(pak_, u"\\in_pak", 2);
    cleanKaz_ = support::ReadWholeFile(kaz_);
    cleanPak_ = support::ReadWholeFile(pak_);
  }

  // Both packs clean as made, and no backup beside them.
  void Reset() {
    ASSERT_TRUE(support::WriteWholeFile(kaz_, cleanKaz_));
    ASSERT_TRUE(support::WriteWholeFile(pak_, cleanPak_));
    for (const std::u16string& p : {kaz_, pak_}) {
      for (const std::u16string& b : {BackupPathOf(p), SessionBackupPathOf(p)}) {
        if (platform::NativePathExists(b)) {
          ASSERT_TRUE(platform::RemoveNativeFile(b));
        }
      }
    }
  }

  void Make(const std::u16string& path, const std::u16string& file, uint32_t seed) {
    pack_ = path;
    CreatePackWithRoot(kUnit, kUnit);
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, file, Pattern(1500, seed));
    ASSERT_TRUE(engine.Unload());
  }

  // A session on `path` that wrote a new file and the tables and was killed before it cleared the
  // mark: the pack is marked and the backup the session made stays where it is.
  void KilledSession(const std::u16string& path) {
    pack_ = path;
    VFileSysBase engine;
    engine.SetFileRemover([](const std::u16string&) { return true; });
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\added", Pattern(2000, 9));
    ASSERT_TRUE(engine.Unload());
    Mark(path);
  }
  void WholeSession(const std::u16string& path) {
    pack_ = path;
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\added", Pattern(2000, 9));
    ASSERT_TRUE(engine.Unload());
  }
  static void Mark(const std::u16string& path) {
    std::vector<uint8_t> bytes = support::ReadWholeFile(path);
    bytes[kDirtyByteOffset] = 1;
    ASSERT_TRUE(support::WriteWholeFile(path, bytes));
  }

  // Loads `path` read-only and checks that it was repaired to hold exactly its own file.
  void ExpectRepairedTo(const std::u16string& path, const std::u16string& file, uint32_t seed, const char* what) {
    pack_ = path;
    VFileSysBase engine;
    SetLastErrorCode(Success);
    ASSERT_TRUE(LoadReadOnly(engine)) << what << " code " << GetLastErrorCode();
    EXPECT_EQ(PackRepaired, GetLastErrorCode()) << what;
    EXPECT_EQ(Pattern(1500, seed), ReadStored(engine, file)) << what;
    EXPECT_FALSE(engine.Exists(u"\\added")) << what;
    EXPECT_FALSE(engine.Exists(file == u"\\in_kaz" ? u"\\in_pak" : u"\\in_kaz")) << what;
  }

  std::u16string kaz_;
  std::u16string pak_;
  std::vector<uint8_t> cleanKaz_;
  std::vector<uint8_t> cleanPak_;
};

TEST_F(SiblingPacksTest, EachPackRepairsFromItsOwnBackup) {
  struct Case {
    const char* what;
    bool pakKilled;  // the session on a.pak that follows the killed one on a.kaz is killed too
  };
  const Case cases[] = {{"then a killed session on a.pak", true}, {"then a whole session on a.pak", false}};
  for (const Case& c : cases) {
    Reset();
    KilledSession(kaz_);
    if (c.pakKilled) {
      KilledSession(pak_);
    } else {
      WholeSession(pak_);
    }
    ExpectRepairedTo(kaz_, u"\\in_kaz", 1, c.what);
    if (c.pakKilled) ExpectRepairedTo(pak_, u"\\in_pak", 2, c.what);
  }
}

// A backup under the name both packs share, made by another writer of a.pak: a.kaz is not
// repaired from it (code 27, both files as they were), while a.pak still is.
TEST_F(SiblingPacksTest, ABackupOfTheOtherPackIsRefused) {
  const std::vector<uint8_t> pakBackup = BackupOfCleanPack(support::ReadWholeFile(pak_));
  ASSERT_TRUE(support::WriteWholeFile(BackupPathOf(pak_), pakBackup));
  WholeSession(kaz_);
  Mark(kaz_);
  Mark(pak_);
  const std::vector<uint8_t> marked = support::ReadWholeFile(kaz_);
  for (const bool readOnly : {true, false}) {
    pack_ = kaz_;
    VFileSysBase engine;
    SetLastErrorCode(Success);
    EXPECT_FALSE(readOnly ? LoadReadOnly(engine) : LoadWritable(engine));
    EXPECT_EQ(RepairFailed, GetLastErrorCode());
    EXPECT_TRUE(marked == support::ReadWholeFile(kaz_)) << readOnly;
    EXPECT_TRUE(pakBackup == support::ReadWholeFile(BackupPathOf(kaz_))) << readOnly;
  }
  ExpectRepairedTo(pak_, u"\\in_pak", 2, "a.pak");
}

// A backup of the pack itself under the name other writers use repairs it, and does not stay
// behind once the pack is whole again.
TEST_F(SiblingPacksTest, ABackupOfThePackUnderTheCommonNameRepairs) {
  const std::vector<uint8_t> clean = cleanKaz_;
  for (const bool readOnly : {true, false}) {
    Reset();
    WholeSession(kaz_);
    Mark(kaz_);
    ASSERT_TRUE(support::WriteWholeFile(BackupPathOf(kaz_), BackupOfCleanPack(clean)));
    pack_ = kaz_;
    VFileSysBase engine;
    SetLastErrorCode(Success);
    ASSERT_TRUE(readOnly ? LoadReadOnly(engine) : LoadWritable(engine)) << GetLastErrorCode();
    EXPECT_EQ(PackRepaired, GetLastErrorCode());
    EXPECT_EQ(Pattern(1500, 1), ReadStored(engine, u"\\in_kaz"));
    EXPECT_FALSE(engine.Exists(u"\\added"));
    EXPECT_TRUE(engine.Unload());
    EXPECT_TRUE(clean == support::ReadWholeFile(kaz_)) << readOnly;
    EXPECT_TRUE(support::ReadWholeFile(BackupPathOf(kaz_)).empty()) << readOnly;
  }
}

// Writable sessions on a.kaz, whole or killed, leave the backup that a.pak needs alone.
TEST_F(SiblingPacksTest, SessionsOnOnePackLeaveTheOtherPacksBackupAlone) {
  const std::vector<uint8_t> pakBackup = BackupOfCleanPack(support::ReadWholeFile(pak_));
  for (const bool killed : {false, true}) {
    Reset();
    ASSERT_TRUE(support::WriteWholeFile(BackupPathOf(pak_), pakBackup));
    WholeSession(pak_);
    Mark(pak_);
    if (killed) {
      KilledSession(kaz_);
    } else {
      WholeSession(kaz_);
    }
    EXPECT_TRUE(pakBackup == support::ReadWholeFile(BackupPathOf(pak_))) << killed;
    ExpectRepairedTo(pak_, u"\\in_pak", 2, killed ? "after a killed session on a.kaz" : "after a session on a.kaz");
    if (killed) {
      pack_ = kaz_;
      VFileSysBase engine;
      SetLastErrorCode(Success);
      ASSERT_TRUE(LoadReadOnly(engine));
      EXPECT_EQ(PackRepaired, GetLastErrorCode());
      EXPECT_EQ(Pattern(1500, 1), ReadStored(engine, u"\\in_kaz"));
    }
  }
}

// A file under the pack's own backup name that is the backup of another pack (there by a copy or
// a rename) is not written over: the writable load fails and leaves it and the pack as they were.
// Only the pack at this path uses its session backup name, and a session starts on a sound pack:
// a stale file there (here another pack's backup) is replaced, not a reason to refuse every
// later writer.
TEST_F(SiblingPacksTest, AStaleFileAtThePacksOwnBackupNameIsReplaced) {
  const std::vector<uint8_t> pakBackup = BackupOfCleanPack(cleanPak_);
  ASSERT_TRUE(support::WriteWholeFile(SessionBackupPathOf(kaz_), pakBackup));
  pack_ = kaz_;
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    EXPECT_FALSE(pakBackup == support::ReadWholeFile(SessionBackupPathOf(kaz_)));
    engine.Unload();
  }
  EXPECT_FALSE(platform::NativePathExists(SessionBackupPathOf(kaz_)));
  VFileSysBase engine;
  EXPECT_TRUE(LoadReadOnly(engine));
  EXPECT_EQ(Pattern(1500, 1), ReadStored(engine, u"\\in_kaz"));
}

}  // namespace
}  // namespace kaz::packtest
