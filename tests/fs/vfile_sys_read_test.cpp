// VFileSys reads every filter and slicing back through the caches, and fetches only what they lack.
#include "fs/vfile_sys_fixture.h"

namespace kaz {
namespace {

using namespace vfstest;

// ---------------------------------------------------------------------------------------------
// Every filter and slicing, for sizes around page and slice boundaries and a few MiB.

constexpr uint32_t kBigSize = 2u * 1024 * 1024 + 4097;
constexpr uint32_t kHugeSlice = 4u * 1024 * 1024;  // larger than every file
const uint8_t kFilters[] = {0, 1, 2, 3};
const uint32_t kSlices[] = {0, 4096, 65536, kHugeSlice};
const uint32_t kSizes[] = {0, 1, 4095, 4096, 4097, kBigSize};

struct MatrixFile {
  std::u16string path;
  uint8_t filter;
  uint32_t slice;
  uint32_t size;
  uint32_t seed;
};

std::vector<MatrixFile> MatrixFiles() {
  std::vector<MatrixFile> files;
  uint32_t seed = 1;
  for (uint8_t filter : kFilters) {
    for (uint32_t slice : kSlices) {
      for (uint32_t size : kSizes) {
        std::string name = "\\f" + std::to_string(filter) + "_" + std::to_string(slice) + "_" +
                           std::to_string(size);
        files.push_back({std::u16string(name.begin(), name.end()), filter, slice, size, seed++});
      }
    }
  }
  return files;
}

// (offset, count) pairs around the page and slice boundaries of a file, plus random ones.
std::vector<std::pair<uint32_t, uint32_t>> Probes(uint32_t size, uint32_t slice, uint32_t seed,
                                                  bool thorough) {
  std::vector<uint32_t> marks = {0, kPage, 2 * kPage, size / 2, size};
  if (slice != 0) {
    for (uint64_t b = slice; b < size && b <= 3ull * slice; b += slice) {
      marks.push_back(static_cast<uint32_t>(b));
    }
  }
  std::vector<uint32_t> offsets;
  for (uint32_t m : marks) {
    for (int d = -1; d <= 1; ++d) {
      const int64_t o = static_cast<int64_t>(m) + d;
      if (o >= 0 && o <= static_cast<int64_t>(size) + 1)
        offsets.push_back(static_cast<uint32_t>(o));
    }
  }
  const uint32_t counts[] = {1, 10, kPage - 1, kPage + 1, 2 * kPage + 7, 65537};
  std::vector<std::pair<uint32_t, uint32_t>> probes;
  for (uint32_t o : offsets) {
    if (thorough) {
      for (uint32_t c : counts) probes.emplace_back(o, c);
    } else {
      probes.emplace_back(o, counts[(o + seed) % std::size(counts)]);
    }
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < (thorough ? 20 : 4) && size != 0; ++i) {
    const uint32_t o = rng() % size;
    probes.emplace_back(o, 1 + rng() % 200000);
  }
  probes.emplace_back(0, size + 5);  // the whole file, asking for more than there is
  return probes;
}

void CheckProbes(VFileSys& fs, const MatrixFile& f, const std::vector<uint8_t>& source,
                 bool thorough) {
  const uint32_t h = fs.OpenFile(f.path);
  ASSERT_NE(h, 0u) << GetLastErrorCode();
  ASSERT_EQ(fs.GetFileSize(h), f.size);
  for (const auto& [offset, count] : Probes(f.size, f.slice, f.seed, thorough)) {
    const auto got = ReadAt(fs, h, offset, count);
    const uint32_t expected = offset >= f.size ? 0 : std::min(count, f.size - offset);
    ASSERT_EQ(got.size(), expected) << "offset " << offset << " count " << count;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), source.begin() + std::min(offset, f.size)))
        << "offset " << offset << " count " << count;
    ASSERT_EQ(fs.SeekFile(h, 0, kFromCurrent),
              static_cast<int32_t>(std::max(offset, offset + expected)));
  }
  EXPECT_TRUE(fs.CloseFile(h));
}

