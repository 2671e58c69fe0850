/*
 * Checks reading a stored entry inside a ZIP archive as if it were a file of its own, through
 * paths of the form archive:entry. The fixture writes an archive, the same archive behind leading
 * bytes and a file that is no archive, and keeps the source text to compare reads with. Debug
 * output is hooked into a list, so tests can require one line for a failed open or none. Each
 * handle has its own position, counted from the start of its entry and not of the archive.
 */
#include "io/zip_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/path.h"
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"
#include "support/zip_writer.h"

namespace kaz {
namespace {

// A letter outside ASCII in upper and lower case, both held by the ANSI code page (entry names
// are looked up in it): U+00DC and U+00FC where the code page has them, else Greek alpha.
struct CasePair {
  std::u16string upper, lower;
};
CasePair NonAsciiCasePair() {
  for (const CasePair& p : {CasePair{u"\u00dc", u"\u00fc"}, CasePair{u"\u0391", u"\u03b1"}}) {
    // An empty conversion counts as a letter the code page lacks; both cases are needed, one for
    // storing and one for the lookup that must fail.
    if (!WideToAnsi(p.upper).empty() && !WideToAnsi(p.lower).empty()) return p;
  }
  return CasePair{u"?", u"?"};
}

// The archives, written from the format by the tests' own writer, independent of the reader.
void WriteArchives(const support::TempDir& dir, const std::string& source) {
  using support::ZipEntry;
  const std::vector<uint8_t> src(source.begin(), source.end());
  std::vector<uint8_t> kazes;
  for (int i = 0; i < 5000; ++i) kazes.insert(kazes.end(), {'k', 'a', 'z', ' '});
  // The stored names mix case and use forward slashes, which lookups must bridge. second.kaz holds
  // the first 1000 source bytes backwards, since rend() - 1000 stands at index 999. The
  // 300-character name really exists, so refusing to open it is a matter of its length.
  const std::vector<uint8_t> zip = support::BuildZip({
      ZipEntry{"readme.txt", {'n', 'o', 't', ' ', 't', 'h', 'e', ' ', 'p', 'a', 'c', 'k'}},
      ZipEntry{"DIR/Pack.kaz", src},
      ZipEntry{"dir/deflated.kaz", kazes, true},
      ZipEntry{"empty.kaz", {}},
      ZipEntry{"second.kaz", std::vector<uint8_t>(src.rend() - 1000, src.rend())},
      ZipEntry{std::string(300, 'x'), {'l', 'o', 'n', 'g', ' ', 'n', 'a', 'm', 'e'}},
      // Entry names are matched in the ANSI code page: stored so (UTF-8 by default on POSIX).
      ZipEntry{WideToAnsi(u"Daten/" + NonAsciiCasePair().upper + u"ber.kaz"), {'u', 'm', 'l', 'a', 'u', 't'}, false,
               false},
  });
  ASSERT_TRUE(dir.WriteFile("a.zip", zip));
  // A self-extracting archive: bytes in front, offsets inside still counted from the archive.
  std::vector<uint8_t> prefixed = {0xEB, 0xFE};
  // 2 + 16 * 256 = 4098 bytes in front; a reader that took the archive's offsets from the file
  // start would miss by that much.
  for (int k = 0; k < 16; ++k) {
    for (int v = 0; v < 256; ++v) prefixed.push_back(static_cast<uint8_t>(v));
  }
  prefixed.insert(prefixed.end(), zip.begin(), zip.end());
  ASSERT_TRUE(dir.WriteFile("prefixed.zip", prefixed));
  // Starts with a local header signature but is followed by zeros, so there is no central
  // directory to be found.
  std::vector<uint8_t> notZip = {'P', 'K', 3, 4};
  notZip.resize(204, 0);
  ASSERT_TRUE(dir.WriteFile("notzip.zip", notZip));
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Source bytes that differ at every offset within a period much longer than any read.
std::string SourceBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined. The byte comes from
    // bits 23 to 30, since the low bits of such a generator repeat after few steps; bit 23 has a
    // period of 2^24, far above the 200003 bytes used.
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 23);
  }
  return s;
}

class ZipIOTest : public ::testing::Test {
 protected:
  static constexpr size_t kSourceSize = 200003;

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    source_ = SourceBytes(kSourceSize);
    WriteArchives(dir_, source_);
    logs_.clear();
    platform::SetDebugOutputHook([this](const std::u16string& line) { logs_.push_back(line); });
  }
  // The hook captures this fixture and has to go before the fixture is destroyed.
  void TearDown() override { platform::SetDebugOutputHook(nullptr); }

  std::u16string Path(const std::u16string& archive, const std::u16string& entry) {
    return dir_ / archive + u":" + entry;
  }
  // Reads `count` bytes at `offset` through a fresh seek.
  std::string ReadAt(IOHandle h, int64_t offset, uint32_t count) {
    EXPECT_EQ(offset, io_.SeekFile(h, offset, kSeekBegin));
    std::string out(count, '\0');
    // An impossible start value, so a count left unset cannot pass for a short read.
    uint32_t n = 0xFFFFFFFF;
    EXPECT_TRUE(io_.ReadFile(h, out.data(), count, &n));
    out.resize(n);
    return out;
  }

  test::TempDir dir_;
  std::string source_;
  std::vector<std::u16string> logs_;
  // Declared last and so destroyed first: handles still open are closed before dir_ goes away.
  ZIP_IO io_;
};

