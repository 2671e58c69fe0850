// Positioned reads: the native one-call form and the seek-and-read default give the same bytes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/error.h"
#include "io/windows_io.h"
#include "support/io_wrappers.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

// Uses the base class's ReadFileAt (seek, then read).
class SeekingIO : public support::IOWrapper {
 public:
  SeekingIO() : IOWrapper(std::make_unique<WindowsIO>()) {}
  // The qualified call binds to the base class's form and skips virtual dispatch; a plain
  // ReadFileAt here would call this override again without end.
  bool ReadFileAt(IOHandle h, uint64_t offset, void* dest, uint32_t count, uint32_t* bytesRead) override {
    return KAZ_IO::ReadFileAt(h, offset, dest, count, bytesRead);
  }
};

TEST(ReadFileAt, NativeAndDefaultFormsAgree) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<uint8_t> bytes(10000);
  // Seven is odd, so the pattern repeats only after 256 bytes; a read that lands a few bytes off
  // shows up in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(dir.WriteFile("f", bytes));
  WindowsIO native;
  SeekingIO seeking;
  for (KAZ_IO* io : {static_cast<KAZ_IO*>(&native), static_cast<KAZ_IO*>(&seeking)}) {
    const IOHandle h = io->OpenFile(dir / u"f", true, false, kOpenExisting);
    ASSERT_NE(h, 0u);
    struct Case {
      uint64_t offset;
      uint32_t count;
      uint32_t expected;
    };
    // The file holds 10000 bytes: 100 asked at 9990 gives the last 10, and a read at or past the
    // end succeeds with a count of 0.
    const Case cases[] = {{0, 100, 100}, {9990, 100, 10}, {10000, 5, 0}, {20000, 5, 0}, {4096, 4096, 4096}};
    for (const Case& c : cases) {
      std::vector<uint8_t> out(c.count);
      // Starts at a value no case expects, so a call that leaves the count unset is caught.
      uint32_t got = 99;
      ASSERT_TRUE(io->ReadFileAt(h, c.offset, out.data(), c.count, &got)) << c.offset;
      ASSERT_EQ(got, c.expected) << c.offset;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, bytes.begin() + static_cast<long>(c.offset)));
    }
    EXPECT_TRUE(io->CloseFile(h));
  }
  // The native form leaves the position alone.
  const IOHandle h = native.OpenFile(dir / u"f", true, false, kOpenExisting);
  ASSERT_EQ(native.SeekFile(h, 123, kSeekBegin), 123);
  uint8_t b[4];
  uint32_t got = 0;
  // Reading at 5000 must not move the position from 123; this is asked of the native form alone.
  ASSERT_TRUE(native.ReadFileAt(h, 5000, b, 4, &got));
  EXPECT_EQ(native.SeekFile(h, 0, kSeekCurrent), 123);
  native.CloseFile(h);
  // A closed handle fails with code 5.
  SetLastErrorCode(Success);
  EXPECT_FALSE(native.ReadFileAt(0, 0, b, 4, &got));
  EXPECT_EQ(GetLastErrorCode(), ReadFailed);
}

}  // namespace
}  // namespace kaz
