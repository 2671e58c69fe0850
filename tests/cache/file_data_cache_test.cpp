#include "cache/file_data_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "cache/counting_fetcher.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using test::CountingFetcher;
using test::MakeContent;
using Stretch = std::pair<uint32_t, uint32_t>;

constexpr uint32_t kPage = kCachePageSize;

// One cache, one fetcher, file system 1 with a table of 8 files; file 0 of `size` bytes.
class CacheTest : public ::testing::Test {
 protected:
  // The cache is replaced, so pages and counters from an earlier call are gone, but fetcher_
  // stays: its mode, call log and failOnCall are reset, while sliceSize, failCode and files other
  // than 0 carry over. Tests that need another mode must set it after this call.
  void Setup(uint32_t limit, uint32_t size, uint32_t fsId = 1) {
    cache_ = std::make_unique<FileDataCache>(limit);
    cache_->AddFileSystem(fsId, 8);
    fsId_ = fsId;
    fetcher_.SetFile(0, MakeContent(size, 1));
    fetcher_.calls.clear();
    fetcher_.mode = CountingFetcher::Mode::kExact;
    fetcher_.failOnCall = 0;
  }

  // Reads [offset, offset+count) of `file` and checks the bytes against the source.
  void ReadAndCheck(uint32_t offset, uint32_t count, uint32_t file = 0) {
    const std::vector<uint8_t>& src = fetcher_.File(file);
    // The 16 extra bytes of 0xEE show a write past the range, and the odd start value of
    // `delivered` shows a read that never sets it. The range must lie inside the file, because the
    // full count is expected back.
    std::vector<uint8_t> dest(count + 16, 0xEE);
    uint32_t delivered = 12345;
    CacheReadContext ctx{cache_.get(), &fetcher_, fsId_};
    ASSERT_TRUE(CachedRead(ctx, file, file, static_cast<uint32_t>(src.size()), dest.data(),
                           offset, count, &delivered));
    ASSERT_EQ(count, delivered);
    ASSERT_EQ(0, std::memcmp(dest.data(), src.data() + offset, count))
        << "offset " << offset << " count " << count;
    for (uint32_t i = count; i < dest.size(); ++i) {
      ASSERT_EQ(0xEE, dest[i]) << "written past the range";
    }
  }

  // Looks only at file systems 0 to 3, files 0 to 7 and pages 0 to 63. A comparison with
  // UsedBytes() therefore holds only while a test stays inside these bounds, as the one with
  // 30-page files does.
  uint32_t PagesHeld() const {
    uint32_t n = 0;
    for (uint32_t fs = 0; fs < 4; ++fs)
      for (uint32_t f = 0; f < 8; ++f)
        for (uint32_t p = 0; p < 64; ++p) n += cache_->IsPageCached(fs, f, p) ? 1 : 0;
    return n;
  }

  std::unique_ptr<FileDataCache> cache_;
  CountingFetcher fetcher_;
  uint32_t fsId_ = 1;
};

TEST_F(CacheTest, FullyCachedReadFetchesNothingAndCountsHits) {
  Setup(1 << 20, 40000);
  ReadAndCheck(0, 40000);
  EXPECT_EQ(1u, fetcher_.calls.size());
  EXPECT_EQ(0u, cache_->HitPages());
  // Lookups count pages, not reads. 40000 bytes span 10 pages, all looked up and none found; bytes
  // 5000 to 24999 span pages 1 to 6, so the totals become 6 hits of 16.
  EXPECT_EQ(10u, cache_->LookupPages());

  fetcher_.calls.clear();
  ReadAndCheck(5000, 20000);  // touches pages 1..6
  EXPECT_TRUE(fetcher_.calls.empty());
  EXPECT_EQ(6u, cache_->HitPages());
  EXPECT_EQ(16u, cache_->LookupPages());
  EXPECT_DOUBLE_EQ(6.0 / 16.0, cache_->HitRatio());
}

TEST_F(CacheTest, CachedMiddlePagesSplitTheFetchInTwo) {
  Setup(1 << 20, 20 * kPage + 300);
  ReadAndCheck(3 * kPage, 3 * kPage);  // pages 3, 4, 5
  fetcher_.calls.clear();

  // The range ends at byte 37014, inside page 9, yet both stretches start and end on page
  // boundaries: pages 0 to 2, then 6 to 9, with the cached pages 3 to 5 left out.
  ReadAndCheck(100, 9 * kPage + 50);  // pages 0..9, end not aligned
  EXPECT_EQ((std::vector<Stretch>{{0, 3 * kPage}, {6 * kPage, 4 * kPage}}), fetcher_.calls);

  // The stretch after the cached pages ends at the file's end when that comes first.
  fetcher_.calls.clear();
  ReadAndCheck(12 * kPage, 2 * kPage);  // pages 12, 13
  fetcher_.calls.clear();
  ReadAndCheck(11 * kPage + 7, 9 * kPage);  // up to the file's end (20 pages + 300)
  EXPECT_EQ((std::vector<Stretch>{{11 * kPage, kPage}, {14 * kPage, 6 * kPage + 300}}),
            fetcher_.calls);
}