TEST_F(VFileSysTest, EveryFilterAndSlicingReadsBackAtManyOffsetsWritableAndReadOnly) {
  VFileSys& writer = CreatePack();
  const auto files = MatrixFiles();
  for (const MatrixFile& f : files) {
    AddFile(writer, f.path, f.filter, f.slice, Content(f.size, f.seed));
    if (HasFatalFailure()) return;
  }
  // The writable pack reads through no cache at all (it has no table in it).
  for (const MatrixFile& f : files) {
    SCOPED_TRACE(std::string(f.path.begin(), f.path.end()));
    CheckProbes(writer, f, Content(f.size, f.seed), /*thorough=*/false);
    if (HasFatalFailure()) return;
  }
  UnmountAll();

  VFileSys& reader = Mount(true);
  for (const MatrixFile& f : files) {
    SCOPED_TRACE(std::string(f.path.begin(), f.path.end()));
    FileInfo info;
    ASSERT_TRUE(reader.GetFileInfo(f.path, &info));
    EXPECT_EQ(info.size, f.size);
    EXPECT_EQ(info.filterType, f.filter);
    EXPECT_EQ(info.sliceSize, f.slice);
    EXPECT_EQ(info.attributes, f.filter != 0 ? 0x800u : 0x80u);
    CheckProbes(reader, f, Content(f.size, f.seed), /*thorough=*/true);
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(cache_.UsedBytes(), cache_.ByteLimit());
  EXPECT_GT(cache_.HitPages(), 0u);
}

// ---------------------------------------------------------------------------------------------
// What the cache asks the file system for.

TEST_F(VFileSysTest, FullyCachedReadFetchesNothingAndCachedMiddlePagesLeaveTwoStretches) {
  VFileSys& writer = CreatePack();
  const auto plain = Content(10 * kPage + 100, 7);
  const auto zlib = Content(10 * kPage + 100, 8);
  AddFile(writer, u"\\plain", 0, 0, plain);
  AddFile(writer, u"\\zlib", 1, 0, zlib);
  UnmountAll();
  CountingVFileSys& fs = Mount(true);
  uint32_t plainIndex = 0;
  ASSERT_TRUE(fs.FindFileIndex(u"\\plain", &plainIndex));
  const uint32_t h = fs.OpenFile(u"\\plain");
  ASSERT_NE(h, 0u);

  // Pages 3 to 6 first: one fetch of exactly those pages.
  EXPECT_EQ(ReadAt(fs, h, 3 * kPage + 5, 4 * kPage - 10),
            std::vector<uint8_t>(plain.begin() + 3 * kPage + 5, plain.begin() + 7 * kPage - 5));
  ASSERT_EQ(fs.calls.size(), 1u);
  EXPECT_EQ(fs.calls[0].start, 3 * kPage);
  EXPECT_EQ(fs.calls[0].length, 4 * kPage);
  fs.calls.clear();

  // The whole file: only the stretches before and after the cached pages are fetched.
  EXPECT_EQ(ReadAt(fs, h, 0, static_cast<uint32_t>(plain.size())), plain);
  ASSERT_EQ(fs.calls.size(), 2u);
  EXPECT_EQ(fs.calls[0].fileIndex, plainIndex);
  EXPECT_EQ(fs.calls[0].start, 0u);
  EXPECT_EQ(fs.calls[0].length, 3 * kPage);
  EXPECT_EQ(fs.calls[1].start, 7 * kPage);
  EXPECT_EQ(fs.calls[1].length, static_cast<uint32_t>(plain.size()) - 7 * kPage);
  fs.calls.clear();

  // Everything is held now: no fetch, for any range.
  EXPECT_EQ(ReadAt(fs, h, 0, static_cast<uint32_t>(plain.size())), plain);
  EXPECT_EQ(ReadAt(fs, h, 4095, 4098),
            std::vector<uint8_t>(plain.begin() + 4095, plain.begin() + 4095 + 4098));
  EXPECT_TRUE(fs.calls.empty());

  // An unsliced filtered file is decoded once, whole, and then served from the cache.
  const uint32_t z = fs.OpenFile(u"\\zlib");
  EXPECT_EQ(ReadAt(fs, z, 5000, 10),
            std::vector<uint8_t>(zlib.begin() + 5000, zlib.begin() + 5010));
  ASSERT_EQ(fs.calls.size(), 1u);
  EXPECT_EQ(fs.calls[0].dataStart, 0u);
  EXPECT_EQ(fs.calls[0].size, zlib.size());
  fs.calls.clear();
  EXPECT_EQ(ReadAt(fs, z, 0, static_cast<uint32_t>(zlib.size())), zlib);
  EXPECT_TRUE(fs.calls.empty());
}

TEST_F(VFileSysTest, CachedReadsCountTheSamePagesAndBytesHoweverTheyAreServed) {
  // Reads of files held whole count, per piece of the read (pieces end at slice boundaries,
  // a page at a time for slices below a page), the pages each piece touches, all of them hits.
  struct File {
    std::u16string path;
    uint8_t filter;
    uint32_t slice;
  };
  const File files[] = {
      {u"\\plain", 0, 0},   {u"\\zlib", 1, 0},        {u"\\zlib8k", 1, 2 * kPage},
      {u"\\zlib6000", 1, 6000}, {u"\\lzma1000", 2, 1000}, {u"\\plain4k", 0, kPage},
  };
  constexpr uint32_t kSize = 12 * kPage + 123;
  VFileSys& writer = CreatePack();
  for (const File& f : files) {
    AddFile(writer, f.path, f.filter, f.slice, Content(kSize, f.slice + f.filter));
    if (HasFatalFailure()) return;
  }
  UnmountAll();
  CountingVFileSys& fs = Mount(true);
  const std::pair<uint32_t, uint32_t> reads[] = {
      {0, kSize}, {1, 1}, {kPage - 1, 2}, {5000, 3 * kPage}, {6000, 6000}, {11 * kPage, 2 * kPage}};
  for (const File& f : files) {
    SCOPED_TRACE(std::string(f.path.begin(), f.path.end()));
    const auto content = Content(kSize, f.slice + f.filter);
    const uint32_t h = fs.OpenFile(f.path);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(ReadAt(fs, h, 0, kSize), content);  // every page held from here on
    fs.calls.clear();
    const uint32_t unit = f.slice != 0 && f.slice < kPage ? kPage : f.slice;
    for (const auto& [offset, count] : reads) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
      const uint32_t want = std::min(count, kSize - offset);
      uint32_t pages = 0;
      for (uint32_t pos = offset, left = want; left != 0;) {
        const uint32_t piece = unit == 0 ? left : std::min(left, unit - pos % unit);
        pages += (pos + piece + kPage - 1) / kPage - pos / kPage;
        pos += piece;
        left -= piece;
      }
      const uint32_t lookups = cache_.LookupPages();
      const uint32_t hits = cache_.HitPages();
      const uint32_t bytes = stats_.bytesRead;
      EXPECT_EQ(ReadAt(fs, h, offset, count),
                std::vector<uint8_t>(content.begin() + offset, content.begin() + offset + want));
      EXPECT_EQ(cache_.LookupPages() - lookups, pages);
      EXPECT_EQ(cache_.HitPages() - hits, pages);
      EXPECT_EQ(stats_.bytesRead - bytes, want);
    }
    EXPECT_TRUE(fs.calls.empty()) << "a read of a held file fetched";
    EXPECT_TRUE(fs.CloseFile(h));
  }
}

