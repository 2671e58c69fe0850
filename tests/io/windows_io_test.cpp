/*
 * Checks that WindowsIO opens, reads, writes, seeks, truncates and closes native files, and that
 * its failures set the error code of the operation that failed. The fixture gives each test a
 * temporary directory and one IO object; tests make their files through that object and mostly
 * read them back through a second open. The error code is shared state that a successful open
 * leaves alone, hence the resets before many of the provoked failures. Where Windows and POSIX
 * differ in sharing and attributes, the expectations are chosen at compile time.
 */
#include "io/windows_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "platform/file.h"
#include "platform/test_temp_dir.h"

namespace kaz {
namespace {

class WindowsIOTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Creates `name` with `content`; returns its path.
  std::u16string MakeFile(const std::u16string& name, const std::string& content) {
    // kCreateNew refuses an existing file, so a test must use a fresh name for each call.
    std::u16string p = dir_ / name;
    IOHandle h = io_.OpenFile(p, false, true, kCreateNew);
    EXPECT_NE(h, 0u);
    uint32_t n = 0;
    EXPECT_TRUE(io_.WriteFile(h, content.data(), static_cast<uint32_t>(content.size()), &n));
    EXPECT_EQ(n, content.size());
    EXPECT_TRUE(io_.CloseFile(h));
    return p;
  }

  // One read into a 1024-byte buffer, cut to the count returned, so longer content would come back
  // shortened. A failed open gives a marker text that no expected content equals.
  std::string ReadAll(const std::u16string& p) {
    IOHandle h = io_.OpenFile(p, true, false, kOpenExisting);
    if (h == 0) return "<open failed>";
    std::string out(1024, '\0');
    uint32_t n = 0;
    EXPECT_TRUE(io_.ReadFile(h, out.data(), 1024, &n));
    io_.CloseFile(h);
    out.resize(n);
    return out;
  }

  // Members are destroyed in reverse order, so io_ goes before the directory its files live in.
  test::TempDir dir_;
  WindowsIO io_;
};

struct OpenCase {
  const char* what;
  enum { kMissing, kExisting, kReadOnly, kDirectory, kNoParent } target;
  bool read;
  bool write;
  uint32_t disposition;
  int32_t code;          // expected code on failure, 0 for success
  const char* content;   // expected content after a successful open and close
};

TEST_F(WindowsIOTest, DispositionsAndTheirCodes) {
  // Failures split by disposition: kOpenExisting gives OpenFailed, while kCreateNew and the
  // unknown value 7 give CreateFailed. kCreateAlways empties an existing file even if it is
  // read-only, while kOpenExisting leaves its bytes.
  const OpenCase cases[] = {
      {"open missing", OpenCase::kMissing, true, false, kOpenExisting, OpenFailed, nullptr},
      {"create new over existing", OpenCase::kExisting, true, true, kCreateNew, CreateFailed, nullptr},
      {"create new missing", OpenCase::kMissing, false, true, kCreateNew, 0, ""},
      {"create always missing", OpenCase::kMissing, true, true, kCreateAlways, 0, ""},
      {"create always existing truncates", OpenCase::kExisting, false, true, kCreateAlways, 0, ""},
      {"create always over read-only", OpenCase::kReadOnly, true, true, kCreateAlways, 0, ""},
      {"open existing keeps content", OpenCase::kExisting, true, true, kOpenExisting, 0, "old content"},
      {"open a directory", OpenCase::kDirectory, true, false, kOpenExisting, OpenFailed, nullptr},
      {"create in missing directory", OpenCase::kNoParent, true, true, kCreateNew, CreateFailed, nullptr},
      {"unknown disposition", OpenCase::kExisting, true, true, 7, CreateFailed, nullptr},
  };
  int index = 0;
  for (const OpenCase& c : cases) {
    // Each row gets its own name, fa, fb and so on, so no row finds what an earlier one left
    // behind.
    std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + index++));
    std::u16string p = dir_ / name;
    switch (c.target) {
      case OpenCase::kMissing: break;
      case OpenCase::kExisting: MakeFile(name, "old content"); break;
      case OpenCase::kReadOnly:
        MakeFile(name, "old content");
        ASSERT_TRUE(io_.SetAttributes(p, kAttrReadOnly));
        ASSERT_EQ(io_.GetAttributes(p) & kAttrReadOnly, kAttrReadOnly);
        break;
      case OpenCase::kDirectory: ASSERT_TRUE(platform::CreateNativeDirectory(p)); break;
      case OpenCase::kNoParent: p = dir_ / (name + u"\\x\\y"); break;
    }
    // A marker code that no row expects: a failure has to replace it and a success has to keep it.
    SetLastErrorCode(PackRepaired);
    IOHandle h = io_.OpenFile(p, c.read, c.write, c.disposition);
    if (c.code != 0) {
      EXPECT_EQ(h, 0u) << c.what;
      EXPECT_EQ(GetLastErrorCode(), c.code) << c.what;
      continue;
    }
    ASSERT_NE(h, 0u) << c.what;
    EXPECT_EQ(GetLastErrorCode(), PackRepaired) << c.what << ": success leaves the code alone";
    EXPECT_TRUE(io_.CloseFile(h));
    // Reached by successful rows only; failing rows carry a null content, which must not be
    // compared with a string.
    EXPECT_EQ(ReadAll(p), c.content) << c.what;
    EXPECT_EQ(io_.GetAttributes(p) & kAttrReadOnly, 0u) << c.what;
  }
}