TEST_F(CacheTest, ReadsAtManyOffsetsMatchTheSourceForEveryFetcherShape) {
  struct Case {
    const char* name;
    CountingFetcher::Mode mode;
    uint32_t sliceSize;
    uint32_t limit;
  };
  const Case cases[] = {
      {"exact, roomy", CountingFetcher::Mode::kExact, 0, 1 << 22},
      {"exact, tight", CountingFetcher::Mode::kExact, 0, 5 * kPage + 1},
      {"exact, nothing stored", CountingFetcher::Mode::kExact, 0, 0},
      {"whole file", CountingFetcher::Mode::kWholeFile, 0, 1 << 22},
      {"whole file, tight", CountingFetcher::Mode::kWholeFile, 0, 3 * kPage},
      {"slices 4096", CountingFetcher::Mode::kSlices, 4096, 1 << 22},
      {"slices 65536", CountingFetcher::Mode::kSlices, 65536, 1 << 22},
      {"slices 65536, tight", CountingFetcher::Mode::kSlices, 65536, 7 * kPage},
      {"slices 6000 (not page multiples)", CountingFetcher::Mode::kSlices, 6000, 1 << 22},
  };
  const uint32_t sizes[] = {1, 4095, 4096, 4097, 200000};
  for (const Case& c : cases) {
    for (uint32_t size : sizes) {
      SCOPED_TRACE(testing::Message() << c.name << ", size " << size);
      Setup(c.limit, size);
      // Set after Setup, which puts the mode back to kExact. The sliceSize of 0 in some rows is
      // never used as a divisor, since only kSlices divides by it.
      fetcher_.mode = c.mode;
      fetcher_.sliceSize = c.sliceSize;
      // Offsets and lengths across page and slice boundaries, repeated so that later reads mix
      // cached and missing pages.
      const uint32_t offsets[] = {0, 1, 4095, 4096, 4097, 6000, 65535, 65536, 100000, size - 1};
      const uint32_t lengths[] = {1, 10, 4095, 4096, 4097, 8193, 70000, size};
      for (int round = 0; round < 2; ++round) {
        for (uint32_t off : offsets) {
          if (off >= size) continue;
          for (uint32_t len : lengths) {
            const uint32_t n = len < size - off ? len : size - off;
            ASSERT_NO_FATAL_FAILURE(ReadAndCheck(off, n));
            // Storage goes by whole pages, so the bound is the limit rounded up: with 5 pages + 1
            // byte up to 6 pages may be held, with a limit of 0 none.
            ASSERT_LE(cache_->UsedBytes(), (c.limit + kPage - 1) / kPage * kPage);
          }
        }
      }
    }
  }
}

TEST_F(CacheTest, NeverHoldsMoreThanItsLimitAndCountsHeldPagesExactly) {
  const uint32_t limits[] = {kPage, 5 * kPage + 100, 16 * kPage};
  for (uint32_t limit : limits) {
    SCOPED_TRACE(limit);
    Setup(limit, 30 * kPage);
    // Four files of about 30 pages each far exceed the largest limit of 16 pages, so files have to
    // compete for room. The lengths of files 1 to 3 are no page multiples, which brings partly
    // filled last pages in.
    for (uint32_t f = 1; f < 4; ++f) fetcher_.SetFile(f, MakeContent(30 * kPage - f * 77, f + 1));
    uint32_t x = 7;
    for (int i = 0; i < 200; ++i) {
      x = x * 1103515245u + 12345u;
      const uint32_t file = (x >> 8) % 4;
      const uint32_t size = static_cast<uint32_t>(fetcher_.File(file).size());
      const uint32_t off = (x >> 4) % size;
      const uint32_t len = 1 + (x >> 12) % (size - off < 5 * kPage ? size - off : 5 * kPage);
      ASSERT_NO_FATAL_FAILURE(ReadAndCheck(off, len, file));
      ASSERT_LE(cache_->UsedBytes(), (limit + kPage - 1) / kPage * kPage);
      ASSERT_EQ(cache_->UsedBytes(), PagesHeld() * kPage);
    }
  }
}

