// VFileSys with damaged stored forms: every read fails with a code or delivers correct bytes.
#include "fs/vfile_sys_fixture.h"

namespace kaz {
namespace {

using namespace vfstest;

// ---------------------------------------------------------------------------------------------
// Damaged stored forms: every read fails with a code or delivers correct bytes, and nothing is
// read outside the buffers (the sanitizer build checks that).

std::vector<uint8_t> Encoded(RWFilterMgr& mgr, uint8_t filter, const std::vector<uint8_t>& plain) {
  Held in(plain);
  Buffer out;
  // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(mgr.GetFilter(filter)->Encode(in.buffer, out));
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

// The stored form of a sliced file from its encoded slices, with the table given separately.
std::vector<uint8_t> SlicedForm(const std::vector<uint32_t>& table,
                                const std::vector<std::vector<uint8_t>>& slices) {
  // The table comes first, four bytes per entry, then the slices back to back. Three slices
  // therefore put the first encoded byte at offset 12.
  std::vector<uint8_t> out(4 * table.size());
  for (size_t i = 0; i < table.size(); ++i) StoreU32(out.data() + 4 * i, table[i]);
  for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// One damaged file: how it is stored, what is wrong with it and how each piece must behave. The
// name also selects the damage in BuildHostile, so it has to match a string there exactly.
struct HostileCase {
  const char* name;
  uint8_t filter;
  uint32_t slice;
  uint32_t contentSize;
  // Slice indices (or 0 for an unsliced file) whose reads must fail, and those that must work.
  std::vector<uint32_t> failing;
  std::vector<uint32_t> working;
  std::vector<int32_t> codes;  // any of these
};

std::vector<uint8_t> BuildHostile(RWFilterMgr& mgr, const HostileCase& c,
                                  const std::vector<uint8_t>& content) {
  const std::string name = c.name;
  // Each slice is encoded on its own. The length is passed in because the last slice may be
  // shorter: a content size of 3 * 4096 - 5 leaves it 4091 bytes.
  auto slice = [&](uint32_t i, uint32_t len) {
    return Encoded(
        mgr, c.filter,
        std::vector<uint8_t>(content.begin() + i * c.slice, content.begin() + i * c.slice + len));
  };
  if (c.slice == 0) {
    if (name == "unsliced garbage") {
      // Bytes that never went through an encoder, so the filter itself has to reject them.
      std::vector<uint8_t> junk = Content(777, 3);
      return junk;
    }
    if (name == "unsliced decodes short") {
      // A valid stream that ends 1000 bytes early: it decodes without error to 11288 bytes where
      // 12288 are promised, so only a length check can notice.
      return Encoded(mgr, c.filter, std::vector<uint8_t>(content.begin(), content.end() - 1000));
    }
    if (name == "plain stored short")
      return std::vector<uint8_t>(content.begin(), content.begin() + 10);
    ADD_FAILURE() << name;
    return {};
  }
  std::vector<std::vector<uint8_t>> s = {slice(0, c.slice), slice(1, c.slice),
                                         slice(2, c.contentSize - 2 * c.slice)};
  // Starts from a correct table of encoded lengths. A slice begins after the table and all earlier
  // slices, so a wrong entry also moves every slice behind it.
  std::vector<uint32_t> table = {static_cast<uint32_t>(s[0].size()),
                                 static_cast<uint32_t>(s[1].size()),
                                 static_cast<uint32_t>(s[2].size())};
  // Ruins the start of slices 1 and 2 as well, which is why all three must fail. A 32-bit sum of
  // the entries would wrap around to a small offset that looks valid.
  if (name == "table entry far past the end")
    table[0] = 0xFFFFFFF0u;
  else if (name == "zero-length slice") {
    // Entry and bytes are emptied together, so slice 2 is still found where the table says and
    // remains readable.
    table[1] = 0;
    s[1].clear();
  } else if (name == "table sum past the stored bytes")
    table[2] += 1;
  else if (name == "stored bytes shorter than the table")
    return {1, 2, 3, 4, 5, 6, 7, 8};
  else if (name == "slice decodes short") {
    // Decodes to 100 bytes instead of 4096. The entry is updated to the new encoded length, so the
    // fault stays inside this slice.
    s[1] = Encoded(mgr, c.filter, std::vector<uint8_t>(content.begin(), content.begin() + 100));
    table[1] = static_cast<uint32_t>(s[1].size());
  } else if (name == "slice decodes long") {
    // Decodes to 8192 bytes where the slice has room for 4096.
    s[0] = Encoded(mgr, c.filter, Content(2 * c.slice, 1));
    table[0] = static_cast<uint32_t>(s[0].size());
  } else if (name == "last slice decodes past the end") {
    // Encodes a full slice where the content ends sooner. With a content size of 3 * 4096 - 1, it
    // yields 4096 bytes for the 4095 that are left.
    s[2] = Encoded(mgr, c.filter, Content(c.slice, 1));
    table[2] = static_cast<uint32_t>(s[2].size());
  } else if (name == "garbage slice") {
    // The junk keeps the encoded length, so the table stays correct and the neighbours still
    // decode.
    s[1] = Content(s[1].size(), 77);
    if (c.filter == 3) s[1].back() = 0x40;  // an impossible padding count
  } else {
    ADD_FAILURE() << name;
  }
  return SlicedForm(table, s);
}

// Stores each damaged form through WriteStoredData, which takes bytes already encoded together
// with the content size they claim. The reads run once on the pack that wrote them and once after
// mounting it again, so the result cannot depend on state left over from writing.
TEST_F(VFileSysTest, DamagedStoredFormsFailWithACode) {
  const uint32_t k = 4096;
  // The code shows which check caught the damage: ReadFailed where sizes or offsets do not add up,
  // a zlib or LZMA code where the decoder refused. Junk may break an LZMA stream at several
  // points, so those rows accept any of three codes.
  const std::vector<HostileCase> cases = {
      {"table entry far past the end", 1, k, 3 * k, {0, 1, 2}, {}, {ReadFailed}},
      {"zero-length slice", 1, k, 3 * k, {1}, {0, 2}, {ReadFailed}},
      {"table sum past the stored bytes", 1, k, 3 * k, {2}, {0, 1}, {ReadFailed}},
      {"stored bytes shorter than the table", 2, k, 3 * k, {0, 1, 2}, {}, {ReadFailed}},
      {"slice decodes short", 1, k, 3 * k, {1}, {0, 2}, {ReadFailed}},
      {"slice decodes short", 3, k, 3 * k, {1}, {0, 2}, {ReadFailed}},
      {"slice decodes short", 2, k, 3 * k - 5, {1}, {0, 2}, {ReadFailed}},
      {"slice decodes long", 1, k, 3 * k, {0}, {1, 2}, {ZlibDecodeFailed}},
      {"slice decodes long", 2, k, 3 * k, {0}, {1, 2}, {LzmaSizeMismatch}},
      {"slice decodes long", 3, k, 3 * k, {0}, {1, 2}, {ReadFailed}},
      {"last slice decodes past the end", 1, k, 3 * k - 1, {2}, {0, 1}, {ZlibDecodeFailed}},
      {"last slice decodes past the end", 3, k, 3 * k - 100, {2}, {0, 1}, {ReadFailed}},
      {"garbage slice", 1, k, 3 * k, {1}, {0, 2}, {ZlibDecodeFailed}},
      {"garbage slice",
       2,
       k,
       3 * k,
       {1},
       {0, 2},
       {LzmaBadHeader, LzmaDecodeFailed, LzmaSizeMismatch}},
      {"garbage slice", 3, k, 3 * k, {1}, {0, 2}, {EmptyInput}},
      {"unsliced garbage", 1, 0, 3 * k, {0}, {}, {ZlibDecodeFailed}},
      {"unsliced garbage",
       2,
       0,
       3 * k,
       {0},
       {},
       {LzmaBadHeader, LzmaDecodeFailed, LzmaSizeMismatch}},
      {"unsliced garbage", 3, 0, 3 * k, {0}, {}, {EmptyInput}},
      {"unsliced decodes short", 1, 0, 3 * k, {0}, {}, {ReadFailed}},
      {"unsliced decodes short", 3, 0, 3 * k, {0}, {}, {ReadFailed}},
      {"plain stored short", 0, 0, 3 * k, {0}, {}, {ReadFailed}},
  };
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(KeyBytes(), KeyLength()));
  VFileSys& writer = CreatePack();
  // Names run from \hA to \hU for the 21 rows. Index 27 would produce a backslash, which is a
  // separator, so a much longer table needs another scheme.
  auto pathOf = [](size_t i) {
    return u"\\h" + std::u16string(1, static_cast<char16_t>(u'A' + i));
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const HostileCase& c = cases[i];
    // The row index seeds the content, so the reading loop can rebuild the same bytes instead of
    // keeping them.
    const auto content = Content(c.contentSize, static_cast<uint32_t>(i));
    ASSERT_TRUE(writer.CreateFile(pathOf(i), false, c.filter, c.slice));
    const auto stored = BuildHostile(mgr, c, content);
    ASSERT_TRUE(writer.WriteStoredData(pathOf(i), Held(stored).buffer, c.contentSize)) << c.name;
  }
  for (int pass = 0; pass < 2; ++pass) {
    // The comma makes the unmount finish before the new mount. From then on only fs is used, not
    // writer.
    VFileSys& fs = pass == 0 ? writer : (UnmountAll(), Mount(true));
    for (size_t i = 0; i < cases.size(); ++i) {
      const HostileCase& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + " filter " + std::to_string(c.filter) + " pass " +
                   std::to_string(pass));
      const auto content = Content(c.contentSize, static_cast<uint32_t>(i));
      const uint32_t h = fs.OpenFile(pathOf(i));
      ASSERT_NE(h, 0u);
      // An unsliced file counts as one piece covering the whole content, so piece 0 works for both
      // kinds.
      const uint32_t unit = c.slice == 0 ? c.contentSize : c.slice;
      for (uint32_t piece : c.working) {
        const uint32_t from = piece * unit;
        const uint32_t len = std::min(unit, c.contentSize - from);
        EXPECT_EQ(ReadAt(fs, h, from, len),
                  std::vector<uint8_t>(content.begin() + from, content.begin() + from + len))
            << "piece " << piece;
      }
      for (uint32_t piece : c.failing) {
        // Starts one byte inside the piece, so the failure does not depend on reading from a
        // boundary. Piece 1 is read at 4097, and its 10 bytes stay within that slice.
        const uint32_t from = piece * unit + 1;
        // The code outlasts the call that set it, so without this reset one left by an earlier
        // piece could satisfy the check below.
        SetLastErrorCode(0);
        bool ok = true;
        const auto got = ReadAt(fs, h, from, 10, &ok);
        EXPECT_FALSE(ok) << "piece " << piece;
        EXPECT_TRUE(got.empty());
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), GetLastErrorCode()), c.codes.end())
            << "piece " << piece << " code " << GetLastErrorCode();
        // The position moved by what was delivered: nothing.
        EXPECT_EQ(fs.SeekFile(h, 0, kFromCurrent), static_cast<int32_t>(from));
      }
      // A read across everything stops at the first failing piece with the good bytes before it.
      bool ok = true;
      const auto all = ReadAt(fs, h, 0, c.contentSize, &ok);
      EXPECT_FALSE(ok);
      // Must stop the test when it fails: std::equal takes its length from the first range and
      // would run past the end of content.
      ASSERT_LE(all.size(), content.size());
      EXPECT_TRUE(std::equal(all.begin(), all.end(), content.begin()));
      EXPECT_TRUE(fs.CloseFile(h));
    }
  }
}