TEST_F(VFileSysTest, SlicedMissDecodesOnlyTheSlicesHoldingMissingPages) {
  VFileSys& writer = CreatePack();
  const auto content = Content(8 * 65536 + 3, 9);
  AddFile(writer, u"\\big", 1, 65536, content);
  const auto small = Content(3 * 4096, 10);
  AddFile(writer, u"\\small", 1, 4096, small);
  UnmountAll();
  CountingVFileSys& fs = Mount(true);
  const uint32_t h = fs.OpenFile(u"\\big");
  ASSERT_NE(h, 0u);

  // 4 KiB inside slice 5: one fetch, one decoded slice.
  EXPECT_EQ(ReadAt(fs, h, 5 * 65536 + 12345, 4096),
            std::vector<uint8_t>(content.begin() + 5 * 65536 + 12345,
                                 content.begin() + 5 * 65536 + 12345 + 4096));
  ASSERT_EQ(fs.calls.size(), 1u);
  EXPECT_EQ(fs.calls[0].dataStart, 5u * 65536);
  EXPECT_EQ(fs.calls[0].size, 65536u);
  fs.calls.clear();
  // The rest of that slice is held.
  ReadAt(fs, h, 5 * 65536, 65536);
  EXPECT_TRUE(fs.calls.empty());
  // The short last slice.
  EXPECT_EQ(ReadAt(fs, h, 8 * 65536, 100), std::vector<uint8_t>(content.end() - 3, content.end()));
  ASSERT_EQ(fs.calls.size(), 1u);
  EXPECT_EQ(fs.calls[0].dataStart, 8u * 65536);
  EXPECT_EQ(fs.calls[0].size, 3u);
  fs.calls.clear();

  // 10 bytes straddling the first boundary of a zlib file sliced at 4096: the two slices
  // involved, each decoded once, bytes in order.
  const uint32_t s = fs.OpenFile(u"\\small");
  EXPECT_EQ(ReadAt(fs, s, 4096 - 5, 10),
            std::vector<uint8_t>(small.begin() + 4096 - 5, small.begin() + 4096 + 5));
  ASSERT_EQ(fs.calls.size(), 2u);
  EXPECT_EQ(fs.calls[0].dataStart, 0u);
  EXPECT_EQ(fs.calls[0].size, 4096u);
  EXPECT_EQ(fs.calls[1].dataStart, 4096u);
  EXPECT_EQ(fs.calls[1].size, 4096u);
}