TEST_F(CacheTest, FullCacheReusesTheLeastRecentlyUsedPage) {
  Setup(3 * kPage, 10 * kPage);
  fetcher_.SetFile(1, MakeContent(2 * kPage, 9));
  ReadAndCheck(0, 1);
  ReadAndCheck(kPage, 1);
  ReadAndCheck(2 * kPage, 1);
  ReadAndCheck(10, 20);  // page 0 becomes the most recent; page 1 is now the oldest
  ReadAndCheck(0, 1, 1);  // another file takes over page 1's memory
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 0));
  EXPECT_FALSE(cache_->IsPageCached(1, 0, 1));
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 2));
  EXPECT_TRUE(cache_->IsPageCached(1, 1, 0));
  EXPECT_EQ(3 * kPage, cache_->UsedBytes());

  // The file that lost the page fetches exactly that page again.
  fetcher_.calls.clear();
  ReadAndCheck(0, 3 * kPage);
  EXPECT_EQ((std::vector<Stretch>{{kPage, kPage}}), fetcher_.calls);
}

TEST_F(CacheTest, FullCacheReusesThePageUsedLeastRecentlyAcrossFiles) {
  struct Case {
    std::vector<uint32_t> usedAgain;  // files whose page is read again after all were stored
    uint32_t reused;                  // the file whose page gives way to file 4's
  };
  const Case cases[] = {
      {{}, 0}, {{0}, 1}, {{0, 1}, 2}, {{2}, 0}, {{0, 2}, 1}, {{1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "reused " << c.reused);
    Setup(4 * kPage, kPage);
    for (uint32_t f = 0; f < 5; ++f) fetcher_.SetFile(f, MakeContent(kPage, 10 + f));
    for (uint32_t f = 0; f < 4; ++f) ReadAndCheck(0, kPage, f);
    for (uint32_t f : c.usedAgain) ReadAndCheck(7, 100, f);
    ReadAndCheck(0, kPage, 4);
    for (uint32_t f = 0; f < 5; ++f) {
      EXPECT_EQ(f != c.reused, cache_->IsPageCached(1, f, 0)) << "file " << f;
    }
    EXPECT_EQ(4 * kPage, cache_->UsedBytes());
  }
}

// Ten pages arrive where there is room for three. They go in by ascending page number, later ones
// taking over the oldest, so 7, 8 and 9 remain.
TEST_F(CacheTest, InsertionLargerThanTheCacheKeepsItsOwnLastPages) {
  Setup(3 * kPage, 10 * kPage);
  ReadAndCheck(0, 10 * kPage);
  for (uint32_t p = 0; p < 7; ++p) EXPECT_FALSE(cache_->IsPageCached(1, 0, p)) << p;
  for (uint32_t p = 7; p < 10; ++p) EXPECT_TRUE(cache_->IsPageCached(1, 0, p)) << p;
  ReadAndCheck(0, 10 * kPage);  // still correct with pages reused under the read
}

TEST_F(CacheTest, SetLimitTrimsOldestPagesOnlyWhenLowered) {
  Setup(8 * kPage, 8 * kPage);
  for (uint32_t p = 0; p < 8; ++p) ReadAndCheck(p * kPage, 1);
  EXPECT_EQ(8 * kPage, cache_->UsedBytes());

  cache_->SetLimit(16 * kPage);
  EXPECT_EQ(8 * kPage, cache_->UsedBytes());

  cache_->SetLimit(5 * kPage);
  EXPECT_EQ(5 * kPage, cache_->UsedBytes());
  for (uint32_t p = 0; p < 3; ++p) EXPECT_FALSE(cache_->IsPageCached(1, 0, p)) << p;
  for (uint32_t p = 3; p < 8; ++p) EXPECT_TRUE(cache_->IsPageCached(1, 0, p)) << p;

  // 8193 bytes leave 2 pages, so trimming rounds the limit down, whereas the fill tests above
  // accept a limit rounded up.
  cache_->SetLimit(2 * kPage + 1);  // not page-aligned: at most the limit is kept
  EXPECT_EQ(2 * kPage, cache_->UsedBytes());
  cache_->SetLimit(0);
  EXPECT_EQ(0u, cache_->UsedBytes());
  EXPECT_EQ(0u, PagesHeld());
}

TEST_F(CacheTest, LimitZeroStoresNothingButStillCountsLookups) {
  Setup(0, 5 * kPage);
  ReadAndCheck(0, 5 * kPage);
  ReadAndCheck(0, 5 * kPage);
  EXPECT_EQ(2u, fetcher_.calls.size());
  EXPECT_EQ(0u, cache_->UsedBytes());
  EXPECT_EQ(10u, cache_->LookupPages());
  EXPECT_EQ(0u, cache_->HitPages());
}

// Without a table there is nowhere to keep pages, so both reads reach the fetcher and not even a
// lookup is counted, unlike with the limit of 0 above.
TEST_F(CacheTest, FileSystemWithoutTableIsReadButNeitherStoredNorCounted) {
  Setup(1 << 20, 5 * kPage, /*fsId=*/1);
  fsId_ = 2;  // never given a table, like a native directory
  ReadAndCheck(0, 5 * kPage);
  ReadAndCheck(0, 5 * kPage);
  EXPECT_EQ(2u, fetcher_.calls.size());
  EXPECT_EQ(0u, cache_->UsedBytes());
  EXPECT_EQ(0u, cache_->LookupPages());

  fsId_ = 5000;  // beyond the slot array
  ReadAndCheck(1, 100);
  EXPECT_EQ(0u, cache_->UsedBytes());
}

TEST_F(CacheTest, NullCacheFetchesEverything) {
  fetcher_.SetFile(0, MakeContent(3 * kPage, 4));
  std::vector<uint8_t> dest(3 * kPage);
  uint32_t delivered = 0;
  CacheReadContext ctx{nullptr, &fetcher_, 1};
  ASSERT_TRUE(CachedRead(ctx, 0, 0, 3 * kPage, dest.data(), 10, 3 * kPage - 10, &delivered));
  EXPECT_EQ(3 * kPage - 10, delivered);
  EXPECT_EQ(0, std::memcmp(dest.data(), fetcher_.File(0).data() + 10, delivered));
}

TEST_F(CacheTest, FileIndexBeyondTheTableIsNotStored) {
  Setup(1 << 20, 2 * kPage);
  fetcher_.SetFile(8, MakeContent(2 * kPage, 3));
  ReadAndCheck(0, 2 * kPage, 8);
  EXPECT_EQ(0u, cache_->UsedBytes());
}

TEST_F(CacheTest, LargeDeliveryIsServedWithoutBeingStored) {
  struct Case {
    uint32_t limit;
    bool stored;
  };
  // 12 MiB delivered: stored only when it is under a third of the limit.
  const uint32_t size = 12u << 20;
  // A third of 30 MiB is 10 and a third of 36 MiB is exactly 12, so the 12 MiB delivered are under
  // neither and nothing is kept; a third of 40 MiB is about 13.3. The read asks for 100 bytes, but
  // the size of the whole delivery decides.
  const Case cases[] = {{30u << 20, false}, {36u << 20, false}, {40u << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Setup(c.limit, size);
    fetcher_.mode = CountingFetcher::Mode::kWholeFile;
    ReadAndCheck(5000, 100);
    EXPECT_EQ(c.stored ? size : 0u, cache_->UsedBytes());
  }
  // Under 10 MiB is always stored, whatever the limit.
  Setup(12u << 20, (10u << 20) - 1);
  fetcher_.mode = CountingFetcher::Mode::kWholeFile;
  ReadAndCheck(0, 10);
  EXPECT_EQ((10u << 20), cache_->UsedBytes());
}

TEST_F(CacheTest, WholeSliceDeliveredBeforeThePageIsCopiedFromTheRightPlace) {
  Setup(1 << 20, 4 * 65536);
  fetcher_.mode = CountingFetcher::Mode::kSlices;
  fetcher_.sliceSize = 65536;
  // The read falls in page 21, so one page at 86016 is requested, but the slice from 65536 to
  // 131072 arrives. The wanted page then lies 20480 bytes into the buffer, and copying from the
  // buffer's start would deliver wrong bytes. All 16 pages of the slice are kept.
  ReadAndCheck(65536 + 5 * kPage + 3, 100);
  EXPECT_EQ((std::vector<Stretch>{{65536 + 5 * kPage, kPage}}), fetcher_.calls);
  for (uint32_t p = 16; p < 32; ++p) EXPECT_TRUE(cache_->IsPageCached(1, 0, p)) << p;
  EXPECT_EQ(16 * kPage, cache_->UsedBytes());
}

TEST_F(CacheTest, LookupWholeCopiesAndCountsOnlyWhenEveryPageIsHeld) {
  // Pages 0..4 and 6..10 held (page 10 is the file's last, 300 bytes); page 5 is not.
  Setup(1 << 20, 10 * kPage + 300);
  ReadAndCheck(0, 5 * kPage);
  ReadAndCheck(6 * kPage, 4 * kPage + 300);
  const std::vector<uint8_t>& src = fetcher_.File(0);
  struct Case {
    uint32_t offset, count;
    bool served;
    uint32_t pages;  // touched by the range
  };
  const Case cases[] = {
      {0, 5 * kPage, true, 5},
      {100, 4 * kPage, true, 5},
      {6 * kPage + 7, 4 * kPage + 293, true, 5},  // up to the file's end
      {10 * kPage, 300, true, 1},
      {4 * kPage + 1, kPage, false, 2},  // reaches page 5
      {5 * kPage, 1, false, 1},
      {10 * kPage, 2 * kPage, false, 2},  // past the file's last page
      {0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
    const uint32_t lookups = cache_->LookupPages();
    const uint32_t hits = cache_->HitPages();
    std::vector<uint8_t> dest(c.count + 16, 0xEE);
    EXPECT_EQ(c.served, cache_->LookupWhole(1, 0, c.offset, c.count, dest.data()));
    const uint32_t counted = c.served ? c.pages : 0;
    EXPECT_EQ(lookups + counted, cache_->LookupPages());
    EXPECT_EQ(hits + counted, cache_->HitPages());
    const uint32_t copied = c.served ? c.count : 0;
    EXPECT_EQ(0, std::memcmp(dest.data(), src.data() + c.offset, copied));
    for (uint32_t i = copied; i < dest.size(); ++i) ASSERT_EQ(0xEE, dest[i]) << i;
  }
  // Neither a file without pages nor a file system without a table is served.
  uint8_t byte = 0;
  EXPECT_FALSE(cache_->LookupWhole(1, 1, 0, 1, &byte));
  EXPECT_FALSE(cache_->LookupWhole(2, 0, 0, 1, &byte));
  EXPECT_FALSE(cache_->LookupWhole(kCacheSlotCount, 0, 0, 1, &byte));
}

TEST_F(CacheTest, LookupWholeMarksItsPagesAsJustUsed) {
  Setup(3 * kPage, 10 * kPage);
  fetcher_.SetFile(1, MakeContent(2 * kPage, 9));
  for (uint32_t p = 0; p < 3; ++p) ReadAndCheck(p * kPage, 1);
  std::vector<uint8_t> dest(kPage);
  ASSERT_TRUE(cache_->LookupWhole(1, 0, 0, kPage, dest.data()));  // page 1 is now the oldest
  ReadAndCheck(0, 1, 1);
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 0));
  EXPECT_FALSE(cache_->IsPageCached(1, 0, 1));
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 2));
}