// Damages the pack file itself, not the stored form handed to the writer. Mounting and opening
// still succeed, and the error appears only when the data is read.
TEST_F(VFileSysTest, DamageInThePackFileIsReportedOnRead) {
  {
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\z", 1, 0, Content(50000, 1));
    AddFile(fs, u"\\s", 2, 4096, Content(20000, 2));
    AddFile(fs, u"\\p", 0, 0, Content(3000, 3));
  }
  // Byte offsets in the pack file, taken while the pack is still mounted because the engine that
  // finds the entries goes away with it.
  uint64_t zBlock = 0, sBlock = 0, pBlock = 0;
  {
    VFileSys& fs = *mounted_.back().fs;
    zBlock = fs.EngineForTesting().FindEntry(u"\\z")->firstBlock;
    sBlock = fs.EngineForTesting().FindEntry(u"\\s")->firstBlock;
    pBlock = fs.EngineForTesting().FindEntry(u"\\p")->firstBlock;
  }
  UnmountAll();
  std::vector<uint8_t> bytes = support::ReadWholeFile(pack_);
  ASSERT_GT(bytes.size(), pBlock + 100);
  // XOR with a nonzero value changes every byte whatever it held before; writing a constant could
  // leave some as they were.
  for (uint64_t i = zBlock + 40; i < zBlock + 60; ++i) bytes[i] ^= 0xA5;  // inside the stream
  for (uint64_t i = sBlock; i < sBlock + 4; ++i) bytes[i] ^= 0xFF;        // the block header
  for (uint64_t i = pBlock; i < pBlock + 4; ++i) bytes[i] ^= 0xFF;
  ASSERT_TRUE(support::WriteWholeFile(pack_, bytes));

  VFileSys& fs = Mount(true);
  struct Case {
    const char16_t* path;
    std::vector<int32_t> codes;
  };
  // The changed stream of \z gets past the block checks and fails in the decoder. The other two
  // fail on the block tag, before their filters matter.
  for (const Case& c : {Case{u"\\z", {ZlibDecodeFailed}}, Case{u"\\s", {BadBlockTag}},
                        Case{u"\\p", {BadBlockTag}}}) {
    const uint32_t h = fs.OpenFile(c.path);
    ASSERT_NE(h, 0u);
    // The second attempt shows that a failed read leaves nothing behind that a repeat would
    // deliver as good data.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SetLastErrorCode(0);
      bool ok = true;
      const auto got = ReadAt(fs, h, 0, 1000, &ok);
      EXPECT_FALSE(ok);
      EXPECT_TRUE(got.empty());
      EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), GetLastErrorCode()), c.codes.end())
          << GetLastErrorCode();
    }
    EXPECT_TRUE(fs.CloseFile(h));
  }
}

}  // namespace
}  // namespace kaz
