// The root object's lifecycle, settings and statistics line.
#include <gtest/gtest.h>

#include "api/kaz_helper.h"
#include "api/usage_line.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "kaz.h"
#include "platform/file.h"
#include "support/host_text.h"

namespace kaz {

using support::ToHost;

namespace {

// Takes a root through Init, Uninit and release, and checks its settings, its cache limit and the
// statistics text. Init starts the preloader and Uninit stops it; calling either out of turn fails
// with its own code and a log line. Uninit puts the work directory back to the platform's default
// but leaves the cache limit alone. Settings are checked on a KAZHelper built directly, whose
// accessors for testing expose them, while CreateKAZ and ReleaseKAZ are used where the release
// itself is the subject.
TEST(RootLifecycle, ReleaseOfNullFailsWithCode1AndNoLine) {
  test::LogCapture log;
  SetLastErrorCode(Success);
  EXPECT_FALSE(ReleaseKAZ(nullptr));
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RootLifecycle, InitTwiceAndUninitTwiceFailWithTheirCodes) {
  KAZHelper root;
  test::LogCapture log;
  EXPECT_FALSE(root.IsInitialized());
  EXPECT_FALSE(root.Uninit());
  EXPECT_EQ(root.GetLastError(), NotInitialized);
  ASSERT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  EXPECT_TRUE(root.PreloaderForTesting().IsRunning());
  EXPECT_FALSE(root.Init(KAZHelper::kDefaultCacheLimit));
  EXPECT_EQ(root.GetLastError(), AlreadyInitialized);
  EXPECT_TRUE(root.Uninit());
  EXPECT_FALSE(root.PreloaderForTesting().IsRunning());
  EXPECT_FALSE(root.Uninit());
  EXPECT_EQ(root.GetLastError(), NotInitialized);
  // A new Init after Uninit works.
  EXPECT_TRUE(root.Init(KAZHelper::kDefaultCacheLimit));
  EXPECT_TRUE(root.Uninit());
  const auto lines = log.Lines();
  // One line for each failed call: Uninit before Init, the second Init, and the second Uninit. The
  // calls that succeed log nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], u"[KAZ][ERROR]KAZHelper::Uninit() KAZHelper未初始化\n");
  EXPECT_EQ(lines[1], u"[KAZ][ERROR]KAZHelper::Init() KAZHelper已经初始化\n");
}

TEST(RootLifecycle, UninitRestoresDefaultsButKeepsTheCacheLimit) {
  KAZHelper root;
  // 1 MiB differs from the default limit, so a limit reset by Uninit would be noticed below.
  ASSERT_TRUE(root.Init(1u << 20));
  EXPECT_EQ(root.CacheForTesting().ByteLimit(), 1u << 20);
  ASSERT_TRUE(root.SetWorkDirectory(KAZ_TEXT("\\somewhere\\else")));
  root.SetPacksFirst(false);
  ASSERT_TRUE(root.Uninit());
  // "C:\" on Windows; the drive-less root "\" on POSIX.
  EXPECT_EQ(root.WorkDirectoryForTesting(), platform::DefaultWorkDirectory());
  EXPECT_EQ(root.CacheForTesting().ByteLimit(), 1u << 20);
}

TEST(RootLifecycle, WorkDirectoryMustNormaliseToAnAbsolutePath) {
  struct Case {
    const char16_t* path;
    bool ok;
    const char16_t* stored;
  };
  const Case cases[] = {
      {u"D:\\game\\", true, u"D:\\game"},
      {u"  /game/data/ ", true, u"\\game\\data"},
      {u"data", false, nullptr},
      {u"", false, nullptr},
      {u"\\..\\x", false, nullptr},
      {nullptr, false, nullptr},
  };
  KAZHelper root;
  for (const Case& c : cases) {
    // Gives each case a known starting directory, so that a refused path can be seen to leave it
    // unchanged.
    ASSERT_TRUE(root.SetWorkDirectory(KAZ_TEXT("\\before")));
    SetLastErrorCode(Success);
    EXPECT_EQ(root.SetWorkDirectory(ToHost(c.path)), c.ok) << (c.path ? "path" : "null");
    if (c.ok) {
      EXPECT_EQ(root.WorkDirectoryForTesting(), c.stored);
    } else {
      EXPECT_EQ(root.GetLastError(), InvalidArgument);
      EXPECT_EQ(root.WorkDirectoryForTesting(), u"\\before");
    }
  }
  std::u16string tooLong(600, u'a');
  // The leading separator makes the path absolute, so only its length is wrong.
  tooLong[0] = u'\\';
  EXPECT_FALSE(root.SetWorkDirectory(ToHost(tooLong)));
  EXPECT_EQ(root.GetLastError(), InvalidArgument);
}

TEST(RootLifecycle, StatisticsLineFormat) {
  FileDataCache cache(KAZHelper::kDefaultCacheLimit);
  ReadStatistics none;
  // With no file opened the per-file averages have no divisor, and they are printed as 0.
  EXPECT_EQ(FormatStatisticsLine(none, cache), u"0;0;0;0;52428800;0.000");
  ReadStatistics some;
  some.filesOpened = 4;
  some.bytesRead = 10000;
  some.storedBytesOpened = 6000;
  some.readClockTicks = 40;
  // The second to fourth fields are averages over the 4 files: 10000 / 4 = 2500, 6000 / 4 = 1500
  // and 40 / 4 = 10.
  EXPECT_EQ(FormatStatisticsLine(some, cache), u"4;2500;1500;10;52428800;0.000");
}

TEST(RootLifecycle, SetCacheLimitTrimsOnlyWhenLowered) {
  KAZHelper root;
  FileDataCache& cache = root.CacheForTesting();
  cache.AddFileSystem(1, 1);
  // Eight blocks of 4096 bytes, 32768 in all, far below the default limit.
  std::vector<uint8_t> data(8 * 4096, 7);
  cache.Insert(1, 0, static_cast<uint32_t>(data.size()), 0, data.data(),
               static_cast<uint32_t>(data.size()));
  ASSERT_EQ(cache.UsedBytes(), 8u * 4096);
  root.SetCacheLimit(KAZHelper::kDefaultCacheLimit);
  EXPECT_EQ(cache.UsedBytes(), 8u * 4096);
  // Lowering the limit to 8192 drops six of the eight blocks at once, without waiting for another
  // insertion.
  root.SetCacheLimit(2 * 4096);
  EXPECT_EQ(cache.UsedBytes(), 2u * 4096);
  EXPECT_EQ(cache.ByteLimit(), 2u * 4096);
}

TEST(RootLifecycle, DestroyingAnInitialisedRootStopsItsWorker) {
  KAZ* root = CreateKAZ();
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(root->Init(KAZHelper::kDefaultCacheLimit));
  // Uninit is left out on purpose: the root is released while its preloader is still running.
  EXPECT_TRUE(ReleaseKAZ(root));
}

}  // namespace
}  // namespace kaz