TEST_F(CacheTest, ZeroByteReadSucceedsWithoutFetching) {
  Setup(1 << 20, 3 * kPage);
  uint8_t byte = 0x5A;
  uint32_t delivered = 99;
  CacheReadContext ctx{cache_.get(), &fetcher_, 1};
  EXPECT_TRUE(CachedRead(ctx, 0, 0, 3 * kPage, &byte, 77, 0, &delivered));
  EXPECT_EQ(0u, delivered);
  EXPECT_EQ(0x5A, byte);
  EXPECT_TRUE(fetcher_.calls.empty());
}

TEST_F(CacheTest, RangePastTheFileEndIsCut) {
  Setup(1 << 20, 5000);
  std::vector<uint8_t> dest(9000, 0);
  uint32_t delivered = 0;
  CacheReadContext ctx{cache_.get(), &fetcher_, 1};
  EXPECT_TRUE(CachedRead(ctx, 0, 0, 5000, dest.data(), 4000, 5000, &delivered));
  EXPECT_EQ(1000u, delivered);
  EXPECT_EQ(0, std::memcmp(dest.data(), fetcher_.File(0).data() + 4000, 1000));
  EXPECT_TRUE(CachedRead(ctx, 0, 0, 5000, dest.data(), 6000, 10, &delivered));
  EXPECT_EQ(0u, delivered);
}