TEST_F(ZipIOTest, ReadsAtManyOffsetsMatchTheSource) {
  for (const char16_t* archive : {u"a.zip", u"prefixed.zip"}) {
    SCOPED_TRACE(Narrow(archive));
    IOHandle h = io_.OpenFile(Path(archive, u"dir\\pack.kaz"), true, false, kOpenExisting);
    ASSERT_NE(0u, h);
    EXPECT_EQ(int64_t{kSourceSize}, QueryFileSize(io_, h));
    // Covers the first and last byte, a span across 4096, a request cut from 100 to the last 10
    // bytes, starts at and past the end, and a zero count.
    const struct {
      int64_t offset;
      uint32_t count;
    } reads[] = {
        {0, 16},      {1, 1},         {4095, 2},  {4096, 4096}, {65537, 70000}, {kSourceSize - 1, 1},
        {kSourceSize - 10, 100},     {0, kSourceSize},         {kSourceSize, 10}, {kSourceSize + 50, 10},
        {123456, 0},  {199999, 4},
    };
    for (const auto& r : reads) {
      SCOPED_TRACE(r.offset);
      // substr throws when the start exceeds the size, so 200053 is pulled back to 200003, where
      // the expected text is empty.
      const size_t start = static_cast<size_t>(std::min<int64_t>(r.offset, kSourceSize));
      EXPECT_EQ(source_.substr(start, r.count), ReadAt(h, r.offset, r.count));
    }
    // Sequential reads continue where the last one ended, up to the entry's end.
    ASSERT_EQ(0, io_.SeekFile(h, 0, kSeekBegin));
    std::string all;
    std::string chunk(7777, '\0');
    uint32_t n = 0;
    // 25 full chunks, one of 5578 bytes, then a read of 0 bytes that ends the loop.
    do {
      ASSERT_TRUE(io_.ReadFile(h, chunk.data(), static_cast<uint32_t>(chunk.size()), &n));
      all.append(chunk, 0, n);
    } while (n > 0);
    EXPECT_EQ(source_, all);
    EXPECT_EQ(int64_t{kSourceSize}, io_.SeekFile(h, 0, kSeekCurrent));
    EXPECT_TRUE(io_.CloseFile(h));
  }
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ZipIOTest, EntryNameFormsFindTheSameEntry) {
  // All spell the stored name DIR/Pack.kaz: a leading separator is dropped, both slashes match and
  // ASCII case is ignored.
  const char16_t* forms[] = {u"dir\\pack.kaz", u"\\dir\\pack.kaz", u"/dir/pack.kaz", u"DIR/Pack.kaz",
                             u"Dir\\PACK.KAZ"};
  for (const char16_t* entry : forms) {
    SCOPED_TRACE(Narrow(entry));
    IOHandle h = io_.OpenFile(Path(u"a.zip", entry), true, false, kOpenExisting);
    ASSERT_NE(0u, h);
    EXPECT_EQ(source_.substr(0, 64), ReadAt(h, 0, 64));
    EXPECT_TRUE(io_.CloseFile(h));
  }
}

