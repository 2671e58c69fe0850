// Native files around the interface's size limit of 2 GiB - 1 bytes, made sparse so that no data
// is written: below it they are opened and measured without being read whole, above it they are
// refused (with a line naming them) or reported with a size no file can have, never as a file of
// the size's low 32 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "fs/win_file_sys.h"
#include "platform/file.h"
#include "support/host_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using support::TempDir;

constexpr uint64_t kGiB = 1ull << 30;

class WinFileSysSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fsId_ = fs_.Load(dir_.path(), nullptr, 0, true, nullptr);
    ASSERT_NE(0u, fsId_);
  }

  // A sparse file of `size` bytes at \<name>; skips the test where the system cannot keep one.
  void MakeSparse(const std::u16string& name, uint64_t size) {
    std::string why;
    if (!support::MakeSparseFile(dir_ / name, size, &why)) GTEST_SKIP() << "no sparse files: " << why;
  }

  TempDir dir_;
  IdAllocator fsIds_;
  IdAllocator handles_;
  WinFileSys fs_{&fsIds_, &handles_, nullptr};
  uint32_t fsId_ = 0;
};

TEST_F(WinFileSysSizeTest, SizesAroundTheLimit) {
  struct Case {
    const char* what;
    uint64_t size;
  };
  const Case kCases[] = {
      {"2^31 - 1, the largest", 0x7FFFFFFFull},
      {"2^31", 0x80000000ull},
      {"2.5 GiB (negative as a signed size)", 5 * kGiB / 2},
      {"4 GiB (its low half 0)", 4 * kGiB},
      {"4 GiB + 100 (its low half 100)", 4 * kGiB + 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + (&c - kCases)));
    MakeSparse(name, c.size);
    if (HasFatalFailure() || IsSkipped()) return;
    const std::u16string path = u"\\" + name;
    const bool fits = c.size <= kMaxFileSize;

    FileInfo info{};
    ASSERT_TRUE(fs_.GetFileInfo(path, &info));
    EXPECT_EQ(0u, info.attributes & kAttrDirectory);
    EXPECT_EQ(fits ? static_cast<uint32_t>(c.size) : kInvalidFileSize, info.size);

    FileInfo child{};
    IFileIterator* it = fs_.FindFirstChild(u"\\", &child);
    ASSERT_NE(nullptr, it);
    EXPECT_EQ(name, support::FromHost(child.name));
    EXPECT_EQ(info.size, child.size) << "enumeration reports the size as GetFileInfo does";
    EXPECT_FALSE(fs_.FindNextChild(it, &child));
    fs_.FindClose(it);

    test::LogCapture log;
    SetLastErrorCode(Success);
    const uint32_t size = fs_.GetFileSize(path);
    const uint32_t handle = fs_.OpenFile(path);
    if (fits) {
      EXPECT_EQ(c.size, size);
      ASSERT_NE(0u, handle);
      EXPECT_EQ(c.size, fs_.GetFileSize(handle));
      // The last byte and the end, without reading the rest.
      EXPECT_EQ(static_cast<int32_t>(c.size - 1), fs_.SeekFile(handle, -1, kFromEnd));
      uint8_t bytes[2] = {0xAA, 0xAA};
      uint32_t got = 0;
      ASSERT_TRUE(fs_.ReadFile(handle, bytes, 2, &got));
      EXPECT_EQ(1u, got);
      EXPECT_EQ(0, bytes[0]);
      ASSERT_TRUE(fs_.ReadFile(handle, bytes, 2, &got));
      EXPECT_EQ(0u, got);
      EXPECT_TRUE(fs_.CloseFile(handle));
      EXPECT_EQ(Success, GetLastErrorCode());
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(kInvalidFileSize, size);
      EXPECT_EQ(0u, handle);
      if (handle != 0) fs_.CloseFile(handle);
      EXPECT_EQ(OpenFailed, GetLastErrorCode());
      const std::vector<std::u16string> lines = log.Lines();
      EXPECT_EQ(2u, lines.size());
      for (const std::u16string& line : lines) {
        EXPECT_NE(std::u16string::npos, line.find(u"\\" + name)) << "each line names the file";
      }
    }
    ASSERT_TRUE(fs_.DeleteFile(path)) << "a file too large to read can still be deleted";
  }
}

// A file opened small that grows past the limit is refused by the next measurement. POSIX only:
// on Windows no one may write to a file while this file system has it open.
TEST_F(WinFileSysSizeTest, FileGrownPastTheLimitWhileOpen) {
#if defined(_WIN32)
  GTEST_SKIP() << "an open file cannot be grown by another opener on Windows";
#else
  MakeSparse(u"grows", 100);
  if (IsSkipped()) return;
  const uint32_t handle = fs_.OpenFile(u"\\grows");
  ASSERT_NE(0u, handle);
  const platform::NativeFile writer =
      platform::OpenNativeFile(dir_ / u"grows", false, true, platform::kNativeOpenExisting);
  ASSERT_NE(platform::kNoNativeFile, writer);
  ASSERT_TRUE(platform::SeekNativeFile(writer, static_cast<int64_t>(4 * kGiB + 100), platform::kNativeSeekBegin, nullptr));
  ASSERT_TRUE(platform::TruncateNativeFile(writer));
  platform::CloseNativeFile(writer);

  test::LogCapture log;
  uint8_t byte = 0;
  uint32_t got = 7;
  SetLastErrorCode(Success);
  EXPECT_FALSE(fs_.ReadFile(handle, &byte, 1, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  SetLastErrorCode(Success);
  EXPECT_EQ(kInvalidFileSize, fs_.GetFileSize(handle));
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  SetLastErrorCode(Success);
  EXPECT_EQ(-1, fs_.SeekFile(handle, 0, kFromEnd));
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  EXPECT_EQ(0, fs_.SeekFile(handle, 0, kFromCurrent)) << "the position stays";
  const std::vector<std::u16string> lines = log.Lines();
  EXPECT_EQ(3u, lines.size());
  for (const std::u16string& line : lines) {
    EXPECT_NE(std::u16string::npos, line.find(u"\\grows")) << "each line names the file";
  }
  EXPECT_TRUE(fs_.CloseFile(handle));
#endif
}

}  // namespace
}  // namespace kaz