TEST_F(CacheTest, FailedFetchReportsTheBytesBeforeItAndKeepsEarlierPages) {
  Setup(1 << 20, 10 * kPage);
  ReadAndCheck(2 * kPage, kPage);  // page 2 cached
  // failOnCall is compared with the number of logged calls, so the log must be empty before the
  // read that is to fail.
  fetcher_.calls.clear();
  fetcher_.failOnCall = 2;  // the stretch after page 2 fails
  fetcher_.failCode = ReadFailed;
  SetLastErrorCode(0);
  std::vector<uint8_t> dest(6 * kPage);
  uint32_t delivered = 0;
  CacheReadContext ctx{cache_.get(), &fetcher_, 1};
  EXPECT_FALSE(CachedRead(ctx, 0, 0, 10 * kPage, dest.data(), 100, 6 * kPage, &delivered));
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  // Pages 0 and 1 come from the first fetch and page 2 from the cache, so 3 pages less the 100
  // skipped bytes are usable: 12188.
  EXPECT_EQ(3 * kPage - 100, delivered);
  EXPECT_EQ(0, std::memcmp(dest.data(), fetcher_.File(0).data() + 100, delivered));
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 0));
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 1));
  EXPECT_FALSE(cache_->IsPageCached(1, 0, 3));
}

