// The check of tables about to be written: each limit of Load refuses with Load's code, and a
// table write that would give a pack Load refuses writes nothing and keeps what repairs the pack.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "foundation/error.h"
#include "pack/name_table.h"
#include "pack/table_check.h"
#include "pack_test_util.h"
#include "platform/file.h"

namespace kaz {
namespace {

// What a table write would put on disk: a root, a file of 100 stored bytes, a deleted name.
struct Tables {
  PackHeader header;
  std::deque<NameSlot> slots;
  // Counts the entries that get an FDT record, not the slots: the deleted name has a slot and a
  // name record but no entry, so three slots go with two entries.
  uint64_t entries = 2;
  std::string names;

  Tables() {
    InitNewPackHeader(&header, 512, 512, 0);
    AddSlot(u"\\", kEntryDirectory, 0);
    AddSlot(u"\\f", kEntryPlain, 100);
    // A null entry is what makes a name deleted. It stays in slot 2, where the cases below edit
    // it.
    slots.emplace_back(u"\\gone", nullptr);
    // Puts the FDT 1024 bytes after offset 512, which leaves a data area of 1024 bytes: a stored
    // size of 1024 still passes and 1025 is refused.
    header.fdtOffset = 512 + 1024;
    Seal();
  }
  void AddSlot(const std::u16string& name, uint32_t flags, uint32_t storedSize) {
    auto e = std::make_unique<FileEntry>();
    // Taken before the slot is appended, so the index equals the position the entry is about to
    // get; the check refuses an entry whose index names another slot.
    e->index = static_cast<uint32_t>(slots.size());
    e->flags = flags;
    e->storedSize = storedSize;
    slots.emplace_back(name, std::move(e));
  }
  // Names and sizes as the writer sets them from the slots.
  void Seal() {
    // The constructor has already sealed once, so a second call after an edit must start from an
    // empty table or the records would be doubled.
    names.clear();
    for (const NameSlot& s : slots) AppendNameRecord(NameRecordBytes(s), &names);
    header.fdtSize = static_cast<uint32_t>(entries * kFdtRecordSize);
    // Needs fdtSize from the line above: the Name Table starts where the FDT ends, with no gap.
    header.nameTableOffset = header.fdtOffset + header.fdtSize;
    header.nameTableSize = static_cast<uint32_t>(names.size());
  }
  int32_t Check() const { return CheckTablesForLoad(header, slots, entries, names); }
};

TEST(TableCheckTest, EachLimitOfLoadRefusesWithItsCode) {
  struct Case {
    const char* what;
    std::function<void(Tables&)> edit;
    int32_t code;
  };
  // Edits that change names call Seal again, so sizes and offsets agree and the refusal comes from
  // the name itself. Edits of the Name Table's offset or size leave Seal out, as it would
  // overwrite them. The length limit counts UTF-8 bytes, not characters: a backslash and 200 times
  // U+FFFD are 201 characters but 1 + 200 * 3 = 601 bytes.
  const Case cases[] = {
      {"sound tables", [](Tables&) {}, Success},
      {"a deleted name kept with bytes that are not UTF-8",
       [](Tables& t) {
         t.slots[2].name = u"\\\uFFFD";
         t.slots[2].stored = std::make_unique<std::string>("\\\xFF");
         t.Seal();
       },
       Success},
      {"a live name kept with bytes that are not UTF-8",
       [](Tables& t) {
         // The name must be what the stored bytes decode to: 0xFF is not valid UTF-8 and reads
         // back as U+FFFD, so both are changed together.
         t.slots[1].name = u"\\f\uFFFD";
         t.slots[1].stored = std::make_unique<std::string>("\\f\xFF");
         t.Seal();
       },
       Success},
      {"a record of 511 bytes", [](Tables& t) { t.slots[2].name = u"\\" + std::u16string(510, u'x'); t.Seal(); },
       Success},
      {"a record of 512 bytes", [](Tables& t) { t.slots[2].name = u"\\" + std::u16string(511, u'x'); t.Seal(); },
       NameTooLong},
      {"a name that grows past 511 bytes as UTF-8",
       [](Tables& t) { t.slots[2].name = u"\\" + std::u16string(200, u'\uFFFD'); t.Seal(); }, NameTooLong},
      {"a record missing", [](Tables& t) { t.names.resize(t.names.size() - 7); t.header.nameTableSize -= 7; },
       NameTooLong},
      {"bytes after the last record", [](Tables& t) { t.names += "\x01"; t.header.nameTableSize += 1; },
       NameTooLong},
      {"a live name read back as another",
       [](Tables& t) {
         // The name stays \f while its record now says \g, so a reader of the table would not find
         // the entry's name.
         t.slots[1].stored = std::make_unique<std::string>("\\g");
         t.Seal();
       },
       FdtNameMissing},
      {"a live name with an unpaired surrogate",
       [](Tables& t) {
         // A lone surrogate has no UTF-8 form, so no record can give this name back unchanged.
         t.slots[1].name = std::u16string(u"\\f\xD800");
         t.Seal();
       },
       FdtNameMissing},
      {"a live name that is not a pack name", [](Tables& t) { t.slots[1].name = u"\\a\\..\\f"; t.Seal(); },
       FdtNameMissing},
      {"an entry in another slot", [](Tables& t) { t.slots[1].entry->index = 2; }, FdtNameMissing},
      {"a stored size past the data area", [](Tables& t) { t.slots[1].entry->storedSize = 1025; },
       BadFdtEntrySize},
      {"a stored size filling the data area", [](Tables& t) { t.slots[1].entry->storedSize = 1024; }, Success},
      {"an FDT size that is not 55 per entry",
       [](Tables& t) {
         // Seal then sizes the FDT for three records while the slots still hold two entries.
         t.entries = 3;
         t.Seal();
       },
       BadFdtEntrySize},
      {"tables apart", [](Tables& t) { t.header.nameTableOffset += 1; }, BadMagic},
      {"a Name Table size that is not the table's", [](Tables& t) { t.header.nameTableSize += 1; }, BadMagic},
      {"tables before the data area", [](Tables& t) { t.header.fdtOffset = 256; t.Seal(); }, BadMagic},
      {"unit size below 512", [](Tables& t) { t.header.unitSize = 256; }, BadMagic},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since an edit changes the tables in place.
    Tables t;
    c.edit(t);
    EXPECT_EQ(c.code, t.Check()) << c.what;
  }
}

class TableWriteTest : public packtest::PackTest {};

TEST_F(TableWriteTest, TablesLoadWouldRefuseAreNotWrittenAndTheBackupStays) {
  using packtest::Pattern;
  CreatePackWithRoot(512, 512);
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    AddFile(engine, u"\\old", Pattern(800, 1));
    ASSERT_TRUE(engine.Unload());
  }
  // Serves as the starting pack of both cases and as the expected bytes where nothing may be
  // written.
  const std::vector<uint8_t> clean = PackBytes();
  struct Case {
    const char* what;
    bool writesData;  // the session wrote file data, so the pack is marked
  };
  const Case cases[] = {{"after file data was written", true}, {"before anything was written", false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadWritable(engine));
      ASSERT_TRUE(engine.CreateFile(u"\\new", false, 0, 0));
      // Without this write the new file exists in the engine's tables alone, and the pack on disk
      // is still untouched when Unload refuses.
      if (c.writesData) {
        const std::vector<uint8_t> bytes = Pattern(3000, 2);
        ASSERT_TRUE(engine.WriteFile(u"\\new", bytes.data(), 3000, 3000));
      }
      // A stored size no block of the pack can hold, as Load would refuse it.
      engine.FindEntry(u"\\new")->storedSize = 1u << 30;
      // Clears the code left by earlier calls, so that the one checked below comes from Unload.
      SetLastErrorCode(Success);
      EXPECT_FALSE(engine.Unload()) << c.what;
      EXPECT_EQ(BadFdtEntrySize, GetLastErrorCode()) << c.what;
    }
    if (c.writesData) {
      // The mark and the backup must both outlive the refused Unload, because the next Load
      // repairs the pack from them.
      EXPECT_EQ(1, PackBytes()[kDirtyByteOffset]) << c.what;
      EXPECT_TRUE(platform::NativePathExists(BackupPath())) << c.what;
    } else {
      EXPECT_TRUE(clean == PackBytes()) << c.what;
    }
    // The next Load finds the pack as it was before the session (repaired when it was marked).
    VFileSysBase engine;
    SetLastErrorCode(Success);
    ASSERT_TRUE(LoadReadOnly(engine)) << c.what << " code " << GetLastErrorCode();
    // A repairing Load still returns true; the code alone tells that it repaired something.
    EXPECT_EQ(c.writesData ? PackRepaired : Success, GetLastErrorCode()) << c.what;
    EXPECT_FALSE(engine.Exists(u"\\new")) << c.what;
    EXPECT_EQ(Pattern(800, 1), ReadStored(engine, u"\\old")) << c.what;
  }
}

}  // namespace
}  // namespace kaz