TEST_F(WindowsIOTest, ReadWriteCountsAndShortRead) {
  std::u16string p = dir_ / u"data.bin";
  IOHandle h = io_.OpenFile(p, true, true, kCreateNew);
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint32_t n = 1;
  ASSERT_TRUE(io_.WriteFile(h, data.data(), static_cast<uint32_t>(data.size()), &n));
  EXPECT_EQ(n, data.size());
  // Back from the end of the write to offset 100, so 299900 bytes remain for a request of 400000.
  EXPECT_EQ(io_.SeekFile(h, 100, kSeekBegin), 100);
  std::vector<uint8_t> back(400000);
  ASSERT_TRUE(io_.ReadFile(h, back.data(), static_cast<uint32_t>(back.size()), &n));
  EXPECT_EQ(n, data.size() - 100);  // short read at the end is a success
  EXPECT_EQ(std::memcmp(back.data(), data.data() + 100, n), 0);
  ASSERT_TRUE(io_.ReadFile(h, back.data(), 10, &n));
  EXPECT_EQ(n, 0u);
#if defined(_WIN32)
  // Every open shares the file for reading only, so no second open coexists with this handle's
  // write access; the readers below come after it.
  SetLastErrorCode(Success);
  EXPECT_EQ(io_.OpenFile(p, true, false, kOpenExisting), 0u);
  EXPECT_EQ(GetLastErrorCode(), OpenFailed);
  EXPECT_TRUE(io_.FlushFile(h));
  EXPECT_TRUE(io_.CloseFile(h));
  // Marks the handle as closed, so the block at the end of the test does not flush and close it a
  // second time.
  h = 0;
#endif
  // Another opener may read while this handle is open for writing (on POSIX).
  IOHandle r = io_.OpenFile(p, true, false, kOpenExisting);
  ASSERT_NE(r, 0u);
  ASSERT_TRUE(io_.ReadFile(r, back.data(), 5, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(back.data(), data.data(), 5), 0);
  // Writing through a read-only handle and reading through a write-only one fail.
  ASSERT_FALSE(io_.WriteFile(r, data.data(), 5, &n));
  EXPECT_EQ(GetLastErrorCode(), WriteFailed);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(io_.CloseFile(r));
  IOHandle w = io_.OpenFile(p, false, true, kOpenExisting);
  ASSERT_NE(w, 0u);
  n = 99;
  EXPECT_FALSE(io_.ReadFile(w, back.data(), 5, &n));
  EXPECT_EQ(GetLastErrorCode(), ReadFailed);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(io_.CloseFile(w));
  if (h != 0) {
    EXPECT_TRUE(io_.FlushFile(h));
    EXPECT_TRUE(io_.CloseFile(h));
  }
}

TEST_F(WindowsIOTest, SeekMethodsTruncateAndFailures) {
  std::u16string p = MakeFile(u"s.bin", "0123456789");
  IOHandle h = io_.OpenFile(p, true, true, kOpenExisting);
  ASSERT_NE(h, 0u);
  // The file is 10 bytes: 4 from the start, 4 + 2 = 6 from there, and 10 - 3 = 7 from the end.
  EXPECT_EQ(io_.SeekFile(h, 4, kSeekBegin), 4);
  EXPECT_EQ(io_.SeekFile(h, 2, kSeekCurrent), 6);
  EXPECT_EQ(io_.SeekFile(h, -3, kSeekEnd), 7);
  SetLastErrorCode(Success);
  EXPECT_EQ(io_.SeekFile(h, -1, kSeekBegin), -1);
  EXPECT_EQ(GetLastErrorCode(), SeekFailed);
  EXPECT_EQ(io_.SeekFile(h, 0, kSeekCurrent), 7) << "a failed seek does not move";
  SetLastErrorCode(Success);
  EXPECT_EQ(io_.SeekFile(h, 0, 3), -1);
  EXPECT_EQ(GetLastErrorCode(), SeekFailed);
  // Truncation cuts at the current position, so this seek decides that 5 of the 10 bytes stay.
  EXPECT_EQ(io_.SeekFile(h, 5, kSeekBegin), 5);
  EXPECT_TRUE(io_.TruncateFile(h));
  EXPECT_EQ(QueryFileSize(io_, h), 5);
  EXPECT_TRUE(io_.CloseFile(h));
  EXPECT_EQ(ReadAll(p), "01234");
}

TEST_F(WindowsIOTest, SeekToFourGiBMinusOneOnSparseFile) {
  std::u16string p = dir_ / u"sparse.bin";
  IOHandle h = io_.OpenFile(p, true, true, kCreateAlways);
  ASSERT_NE(h, 0u);
  SetLastErrorCode(Success);
  // The low 32 bits of this position are the value Win32's SetFilePointer returns for failure, so
  // a success must be told from an error by more than that value.
  EXPECT_EQ(io_.SeekFile(h, 0xFFFFFFFFll, kSeekBegin), 0xFFFFFFFFll);
  EXPECT_EQ(GetLastErrorCode(), Success);
  uint32_t n = 0;
  // One byte at this position makes the size 0x100000000, the first that needs more than 32 bits.
  ASSERT_TRUE(io_.WriteFile(h, "x", 1, &n));
  EXPECT_EQ(QueryFileSize(io_, h), 0x100000000ll);
  EXPECT_EQ(io_.SeekFile(h, -1, kSeekEnd), 0xFFFFFFFFll);
  char c = 0;
  ASSERT_TRUE(io_.ReadFile(h, &c, 1, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(io_.CloseFile(h));
}

TEST_F(WindowsIOTest, QueryFileSizeKeepsThePosition) {
  std::u16string p = MakeFile(u"q.bin", std::string(1000, 'q'));
  IOHandle h = io_.OpenFile(p, true, false, kOpenExisting);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(io_.SeekFile(h, 123, kSeekBegin), 123);
  EXPECT_EQ(QueryFileSize(io_, h), 1000);
  // The query must leave the position as it was: 123 before it, 123 after it, though the size it
  // gives is 1000.
  EXPECT_EQ(io_.SeekFile(h, 0, kSeekCurrent), 123);
  EXPECT_TRUE(io_.CloseFile(h));
  SetLastErrorCode(Success);
  EXPECT_EQ(QueryFileSize(io_, 0), -1);
  EXPECT_EQ(GetLastErrorCode(), SeekFailed);
}

TEST_F(WindowsIOTest, AttributesAndInvalidHandles) {
  std::u16string p = MakeFile(u"a.txt", "a");
#if defined(_WIN32)
  // Windows marks a new file for archiving (wine reports the bit on every file) and keeps the
  // hidden bit; a file without other bits is normal.
  EXPECT_EQ(io_.GetAttributes(p), kAttrArchive);
  EXPECT_TRUE(io_.SetAttributes(p, kAttrReadOnly | kAttrHidden));
  // The archive bit is masked out because the system may report it besides the bits that were set.
  EXPECT_EQ(io_.GetAttributes(p) & ~kAttrArchive, kAttrReadOnly | kAttrHidden);
  EXPECT_TRUE(io_.SetAttributes(p, kAttrNormal));
  const uint32_t plain = io_.GetAttributes(p);
  EXPECT_TRUE(plain == kAttrNormal || plain == kAttrArchive) << plain;
#else
  EXPECT_EQ(io_.GetAttributes(p), kAttrNormal);
  EXPECT_TRUE(io_.SetAttributes(p, kAttrReadOnly | kAttrHidden));
  EXPECT_EQ(io_.GetAttributes(p), kAttrReadOnly) << "hidden cannot be kept on POSIX";
  EXPECT_TRUE(io_.SetAttributes(p, kAttrNormal));
  EXPECT_EQ(io_.GetAttributes(p), kAttrNormal);
#endif
  EXPECT_EQ(io_.GetAttributes(dir_.path()) & kAttrDirectory, kAttrDirectory);

  SetLastErrorCode(Success);
  EXPECT_EQ(io_.GetAttributes(dir_ / u"missing"), kInvalidAttributes);
  EXPECT_EQ(GetLastErrorCode(), GetAttributesFailed);
  SetLastErrorCode(Success);
  EXPECT_FALSE(io_.SetAttributes(dir_ / u"missing", kAttrNormal));
  EXPECT_EQ(GetLastErrorCode(), SetAttributesFailed);

  // Zero is the failed-open value, the other a number that this test never got from an open.
  const IOHandle bad[] = {0, 0x7FFFFFF0u};
  for (IOHandle h : bad) {
    uint32_t n = 7;
    char c;
    // One reset is enough: each call below sets a different code, so a code left by the previous
    // call cannot satisfy the next check.
    SetLastErrorCode(Success);
    EXPECT_FALSE(io_.ReadFile(h, &c, 1, &n));
    EXPECT_EQ(GetLastErrorCode(), ReadFailed);
    EXPECT_EQ(n, 0u);
    // No count pointer is given, so the failing write must not store through it.
    EXPECT_FALSE(io_.WriteFile(h, &c, 1, nullptr));
    EXPECT_EQ(GetLastErrorCode(), WriteFailed);
    EXPECT_FALSE(io_.FlushFile(h));
    EXPECT_EQ(GetLastErrorCode(), FlushFailed);
    EXPECT_FALSE(io_.TruncateFile(h));
    EXPECT_EQ(GetLastErrorCode(), TruncateFailed);
    EXPECT_FALSE(io_.CloseFile(h));
    EXPECT_EQ(GetLastErrorCode(), CloseFailed);
  }
}

TEST_F(WindowsIOTest, DrivePrefixedPathsNameTheNativeTree) {
  // On POSIX "C:\tmp\...\x" is the native "/tmp/.../x" (any drive letter); on Windows the path
  // has its own drive, and forward slashes name the same file.
  std::u16string p = MakeFile(u"drive.txt", "d");
  // A colon as second character means the path already has a drive, as on Windows; a second prefix
  // would spoil it.
  const bool hasDrive = p.size() > 1 && p[1] == u':';
  IOHandle h = io_.OpenFile(hasDrive ? p : u"C:" + p, true, false, kOpenExisting);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(io_.CloseFile(h));
  std::u16string slashed = hasDrive ? p : u"D:" + p;
  for (char16_t& ch : slashed) {
    if (ch == u'\\') ch = u'/';
  }
  h = io_.OpenFile(slashed, true, false, kOpenExisting);
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(io_.CloseFile(h));
  // An embedded terminator is refused instead of opening a shorter name.
  SetLastErrorCode(Success);
  // The text before the terminator names the existing drive.txt, so a call that stopped there
  // would succeed.
  EXPECT_EQ(io_.OpenFile(p + std::u16string(1, u'\0') + u"x", true, false, kOpenExisting), 0u);
  EXPECT_EQ(GetLastErrorCode(), OpenFailed);
}

}  // namespace
}  // namespace kaz