TEST_F(VFileSysTest, CacheNeverHoldsMoreThanItsLimit) {
  VFileSys& writer = CreatePack();
  struct Item {
    std::u16string path;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
  };
  const Item items[] = {{u"\\a", 0, 0, 50000},
                        {u"\\b", 1, 4096, 70000},
                        {u"\\c", 2, 0, 30000},
                        {u"\\d", 3, 65536, 90000},
                        {u"\\e", 1, 0, 200000}};
  for (size_t i = 0; i < std::size(items); ++i) {
    AddFile(writer, items[i].path, items[i].filter, items[i].slice,
            Content(items[i].size, static_cast<uint32_t>(100 + i)));
  }
  UnmountAll();
  const uint32_t limit = 10 * kPage + 123;
  cache_.SetLimit(limit);
  VFileSys& fs = Mount(true);
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const size_t i = rng() % std::size(items);
    const auto source = Content(items[i].size, static_cast<uint32_t>(100 + i));
    const uint32_t h = fs.OpenFile(items[i].path);
    ASSERT_NE(h, 0u);
    const uint32_t offset = rng() % items[i].size;
    const uint32_t count = 1 + rng() % 20000;
    const auto got = ReadAt(fs, h, offset, count);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), source.begin() + offset)) << round;
    ASSERT_EQ(got.size(), std::min(count, items[i].size - offset));
    ASSERT_LE(cache_.UsedBytes(), 11 * kPage) << round;  // the limit in whole pages
    EXPECT_TRUE(fs.CloseFile(h));
  }
  EXPECT_GT(cache_.UsedBytes(), 0u);
  cache_.SetLimit(3 * kPage);
  EXPECT_LE(cache_.UsedBytes(), 3 * kPage);
  // A limit of 0 keeps nothing, and every kind of file still reads.
  cache_.SetLimit(0);
  for (size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(ReadAll(fs, items[i].path), Content(items[i].size, static_cast<uint32_t>(100 + i)));
    EXPECT_EQ(cache_.UsedBytes(), 0u);
  }
}

}  // namespace
}  // namespace kaz
