// Names whose stored bytes are not the UTF-8 form of what they decode to: a writable session
// writes their records back unchanged, so the pack still loads and keeps its names. Names that
// UTF-8 cannot carry are refused when they are created.
#include <functional>
#include <map>

#include "pack/byte_order.h"
#include "pack/name_table.h"
#include "pack_test_util.h"
#include "platform/file.h"

namespace kaz::packtest {
namespace {

// The Name Table records of a pack file, raw.
std::vector<std::string> NameRecords(const std::vector<uint8_t>& file) {
  PackHeader h;
  DecodePackHeader(file.data(), &h);
  std::vector<std::string> out;
  size_t pos = static_cast<size_t>(h.nameTableOffset);
  const size_t end = pos + h.nameTableSize;
  while (pos + 2 <= end && end <= file.size()) {
    const uint16_t length = LoadU16(file.data() + pos);
    out.emplace_back(reinterpret_cast<const char*>(file.data() + pos + 2), length);
    pos += 2u + length;
  }
  return out;
}

// Replaces the Name Table (which ends the file) by `records` and sets its size in the header.
std::vector<uint8_t> WithNameRecords(std::vector<uint8_t> file, const std::vector<std::string>& records) {
  PackHeader h;
  DecodePackHeader(file.data(), &h);
  file.resize(static_cast<size_t>(h.nameTableOffset));
  std::string table;
  for (const std::string& r : records) AppendNameRecord(r, &table);
  file.insert(file.end(), table.begin(), table.end());
  h.nameTableSize = static_cast<uint32_t>(table.size());
  EncodePackHeader(h, file.data());
  return file;
}

// What a loaded pack shows: the path of every live index, and the stored bytes of its files.
struct View {
  std::map<uint32_t, std::u16string> paths;
  std::map<std::u16string, std::vector<uint8_t>> files;
};

View Look(VFileSysBase& engine) {
  View v;
  for (uint32_t i = 0; i < engine.NameCount(); ++i) {
    FileEntry* e = engine.GetEntry(i);
    if (e == nullptr) continue;
    v.paths[i] = engine.PathOf(*e);
    if (!e->IsDirectory()) {
      std::vector<uint8_t> bytes(e->storedSize);
      uint32_t got = 0;
      EXPECT_TRUE(engine.InternalReadFile(i, 0, bytes.data(), e->storedSize, &got));
      v.files[engine.PathOf(*e)] = bytes;
    }
  }
  return v;
}

class NameRoundTripTest : public PackTest {};

TEST_F(NameRoundTripTest, NamesThatAreNotUtf8SurviveWritableSessions) {
  struct Case {
    const char* what;
    std::string stored;  // replaces the record of the placeholder "\odd"
    enum { kFile, kDirectory, kDeleted } kind;
  };
  const Case cases[] = {
      {"stray continuation byte, live file", "\\odd\xFF", Case::kFile},
      {"overlong sequence, live directory", "\\odd\xC0\xAF", Case::kDirectory},
      {"code point past U+10FFFF, live file", "\\odd\xF4\x90\x80\x80", Case::kFile},
      {"encoded surrogate, deleted", "\\odd\xED\xA0\x80", Case::kDeleted},
      {"sequence cut short, deleted", "\\odd\xE6\x96", Case::kDeleted},
      {"zero byte after a non-ASCII character, deleted", std::string("\\odd\xC3\xA4\0x", 8), Case::kDeleted},
      // Three bytes of U+FFFD each if rewritten: far past the 511-byte limit of a record.
      {"511 invalid bytes, deleted", "\\" + std::string(510, '\xFF'), Case::kDeleted},
  };
  for (const Case& c : cases) {
    platform::RemoveNativeFile(pack_);
    CreatePackWithRoot(512, 512);
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadWritable(engine)) << c.what;
      AddFile(engine, u"\\keep", Pattern(900, 1));
      if (c.kind == Case::kDirectory) {
        ASSERT_TRUE(engine.CreateFile(u"\\odd", true, 0, 0));
      } else {
        AddFile(engine, u"\\odd", Pattern(1300, 2));
      }
      AddFile(engine, u"\\gone", Pattern(100, 3));
      if (c.kind == Case::kDeleted) {
        ASSERT_TRUE(engine.DeleteFile(u"\\odd"));
      }
      ASSERT_TRUE(engine.Unload()) << c.what;
    }
    std::vector<std::string> records = NameRecords(PackBytes());
    ASSERT_EQ(4u, records.size()) << c.what;
    ASSERT_EQ("\\odd", records[2]) << c.what;
    records[2] = c.stored;
    ASSERT_TRUE(support::WriteWholeFile(pack_, WithNameRecords(PackBytes(), records))) << c.what;