TEST_F(ZipIOTest, OnlyAsciiLettersFoldInNames) {
  // The name is stored in the ANSI code page, as the reader looks it up.
  const CasePair letter = NonAsciiCasePair();
  // The letter outside ASCII keeps its stored case here, while ASCII letters around it differ.
  IOHandle h = io_.OpenFile(Path(u"a.zip", u"daten\\" + letter.upper + u"BER.KAZ"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  EXPECT_EQ("umlaut", ReadAt(h, 0, 100));
  EXPECT_TRUE(io_.CloseFile(h));
  SetLastErrorCode(0);
  EXPECT_EQ(0u, io_.OpenFile(Path(u"a.zip", u"Daten\\" + letter.lower + u"ber.kaz"), true, false, kOpenExisting));
  EXPECT_EQ(ZipEntryNotFound, GetLastErrorCode());
}

TEST_F(ZipIOTest, DrivePrefixIsNotTheArchiveColon) {
  // "C:" is dropped by the platform on POSIX, so the archive is still found; on Windows the
  // path carries its own drive.
  const std::u16string path = Path(u"a.zip", u"second.kaz");
  IOHandle h = io_.OpenFile(path[1] == u':' ? path : u"C:" + path, true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  std::string reversed(source_.rbegin() + (kSourceSize - 1000), source_.rend());
  EXPECT_EQ(reversed, ReadAt(h, 0, 2000));
  EXPECT_TRUE(io_.CloseFile(h));
}

TEST_F(ZipIOTest, OpenFailuresSetTheirCodeAndLogOnce) {
  // An archive that cannot be opened, an entry that is not in it and an entry that is compressed
  // each have their own code. A path that ends in the colon counts as a missing entry, not as a
  // missing archive.
  const struct {
    const char* name;
    std::u16string path;
    int32_t code;
    const char16_t* message;  // expected ending of the log line
  } cases[] = {
      {"missing archive", Path(u"missing.zip", u"pack.kaz"), ZipOpenFailed, u": 打开ZIP文件失败"},
      {"not a zip", Path(u"notzip.zip", u"pack.kaz"), ZipOpenFailed, u": 打开ZIP文件失败"},
      {"archive is a directory", dir_.path() + u":pack.kaz", ZipOpenFailed, u": 打开ZIP文件失败"},
      {"missing entry", Path(u"a.zip", u"dir\\other.kaz"), ZipEntryNotFound, u": 在ZIP文件中查找KAZ包失败"},
      {"empty entry name", Path(u"a.zip", u""), ZipEntryNotFound, u": 在ZIP文件中查找KAZ包失败"},
      {"name over 255 bytes", Path(u"a.zip", std::u16string(300, u'x')), ZipEntryNotFound,
       u": 在ZIP文件中查找KAZ包失败"},
      {"deflated entry", Path(u"a.zip", u"dir\\deflated.kaz"), ZipEntryCompressed,
       u": KAZ包在ZIP文件中必须为存储压缩"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    SetLastErrorCode(0);
    EXPECT_EQ(0u, io_.OpenFile(c.path, true, false, kOpenExisting));
    EXPECT_EQ(c.code, GetLastErrorCode());
    // Exactly one line, and it must match from prefix to line feed, with the path as the caller
    // gave it.
    ASSERT_EQ(1u, logs_.size());
    const std::u16string expected =
        u"[KAZ][ERROR]ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败" + c.path + c.message + u"\n";
    EXPECT_TRUE(logs_[0] == expected);
  }
}

TEST_F(ZipIOTest, PathsThatAreNotForTheReaderFailWithoutCode) {
  const std::u16string entry = Path(u"a.zip", u"dir\\pack.kaz");
  const struct {
    const char* name;
    std::u16string path;
    bool write;
    uint32_t disposition;
  } cases[] = {
      {"empty", u"", false, kOpenExisting},
      {"no colon", dir_ / u"a.zip", false, kOpenExisting},
      {"drive colon only", u"C:\\a.zip", false, kOpenExisting},
      {"write access", entry, true, kOpenExisting},
      {"create", entry, false, kCreateAlways},
      {"create new", entry, false, kCreateNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker that must survive: these refusals set no code, unlike a failed lookup, and log
    // nothing.
    SetLastErrorCode(-5);
    EXPECT_EQ(0u, io_.OpenFile(c.path, true, c.write, c.disposition));
    EXPECT_EQ(-5, GetLastErrorCode());
  }
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ZipIOTest, OverlongPathIsRefused) {
  SetLastErrorCode(0);
  // 600 letters in the path give InvalidArgument, where the 300-letter entry name in the failure
  // table gives ZipEntryNotFound.
  std::u16string path = Path(u"a.zip", u"dir\\" + std::u16string(600, u'p'));
  EXPECT_EQ(0u, io_.OpenFile(path, true, false, kOpenExisting));
  EXPECT_EQ(InvalidArgument, GetLastErrorCode());
}

TEST_F(ZipIOTest, SeekKeepsInsideTheEntry) {
  IOHandle h = io_.OpenFile(Path(u"prefixed.zip", u"DIR/Pack.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  EXPECT_EQ(100, io_.SeekFile(h, 100, kSeekBegin));
  SetLastErrorCode(0);
  // A failed seek returns -1 without touching the error code, and the position stays at 100.
  EXPECT_EQ(-1, io_.SeekFile(h, -110, kSeekCurrent));  // 10 bytes before the start
  EXPECT_EQ(-1, io_.SeekFile(h, -1, kSeekBegin));
  EXPECT_EQ(-1, io_.SeekFile(h, -int64_t{kSourceSize} - 1, kSeekEnd));
  EXPECT_EQ(-1, io_.SeekFile(h, 0, 3));
  EXPECT_EQ(0, GetLastErrorCode());
  EXPECT_EQ(100, io_.SeekFile(h, 0, kSeekCurrent));  // unchanged
  EXPECT_EQ(source_.substr(100, 8), ReadAt(h, 100, 8));

  EXPECT_EQ(int64_t{kSourceSize} - 5, io_.SeekFile(h, -5, kSeekEnd));
  EXPECT_EQ(int64_t{kSourceSize} + 3, io_.SeekFile(h, 8, kSeekCurrent));  // past the end is allowed
  char buf[4];
  uint32_t n = 99;
  EXPECT_TRUE(io_.ReadFile(h, buf, sizeof(buf), &n));
  EXPECT_EQ(0u, n);
  // Offsets past 4 GiB are kept whole, not cut to 32 bits.
  EXPECT_EQ(int64_t{1} << 33, io_.SeekFile(h, int64_t{1} << 33, kSeekBegin));
  EXPECT_EQ(int64_t{1} << 33, io_.SeekFile(h, 0, kSeekCurrent));
  // 2^33 + INT64_MAX exceeds a signed 64-bit value, so the sum must be refused rather than wrap.
  EXPECT_EQ(-1, io_.SeekFile(h, INT64_MAX, kSeekCurrent));
  EXPECT_EQ(source_.substr(0, 3), ReadAt(h, 0, 3));
  EXPECT_TRUE(io_.CloseFile(h));
}

TEST_F(ZipIOTest, EmptyEntryReadsNothing) {
  IOHandle h = io_.OpenFile(Path(u"a.zip", u"empty.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  EXPECT_EQ(0, QueryFileSize(io_, h));
  EXPECT_EQ("", ReadAt(h, 0, 10));
  EXPECT_TRUE(io_.CloseFile(h));
}

TEST_F(ZipIOTest, HandlesAreIndependentAndCloseOnce) {
  IOHandle a = io_.OpenFile(Path(u"a.zip", u"dir\\pack.kaz"), true, false, kOpenExisting);
  IOHandle b = io_.OpenFile(Path(u"a.zip", u"second.kaz"), true, false, kOpenExisting);
  IOHandle c = io_.OpenFile(Path(u"a.zip", u"dir\\pack.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, a);
  ASSERT_NE(0u, b);
  ASSERT_NE(0u, c);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // a and c are the same entry opened twice; seeking one must not move the other.
  EXPECT_EQ(500, io_.SeekFile(a, 500, kSeekBegin));
  EXPECT_EQ(7, io_.SeekFile(c, 7, kSeekBegin));
  char x[4], y[4];
  uint32_t n;
  ASSERT_TRUE(io_.ReadFile(a, x, 4, &n));
  ASSERT_TRUE(io_.ReadFile(c, y, 4, &n));
  EXPECT_EQ(source_.substr(500, 4), std::string(x, 4));
  EXPECT_EQ(source_.substr(7, 4), std::string(y, 4));
  EXPECT_EQ(1000, QueryFileSize(io_, b));

  EXPECT_TRUE(io_.CloseFile(b));
  SetLastErrorCode(0);
  EXPECT_FALSE(io_.CloseFile(b));  // already closed
  EXPECT_FALSE(io_.CloseFile(0));
  EXPECT_FALSE(io_.ReadFile(b, x, 4, &n));
  EXPECT_EQ(0u, n);
  // A null buffer with a count of 4 is refused even on an open handle.
  EXPECT_FALSE(io_.ReadFile(a, nullptr, 4, &n));
  EXPECT_EQ(-1, io_.SeekFile(b, 0, kSeekBegin));
  // None of the refusals since the reset has set a code.
  EXPECT_EQ(0, GetLastErrorCode());
  // a and c are closed by the destructor.
}

TEST_F(ZipIOTest, WritingAndAttributesAreNotSupported) {
  IOHandle h = io_.OpenFile(Path(u"a.zip", u"dir\\pack.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  const std::u16string path = Path(u"a.zip", u"dir\\pack.kaz");
  // A refused write still sets the count, from 77 to 0.
  uint32_t n = 77;
  SetLastErrorCode(0);
  EXPECT_FALSE(io_.WriteFile(h, "abc", 3, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(NotSupported, GetLastErrorCode());
  const struct {
    const char* name;
    // True means the call worked. GetAttributes returns bits, so its lambda compares them with
    // kInvalidAttributes to fit the same form.
    std::function<bool()> call;
  } calls[] = {
      {"flush", [&] { return io_.FlushFile(h); }},
      {"truncate", [&] { return io_.TruncateFile(h); }},
      {"get attributes", [&] { return io_.GetAttributes(path) != kInvalidAttributes; }},
      {"set attributes", [&] { return io_.SetAttributes(path, kAttrNormal); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    SetLastErrorCode(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(NotSupported, GetLastErrorCode());
  }
  EXPECT_EQ(source_.substr(0, 4), ReadAt(h, 0, 4));  // the entry itself is untouched
}

}  // namespace
}  // namespace kaz