// The fetcher reports success and sets no error code, so ReadFailed has to come from the read
// itself. Without such a check the read would keep asking for the same page.
TEST_F(CacheTest, FetcherDeliveringNothingFailsInsteadOfLooping) {
  Setup(1 << 20, 3 * kPage);
  fetcher_.mode = CountingFetcher::Mode::kNothing;
  SetLastErrorCode(0);
  std::vector<uint8_t> dest(kPage);
  uint32_t delivered = 7;
  CacheReadContext ctx{cache_.get(), &fetcher_, 1};
  EXPECT_FALSE(CachedRead(ctx, 0, 0, 3 * kPage, dest.data(), 0, kPage, &delivered));
  EXPECT_EQ(0u, delivered);
  EXPECT_EQ(ReadFailed, GetLastErrorCode());
  EXPECT_EQ(1u, fetcher_.calls.size());
  EXPECT_EQ(0u, cache_->UsedBytes());
}

TEST_F(CacheTest, FileSystemsKeepTheirPagesApartAndRemoveOnlyTheirOwn) {
  Setup(1 << 20, 3 * kPage);
  cache_->AddFileSystem(2, 8);
  CountingFetcher other;
  other.SetFile(0, MakeContent(3 * kPage, 77));  // same file index, other bytes
  ReadAndCheck(0, 3 * kPage);
  {
    std::vector<uint8_t> dest(3 * kPage);
    uint32_t delivered = 0;
    CacheReadContext ctx{cache_.get(), &other, 2};
    ASSERT_TRUE(CachedRead(ctx, 0, 0, 3 * kPage, dest.data(), 0, 3 * kPage, &delivered));
    EXPECT_EQ(0, std::memcmp(dest.data(), other.File(0).data(), 3 * kPage));
    ASSERT_TRUE(CachedRead(ctx, 0, 0, 3 * kPage, dest.data(), 0, 3 * kPage, &delivered));
    EXPECT_EQ(0, std::memcmp(dest.data(), other.File(0).data(), 3 * kPage));
    EXPECT_EQ(1u, other.calls.size());
  }
  fetcher_.calls.clear();
  ReadAndCheck(0, 3 * kPage);
  EXPECT_TRUE(fetcher_.calls.empty());
  EXPECT_EQ(6 * kPage, cache_->UsedBytes());

  cache_->RemoveFileSystem(2);
  EXPECT_FALSE(cache_->HasFileSystem(2));
  EXPECT_EQ(3 * kPage, cache_->UsedBytes());
  EXPECT_TRUE(cache_->IsPageCached(1, 0, 2));
  ReadAndCheck(0, 3 * kPage);  // the list stays sound after the removal
  EXPECT_TRUE(fetcher_.calls.empty());
}

// Pages filled together share one allocation; after reuse one allocation holds pages of several
// files and file systems, so removals and trims leave it partly in use. Whatever the history,
// every read still returns its file's bytes, a one-piece lookup spans pages from different
// allocations, and the bytes held never exceed the limit (leaks and stale pages show under the
// sanitizers).
TEST_F(CacheTest, PagesOfOneFillSharedByLaterFilesStaySoundThroughRemovalsAndTrims) {
  enum class Step { kRemoveOther, kRemoveOwn, kTrim, kClear };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"other file system removed", {Step::kRemoveOther}},
      {"own file system removed", {Step::kRemoveOwn}},
      {"both removed, the other first", {Step::kRemoveOther, Step::kRemoveOwn}},
      {"both removed, own first", {Step::kRemoveOwn, Step::kRemoveOther}},
      {"trimmed, then the other removed", {Step::kTrim, Step::kRemoveOther}},
      {"cleared", {Step::kClear}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup(16 * kPage, 16 * kPage);
    cache_->AddFileSystem(2, 8);
    CountingFetcher other;
    other.SetFile(0, MakeContent(8 * kPage, 40));
    CacheReadContext otherCtx{cache_.get(), &other, 2};
    auto readOther = [&]() {
      std::vector<uint8_t> dest(8 * kPage);
      uint32_t delivered = 0;
      ASSERT_TRUE(CachedRead(otherCtx, 0, 0, 8 * kPage, dest.data(), 0, 8 * kPage, &delivered));
      EXPECT_EQ(0, std::memcmp(dest.data(), other.File(0).data(), 8 * kPage));
    };
    ReadAndCheck(0, 16 * kPage);  // one fill of 16 pages
    readOther();                  // takes over the 8 oldest of them
    EXPECT_EQ(16 * kPage, cache_->UsedBytes());
    for (Step step : c.steps) {
      switch (step) {
        case Step::kRemoveOther: cache_->RemoveFileSystem(2); break;
        case Step::kRemoveOwn: cache_->RemoveFileSystem(1); break;
        case Step::kTrim:
          cache_->SetLimit(4 * kPage);
          EXPECT_EQ(4 * kPage, cache_->UsedBytes());
          cache_->SetLimit(16 * kPage);
          break;
        case Step::kClear: cache_->Clear(); break;
      }
    }
    if (!cache_->HasFileSystem(1)) cache_->AddFileSystem(1, 8);
    if (!cache_->HasFileSystem(2)) cache_->AddFileSystem(2, 8);
    // Fill again in several pieces, then read across everything held in one lookup.
    fetcher_.SetFile(1, MakeContent(12 * kPage, 41));
    for (uint32_t p = 0; p < 12; p += 3) ReadAndCheck(p * kPage, 3 * kPage, 1);
    readOther();
    ReadAndCheck(0, 16 * kPage);
    ReadAndCheck(0, 12 * kPage, 1);
    EXPECT_LE(cache_->UsedBytes(), 16 * kPage);
    const std::vector<uint8_t>& src = fetcher_.File(0);
    std::vector<uint8_t> whole(16 * kPage);
    for (uint32_t first = 0; first < 16; ++first) {
      const uint32_t count = (16 - first) * kPage - 5;
      if (cache_->LookupWhole(1, 0, first * kPage + 5, count, whole.data())) {
        ASSERT_EQ(0, std::memcmp(whole.data(), src.data() + first * kPage + 5, count)) << first;
      }
    }
  }
}

