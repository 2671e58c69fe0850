/*
 * Tests a reader that opens a stored entry inside a ZIP archive as if it were a plain file,
 * addressed as archive path, colon, entry name. The fixture writes a pseudo-random source file,
 * has a Python script pack it into archives and captures debug output, so bytes read through the
 * reader can be compared with the source in memory. Tests open an entry, then seek, read and close
 * through the returned handle, where 0 means the open failed. The last error code outlives a call,
 * so tests set it to a known value before the calls whose effect on it they check.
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
#include "platform/debug_output.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"

namespace kaz {
namespace {

// Archives are written by Python's zipfile module, an implementation independent of the reader.
constexpr char kMakeArchives[] = R"PY(
import sys, zipfile
out = sys.argv[1]
src = open(out + '/source.bin', 'rb').read()
with zipfile.ZipFile(out + '/a.zip', 'w') as z:
    z.writestr(zipfile.ZipInfo('readme.txt'), b'not the pack')
    z.writestr('DIR/Pack.kaz', src, compress_type=zipfile.ZIP_STORED)
    z.writestr('dir/deflated.kaz', b'kaz ' * 5000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty.kaz', b'', compress_type=zipfile.ZIP_STORED)
    z.writestr('second.kaz', src[:1000][::-1], compress_type=zipfile.ZIP_STORED)
    z.writestr('x' * 300, b'long name', compress_type=zipfile.ZIP_STORED)
    z.writestr('Daten/\u00dcber.kaz', b'umlaut', compress_type=zipfile.ZIP_STORED)
data = open(out + '/a.zip', 'rb').read()
# A self-extracting archive: bytes in front, offsets inside still counted from the archive.
open(out + '/prefixed.zip', 'wb').write(b'\xEB\xFE' + bytes(range(256)) * 16 + data)
open(out + '/notzip.zip', 'wb').write(b'PK\x03\x04' + b'\x00' * 200)
)PY";

// Converts unit by unit, which is enough for the ASCII names shown as trace labels.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Source bytes that differ at every offset within a period much longer than any read.
std::string SourceBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each run.
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly: bit 0 merely alternates, while bit 23, the
    // lowest one kept here, takes 2^24 steps to repeat.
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
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python reads it.
    std::ofstream(dir_.native() + "/source.bin", std::ios::binary) << source_;
    std::ofstream(dir_.native() + "/make.py") << kMakeArchives;
    const std::string cmd = "python3 '" + dir_.native() + "/make.py' '" + dir_.native() + "'";
    // A fatal failure ends SetUp and GoogleTest then skips the test body, so no test runs without
    // its archives.
    ASSERT_EQ(0, std::system(cmd.c_str())) << "python3 with zipfile is needed to build the archives";
    logs_.clear();
    // The hook captures this, so it must be gone before the fixture is destroyed. TearDown removes
    // it, and GoogleTest calls TearDown even after a fatal failure in SetUp.
    platform::SetDebugOutputHook([this](const std::u16string& line) { logs_.push_back(line); });
  }
  void TearDown() override { platform::SetDebugOutputHook(nullptr); }

  std::u16string Path(const std::u16string& archive, const std::u16string& entry) {
    // The slash operator binds tighter than plus: the archive name is joined to the directory
    // first, then the colon and the entry are appended as plain text.
    return dir_ / archive + u":" + entry;
  }
  // Reads `count` bytes at `offset` through a fresh seek.
  std::string ReadAt(IOHandle h, int64_t offset, uint32_t count) {
    EXPECT_EQ(offset, io_.SeekFile(h, offset, kSeekBegin));
    std::string out(count, '\0');
    // Preset to a count no request here can return, so a value left unwritten cannot pass for a
    // real one.
    uint32_t n = 0xFFFFFFFF;
    EXPECT_TRUE(io_.ReadFile(h, out.data(), count, &n));
    // Cutting the string to the reported count lets callers check length and content in one
    // comparison: 100 bytes asked at offset 199993 give a string of 10.
    out.resize(n);
    return out;
  }

  test::TempDir dir_;
  std::string source_;
  std::vector<std::u16string> logs_;
  // Declared last and so destroyed first: handles still open are closed while dir_ exists.
  ZIP_IO io_;
};

TEST_F(ZipIOTest, ReadsAtManyOffsetsMatchTheSource) {
  // The second archive has 2 + 16 * 256 = 4098 bytes in front, so taking its stored offsets as
  // file offsets would return the wrong bytes.
  for (const char16_t* archive : {u"a.zip", u"prefixed.zip"}) {
    SCOPED_TRACE(Narrow(archive));
    IOHandle h = io_.OpenFile(Path(archive, u"dir\\pack.kaz"), true, false, kOpenExisting);
    ASSERT_NE(0u, h);
    EXPECT_EQ(int64_t{kSourceSize}, QueryFileSize(io_, h));
    // The ranges cover single bytes, a pair across offset 4096, a read that ends exactly at the
    // entry's end (199999 + 4), reads cut short by the end, reads that start at or past it, and a
    // count of 0.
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
      // substr throws when the start lies beyond the string but returns an empty string at exactly
      // its size, so offset 200053 is clamped to 200003.
      const size_t start = static_cast<size_t>(std::min<int64_t>(r.offset, kSourceSize));
      EXPECT_EQ(source_.substr(start, r.count), ReadAt(h, r.offset, r.count));
    }
    // Sequential reads continue where the last one ended, up to the entry's end.
    ASSERT_EQ(0, io_.SeekFile(h, 0, kSeekBegin));
    std::string all;
    // The size does not divide the entry: 25 full chunks give 194425 bytes, the next read returns
    // the last 5578, and one more succeeds with 0 and ends the loop.
    std::string chunk(7777, '\0');
    uint32_t n = 0;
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
  const char16_t* forms[] = {u"dir\\pack.kaz", u"\\dir\\pack.kaz", u"/dir/pack.kaz", u"DIR/Pack.kaz",
                             u"Dir\\PACK.KAZ"};
  // The stored name is DIR/Pack.kaz. The forms vary the separator, an optional leading separator
  // and the case of ASCII letters.
  for (const char16_t* entry : forms) {
    SCOPED_TRACE(Narrow(entry));
    IOHandle h = io_.OpenFile(Path(u"a.zip", entry), true, false, kOpenExisting);
    ASSERT_NE(0u, h);
    EXPECT_EQ(source_.substr(0, 64), ReadAt(h, 0, 64));
    EXPECT_TRUE(io_.CloseFile(h));
  }
}

TEST_F(ZipIOTest, OnlyAsciiLettersFoldInNames) {
  // The name is stored in UTF-8, the ANSI code page of these tests.
  IOHandle h = io_.OpenFile(Path(u"a.zip", u"daten\\\u00dcBER.KAZ"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  EXPECT_EQ("umlaut", ReadAt(h, 0, 100));
  EXPECT_TRUE(io_.CloseFile(h));
  SetLastErrorCode(0);
  // The stored name has a capital U umlaut. The open above changed only ASCII letters and matched;
  // here the umlaut itself is lower case, so the entry is not found.
  EXPECT_EQ(0u, io_.OpenFile(Path(u"a.zip", u"Daten\\\u00fcber.kaz"), true, false, kOpenExisting));
  EXPECT_EQ(ZipEntryNotFound, GetLastErrorCode());
}

TEST_F(ZipIOTest, DrivePrefixIsNotTheArchiveColon) {
  // "C:" is dropped by the platform on POSIX, so the archive is still found.
  IOHandle h = io_.OpenFile(u"C:" + Path(u"a.zip", u"second.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  // second.kaz holds the first 1000 source bytes reversed. Skipping 199003 bytes from the back
  // leaves exactly those, in the same order.
  std::string reversed(source_.rbegin() + (kSourceSize - 1000), source_.rend());
  EXPECT_EQ(reversed, ReadAt(h, 0, 2000));
  EXPECT_TRUE(io_.CloseFile(h));
}

TEST_F(ZipIOTest, OpenFailuresSetTheirCodeAndLogOnce) {
  // The archive does contain a stored entry named with 300 x characters, so that row fails for its
  // length and not because the entry is absent.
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
    // Fatal, because logs_[0] is read next.
    ASSERT_EQ(1u, logs_.size());
    const std::u16string expected =
        u"[KAZ][ERROR]ZIP_IO::OpenFile() 打开ZIP文件中的KAZ包失败" + c.path + c.message + u"\n";
    EXPECT_TRUE(logs_[0] == expected);
  }
}

TEST_F(ZipIOTest, PathsThatAreNotForTheReaderFailWithoutCode) {
  const std::u16string entry = Path(u"a.zip", u"dir\\pack.kaz");
  // The last three rows name an entry that opens normally, so only the write flag or the
  // disposition can cause the refusal.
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
    // A preset of -5 shows that the code was left alone, neither cleared nor replaced.
    SetLastErrorCode(-5);
    EXPECT_EQ(0u, io_.OpenFile(c.path, true, c.write, c.disposition));
    EXPECT_EQ(-5, GetLastErrorCode());
  }
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ZipIOTest, OverlongPathIsRefused) {
  SetLastErrorCode(0);
  std::u16string path = Path(u"a.zip", u"dir\\" + std::u16string(600, u'p'));
  EXPECT_EQ(0u, io_.OpenFile(path, true, false, kOpenExisting));
  // The whole path is over 600 characters and is refused as an argument, unlike the 300-character
  // entry name above, which ends in ZipEntryNotFound.
  EXPECT_EQ(InvalidArgument, GetLastErrorCode());
}

TEST_F(ZipIOTest, SeekKeepsInsideTheEntry) {
  IOHandle h = io_.OpenFile(Path(u"prefixed.zip", u"DIR/Pack.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  EXPECT_EQ(100, io_.SeekFile(h, 100, kSeekBegin));
  SetLastErrorCode(0);
  EXPECT_EQ(-1, io_.SeekFile(h, -110, kSeekCurrent));  // 10 bytes before the start
  EXPECT_EQ(-1, io_.SeekFile(h, -1, kSeekBegin));
  // Relative to the end this is 200003 - 200004 = -1, one byte before the start.
  EXPECT_EQ(-1, io_.SeekFile(h, -int64_t{kSourceSize} - 1, kSeekEnd));
  EXPECT_EQ(-1, io_.SeekFile(h, 0, 3));
  // A refused seek reports only through its return value and leaves the error code as it was.
  EXPECT_EQ(0, GetLastErrorCode());
  EXPECT_EQ(100, io_.SeekFile(h, 0, kSeekCurrent));  // unchanged
  EXPECT_EQ(source_.substr(100, 8), ReadAt(h, 100, 8));

  EXPECT_EQ(int64_t{kSourceSize} - 5, io_.SeekFile(h, -5, kSeekEnd));
  EXPECT_EQ(int64_t{kSourceSize} + 3, io_.SeekFile(h, 8, kSeekCurrent));  // past the end is allowed
  char buf[4];
  // Preset so that the 0 checked below must have been written by the read.
  uint32_t n = 99;
  EXPECT_TRUE(io_.ReadFile(h, buf, sizeof(buf), &n));
  EXPECT_EQ(0u, n);
  // Offsets past 4 GiB are kept whole, not cut to 32 bits.
  EXPECT_EQ(int64_t{1} << 33, io_.SeekFile(h, int64_t{1} << 33, kSeekBegin));
  EXPECT_EQ(int64_t{1} << 33, io_.SeekFile(h, 0, kSeekCurrent));
  // 2^33 + INT64_MAX does not fit in 64 signed bits; the seek must fail, not wrap to a negative
  // position.
  EXPECT_EQ(-1, io_.SeekFile(h, INT64_MAX, kSeekCurrent));
  EXPECT_EQ(source_.substr(0, 3), ReadAt(h, 0, 3));
  EXPECT_TRUE(io_.CloseFile(h));
}

TEST_F(ZipIOTest, EmptyEntryReadsNothing) {
  IOHandle h = io_.OpenFile(Path(u"a.zip", u"empty.kaz"), true, false, kOpenExisting);
  // An empty entry still yields a valid handle, which sets it apart from a missing one.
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
  // Both handles are positioned before either is read. If they shared a position, a would read at
  // 7 instead of 500.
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
  // A failed read still sets the count to 0, replacing the 4 left by the read before it.
  EXPECT_EQ(0u, n);
  EXPECT_FALSE(io_.ReadFile(a, nullptr, 4, &n));
  EXPECT_EQ(-1, io_.SeekFile(b, 0, kSeekBegin));
  EXPECT_EQ(0, GetLastErrorCode());
  // a and c are closed by the destructor.
}

TEST_F(ZipIOTest, WritingAndAttributesAreNotSupported) {
  IOHandle h = io_.OpenFile(Path(u"a.zip", u"dir\\pack.kaz"), true, false, kOpenExisting);
  ASSERT_NE(0u, h);
  const std::u16string path = Path(u"a.zip", u"dir\\pack.kaz");
  uint32_t n = 77;
  SetLastErrorCode(0);
  EXPECT_FALSE(io_.WriteFile(h, "abc", 3, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(NotSupported, GetLastErrorCode());
  const struct {
    const char* name;
    // Every call is reduced to true for success; for the attribute query that means a result other
    // than kInvalidAttributes.
    std::function<bool()> call;
  } calls[] = {
      {"flush", [&] { return io_.FlushFile(h); }},
      {"truncate", [&] { return io_.TruncateFile(h); }},
      {"get attributes", [&] { return io_.GetAttributes(path) != kInvalidAttributes; }},
      {"set attributes", [&] { return io_.SetAttributes(path, kAttrNormal); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    // Reset for each call, so a code left by the previous one cannot satisfy the check.
    SetLastErrorCode(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(NotSupported, GetLastErrorCode());
  }
  EXPECT_EQ(source_.substr(0, 4), ReadAt(h, 0, 4));  // the entry itself is untouched
}

}  // namespace
}  // namespace kaz