    View before;
    {
      VFileSysBase engine;
      ASSERT_TRUE(LoadReadOnly(engine)) << c.what << " code " << GetLastErrorCode();
      before = Look(engine);
      ASSERT_EQ(c.kind == Case::kDeleted ? 3u : 4u, before.paths.size()) << c.what;
    }

    // Two sessions, each deleting or creating something; every load after them sees the names
    // and bytes it saw before, and the records as they were stored.
    View expected = before;
    const std::u16string added[] = {u"\\new", u"\\newer"};
    for (int session = 0; session < 2; ++session) {
      {
        VFileSysBase engine;
        uint32_t count = 0;
        ASSERT_TRUE(LoadWritable(engine, &count)) << c.what << " code " << GetLastErrorCode();
        if (session == 0) {
          ASSERT_TRUE(engine.DeleteFile(u"\\gone")) << c.what;
          expected.paths.erase(3);
          expected.files.erase(u"\\gone");
        }
        AddFile(engine, added[session], Pattern(2000, 10 + session));
        expected.paths[count] = added[session];
        expected.files[added[session]] = Pattern(2000, 10 + session);
        ASSERT_TRUE(engine.Unload()) << c.what << " code " << GetLastErrorCode();
      }
      EXPECT_FALSE(platform::NativePathExists(BackupPath())) << c.what;
      const std::vector<std::string> now = NameRecords(PackBytes());
      ASSERT_EQ(records.size() + session + 1, now.size()) << c.what;
      EXPECT_TRUE(std::equal(records.begin(), records.end(), now.begin())) << c.what << " after session " << session;
      for (const bool readOnly : {true, false}) {
        VFileSysBase engine;
        SetLastErrorCode(Success);
        ASSERT_TRUE(engine.Load(&mgr_, pack_, Key(), KeyLength(), readOnly, nullptr))
            << c.what << " code " << GetLastErrorCode();
        const View after = Look(engine);
        EXPECT_EQ(expected.paths, after.paths) << c.what << " after session " << session;
        EXPECT_EQ(expected.files, after.files) << c.what << " after session " << session;
        ASSERT_TRUE(engine.Unload());
      }
    }
  }
}

TEST_F(NameRoundTripTest, NamesUtf8CannotCarryAreRefusedWhenCreated) {
  // Each would be stored as U+FFFD and read back as another name; two of them as one name.
  const std::u16string refused[] = {
      std::u16string(u"\\lone\xD800"),
      std::u16string(u"\\lone\xDC00x"),
      std::u16string(u"\\lone\xDBFF\xDBFF"),
      std::u16string(u"\\\xDFFF\\x"),
  };
  CreatePackWithRoot();
  {
    VFileSysBase engine;
    ASSERT_TRUE(LoadWritable(engine));
    for (const std::u16string& name : refused) {
      for (const bool isDirectory : {false, true}) {
        SetLastErrorCode(Success);
        EXPECT_FALSE(engine.CreateFile(name, isDirectory, 0, 0)) << name.size();
        EXPECT_EQ(InvalidArgument, GetLastErrorCode());
        EXPECT_FALSE(engine.Exists(name));
      }
    }
    // A surrogate pair is a character like any other.
    AddFile(engine, u"\\pair\U0001F600", Pattern(10, 1));
    ASSERT_TRUE(engine.Unload());
  }
  VFileSysBase engine;
  ASSERT_TRUE(LoadReadOnly(engine)) << GetLastErrorCode();
  EXPECT_EQ(Pattern(10, 1), ReadStored(engine, u"\\pair\U0001F600"));
  EXPECT_EQ(2u, engine.NameCount());
}

}  // namespace
}  // namespace kaz::packtest