TEST_F(CacheTest, AddingATableAgainDropsTheOldPages) {
  Setup(1 << 20, 3 * kPage);
  ReadAndCheck(0, 3 * kPage);
  cache_->AddFileSystem(1, 4);
  EXPECT_EQ(0u, cache_->UsedBytes());
  EXPECT_TRUE(cache_->HasFileSystem(1));
  cache_->AddFileSystem(1, 0);  // a count of 0 changes nothing
  EXPECT_TRUE(cache_->HasFileSystem(1));
  ReadAndCheck(0, 3 * kPage);
  EXPECT_EQ(3 * kPage, cache_->UsedBytes());
}

TEST_F(CacheTest, ClearEmptiesEverythingButKeepsTheLimit) {
  Setup(1 << 20, 3 * kPage);
  ReadAndCheck(0, 3 * kPage);
  ReadAndCheck(0, 3 * kPage);
  cache_->Clear();
  EXPECT_EQ(0u, cache_->UsedBytes());
  EXPECT_EQ(0u, cache_->LookupPages());
  EXPECT_EQ(0u, cache_->HitPages());
  EXPECT_EQ(0.0, cache_->HitRatio());
  EXPECT_EQ(1u << 20, cache_->ByteLimit());
  EXPECT_FALSE(cache_->HasFileSystem(1));
  // Clear() dropped the table too, and without one nothing would be stored by the read below.
  cache_->AddFileSystem(1, 8);
  fetcher_.calls.clear();
  ReadAndCheck(0, 3 * kPage);
  EXPECT_EQ(1u, fetcher_.calls.size());
}

// Serves in-memory files in whole slices of 16 KiB; safe for several threads.
class SliceFetcher : public IDataFetcherIO {
 public:
  explicit SliceFetcher(const std::vector<std::vector<uint8_t>>& files) : files_(files) {}
  bool Fetch(uint32_t unit, uint32_t start, uint32_t length, Buffer& out,
             uint32_t* dataStart) override {
    constexpr uint32_t kSlice = 16384;
    const std::vector<uint8_t>& file = files_[unit];
    const uint32_t from = start / kSlice * kSlice;
    uint64_t to = (static_cast<uint64_t>(start) + length + kSlice - 1) / kSlice * kSlice;
    if (to > file.size()) to = file.size();
    if (!out.SetBufferSize(static_cast<uint32_t>(to - from))) return false;
    std::memcpy(out.Data(), file.data() + from, static_cast<size_t>(to - from));
    out.SetSize(static_cast<uint32_t>(to - from));
    *dataStart = from;
    return true;
  }

 private:
  const std::vector<std::vector<uint8_t>>& files_;
};

// Pages touched by a read of `count` bytes at `offset` (what a lookup counts).
uint32_t TouchedPages(uint32_t offset, uint32_t count) {
  return (offset + count + kPage - 1) / kPage - offset / kPage;
}

