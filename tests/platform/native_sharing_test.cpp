// Several openers of one native file: readers together, readers beside a writer, two writers.
#include <gtest/gtest.h>

#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace kaz::platform {
namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;  // every open shares reading only
#else
constexpr bool kWindows = false;
#endif

TEST(NativeSharing, WhoMayOpenAFileThatIsOpen) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::u16string path = dir / u"shared.bin";
  ASSERT_TRUE(support::WriteWholeFile(path, {'a', 'b', 'c'}));
  struct Case {
    const char* what;
    bool firstWrites;
    bool secondWrites;
    bool secondOpens;  // on Windows; POSIX lets every second opener in
  };
  const Case cases[] = {
      {"reader beside a reader", false, false, true},
      {"reader beside a writer", true, false, false},
      {"writer beside a reader", false, true, false},
      {"writer beside a writer", true, true, false},
  };
  for (const Case& c : cases) {
    NativeFile first = OpenNativeFile(path, true, c.firstWrites, kNativeOpenExisting);
    ASSERT_NE(first, kNoNativeFile) << c.what;
    NativeFile second = OpenNativeFile(path, true, c.secondWrites, kNativeOpenExisting);
    EXPECT_EQ(second != kNoNativeFile, c.secondOpens || !kWindows) << c.what;
    if (second != kNoNativeFile) {
      char seen[3] = {};
      uint32_t n = 0;
      EXPECT_TRUE(ReadNativeFile(second, seen, sizeof seen, &n)) << c.what;
      EXPECT_EQ(std::string(seen, n), "abc") << c.what;
      EXPECT_TRUE(CloseNativeFile(second));
    }
    EXPECT_TRUE(CloseNativeFile(first));
  }
}

}  // namespace
}  // namespace kaz::platform