// Readers on shared and own files of one file system fill a cache far smaller than the files,
// so that pages are reused under other readers all the time, while another thread gives a second
// file system a table, reads it and takes the table away again, and a third lowers and raises
// the limit. Every read must deliver the source's bytes; afterwards the bytes held, the pages
// held and the statistics must agree.
TEST_F(CacheTest, ConcurrentReadsInsertionsAndRemovalsKeepBytesAndAccounts) {
  constexpr uint32_t kFiles = 8;
  std::vector<std::vector<uint8_t>> files;
  for (uint32_t f = 0; f < kFiles; ++f) files.push_back(MakeContent(30 * kPage + 100 * f, 50 + f));
  std::vector<std::vector<uint8_t>> others;
  for (uint32_t f = 0; f < kFiles; ++f) others.push_back(MakeContent(10 * kPage + 7, 90 + f));
  SliceFetcher fetcher(files);
  SliceFetcher otherFetcher(others);
  const uint32_t limit = 40 * kPage;
  cache_ = std::make_unique<FileDataCache>(limit);
  cache_->AddFileSystem(1, kFiles);

  constexpr int kReaders = 6;
  std::atomic<int> readersLeft{kReaders};
  std::atomic<int> wrong{0};
  std::atomic<uint32_t> touched{0};
  // One read of `files` through file system `fsId`; false when its bytes are wrong.
  const auto readOnce = [&](std::mt19937& rng, uint32_t fsId, IDataFetcherIO* source,
                            const std::vector<std::vector<uint8_t>>& from, uint32_t file,
                            std::vector<uint8_t>& buf) {
    const std::vector<uint8_t>& src = from[file];
    const uint32_t size = static_cast<uint32_t>(src.size());
    const uint32_t off = rng() % size;
    const uint32_t count = 1 + rng() % (size - off < 6 * kPage ? size - off : 6 * kPage);
    uint32_t delivered = 0;
    CacheReadContext ctx{cache_.get(), source, fsId};
    if (!CachedRead(ctx, file, file, size, buf.data(), off, count, &delivered) ||
        delivered != count || std::memcmp(buf.data(), src.data() + off, count) != 0) {
      return uint32_t{0};
    }
    return TouchedPages(off, count);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(300 + t);
      std::vector<uint8_t> buf(6 * kPage);
      for (int n = 0; n < 300; ++n) {
        // Half of the reads go to files 0 and 1, which every reader shares.
        const uint32_t file = n % 2 == 0 ? rng() % 2 : 2 + (t + rng()) % (kFiles - 2);
        const uint32_t pages = readOnce(rng, 1, &fetcher, files, file, buf);
        if (pages == 0) ++wrong;
        touched += pages;
      }
      --readersLeft;
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(6 * kPage);
    while (readersLeft.load() > 0) {
      cache_->AddFileSystem(2, kFiles);
      for (int n = 0; n < 5; ++n) {
        const uint32_t pages = readOnce(rng, 2, &otherFetcher, others, rng() % kFiles, buf);
        if (pages == 0) ++wrong;
        touched += pages;
      }
      cache_->RemoveFileSystem(2);
    }
  });
  threads.emplace_back([&] {
    while (readersLeft.load() > 0) {
      cache_->SetLimit(10 * kPage);
      std::this_thread::yield();
      cache_->SetLimit(limit);
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(0, wrong.load());
  EXPECT_FALSE(cache_->HasFileSystem(2));
  EXPECT_LE(cache_->UsedBytes(), limit);
  EXPECT_EQ(cache_->UsedBytes(), PagesHeld() * kPage);
  EXPECT_EQ(touched.load(), cache_->LookupPages());
  EXPECT_LE(cache_->HitPages(), cache_->LookupPages());
  EXPECT_GT(cache_->HitPages(), 0u);
  // Lowered for good: the pages left are trimmed to the new limit at once.
  cache_->SetLimit(3 * kPage);
  EXPECT_LE(cache_->UsedBytes(), 3 * kPage);
  EXPECT_EQ(cache_->UsedBytes(), PagesHeld() * kPage);
}

TEST_F(CacheTest, LongReadNeedsAHitListOnTheHeap) {
  // 300 pages: more hit entries than fit on the stack.
  Setup(1 << 22, 300 * kPage);
  // Caches the 150 even pages, so the next read finds a gap at each odd page and needs 150
  // separate fetches. The limit of 4 MiB holds 1024 pages, so nothing is evicted in between.
  for (uint32_t p = 0; p < 300; p += 2) ReadAndCheck(p * kPage, 1);
  fetcher_.calls.clear();
  ReadAndCheck(0, 300 * kPage);
  EXPECT_EQ(150u, fetcher_.calls.size());
  fetcher_.calls.clear();
  ReadAndCheck(3, 300 * kPage - 3);
  EXPECT_TRUE(fetcher_.calls.empty());
}

}  // namespace
}  // namespace kaz
