// VFileSys driven directly: packs written through it and read back through its open-file table,
// the shared data cache and the private slice-table cache, writable and read-only.
#include "fs/vfile_sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/file_data_cache.h"
#include "filters/rw_filter_mgr.h"
#include "foundation/error.h"
#include "fs/id_allocator.h"
#include "fs/read_statistics.h"
#include "pack/byte_order.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

constexpr uint32_t kPage = kCachePageSize;
const std::string kKey = "vfile-sys-test-key";

const uint8_t* KeyBytes() { return reinterpret_cast<const uint8_t*>(kKey.data()); }
uint32_t KeyLength() { return static_cast<uint32_t>(kKey.size()); }

// Half random, half repetitive, so that compression has work to do and slices differ.
std::vector<uint8_t> Content(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; ++i) {
    out[i] = (i / 700) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>((i + seed) % 11);
  }
  return out;
}

// A Buffer holding a copy of some bytes, for the calls that take one.
struct Held {
  explicit Held(const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(buffer.SetBufferSize(static_cast<uint32_t>(bytes.size())));
    if (!bytes.empty()) std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    buffer.SetSize(static_cast<uint32_t>(bytes.size()));
  }
  Buffer buffer;
};

// Records every fetch the cache makes and what it delivered.
class CountingVFileSys : public VFileSys {
 public:
  using VFileSys::VFileSys;
  struct Call {
    uint32_t fileIndex, start, length;
    bool ok;
    uint32_t dataStart, size;
  };
  bool InternalReadFile(uint32_t fileIndex, uint32_t start, uint32_t length, Buffer& out,
                        uint32_t* dataStart) override {
    *dataStart = 0;
    const bool ok = VFileSys::InternalReadFile(fileIndex, start, length, out, dataStart);
    calls.push_back({fileIndex, start, length, ok, *dataStart, ok ? out.Size() : 0});
    return ok;
  }
  std::vector<Call> calls;
};

// Reads `count` bytes at `offset` through a handle; the result holds what was delivered.
std::vector<uint8_t> ReadAt(VFileSys& fs, uint32_t handle, uint32_t offset, uint32_t count,
                            bool* ok = nullptr) {
  std::vector<uint8_t> out(count);
  EXPECT_EQ(fs.SeekFile(handle, static_cast<int32_t>(offset), kFromStart),
            static_cast<int32_t>(offset));
  uint32_t read = 0xDEAD;
  const bool result = fs.ReadFile(handle, out.data(), count, &read);
  if (ok != nullptr) {
    *ok = result;
  } else {
    EXPECT_TRUE(result) << "offset " << offset << " count " << count << " code "
                        << GetLastErrorCode();
  }
  EXPECT_LE(read, count);
  out.resize(std::min(read, count));
  return out;
}

std::vector<uint8_t> ReadAll(VFileSys& fs, const std::u16string& path) {
  const uint32_t h = fs.OpenFile(path);
  EXPECT_NE(h, 0u);
  if (h == 0) return {};
  const uint32_t size = fs.GetFileSize(h);
  auto out = ReadAt(fs, h, 0, size);
  EXPECT_TRUE(fs.CloseFile(h));
  return out;
}

class VFileSysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    pack_ = dir_ / u"data.kaz";
  }
  void TearDown() override { UnmountAll(); }

  std::unique_ptr<CountingVFileSys> NewFs() {
    return std::make_unique<CountingVFileSys>(&fsIds_, &handles_, &cache_, &stats_);
  }

  // A new writable pack with its root directory.
  CountingVFileSys& CreatePack(uint32_t unitSize = 512) {
    PackCreateParams params{};
    params.unitSize = unitSize;
    std::memcpy(params.keyText, kKey.data(), kKey.size());
    params.keyLength = KeyLength();
    auto fs = NewFs();
    const uint32_t id = fs->CreateAndLoad(pack_, params);
    EXPECT_NE(id, 0u) << GetLastErrorCode();
    mounted_.push_back({std::move(fs), id, false});
    return *mounted_.back().fs;
  }

  // Loads the pack again; read-only packs get a table in the shared data cache, as the root
  // gives them.
  CountingVFileSys& Mount(bool readOnly) {
    auto fs = NewFs();
    uint32_t count = 0;
    const uint32_t id = fs->Load(pack_, KeyBytes(), KeyLength(), readOnly, &count);
    EXPECT_NE(id, 0u) << GetLastErrorCode();
    if (readOnly && id != 0) cache_.AddFileSystem(id, count);
    mounted_.push_back({std::move(fs), id, readOnly});
    return *mounted_.back().fs;
  }

  // Unloads every file system this test loaded, their cache tables first.
  void UnmountAll() {
    for (Mounted& m : mounted_) {
      if (m.readOnly) cache_.RemoveFileSystem(m.id);
      if (m.fs->IsLoaded()) {
        EXPECT_TRUE(m.fs->Unload());
      }
    }
    mounted_.clear();
  }

  static void AddFile(VFileSys& fs, const std::u16string& path, uint8_t filter, uint32_t slice,
                      const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(fs.CreateFile(path, false, filter, slice)) << GetLastErrorCode();
    if (!bytes.empty()) {
      ASSERT_TRUE(fs.WriteFile(path, Held(bytes).buffer)) << GetLastErrorCode();
    }
  }

  support::TempDir dir_;
  IdAllocator fsIds_;
  IdAllocator handles_;
  FileDataCache cache_{52428800};
  ReadStatistics stats_;
  std::u16string pack_;
  struct Mounted {
    std::unique_ptr<CountingVFileSys> fs;
    uint32_t id;
    bool readOnly;
  };
  std::vector<Mounted> mounted_;
};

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

// ---------------------------------------------------------------------------------------------
// Edge cases of the pack file system.

TEST_F(VFileSysTest, FilteredFileNeverFilledReadsAsEmpty) {
  VFileSys& writer = CreatePack();
  ASSERT_TRUE(writer.CreateFile(u"\\empty_zlib", false, 1, 0));
  ASSERT_TRUE(writer.CreateFile(u"\\empty_aes_sliced", false, 3, 4096));
  for (int pass = 0; pass < 2; ++pass) {
    VFileSys& fs = pass == 0 ? writer : (UnmountAll(), Mount(true));
    for (const char16_t* path : {u"\\empty_zlib", u"\\empty_aes_sliced"}) {
      EXPECT_EQ(fs.GetFileSize(path), 0u);
      const uint32_t h = fs.OpenFile(path);
      ASSERT_NE(h, 0u);
      uint8_t byte = 0x5A;
      uint32_t read = 99;
      EXPECT_TRUE(fs.ReadFile(h, &byte, 1, &read));
      EXPECT_EQ(read, 0u);
      EXPECT_EQ(byte, 0x5A);
      EXPECT_EQ(fs.SeekFile(h, 0, kFromEnd), 0);
      EXPECT_TRUE(fs.CloseFile(h));
    }
  }
}

TEST_F(VFileSysTest, SliceCountFollowsContentAndSliceSize) {
  struct Case {
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
    uint32_t slices;
  };
  const Case cases[] = {
      {1, 4096, 3 * 4096, 3}, {1, 4096, 3 * 4096 - 1, 3}, {1, 4096, 3 * 4096 + 1, 4},
      {2, 1000, 5000, 5},     {2, 1000, 4999, 5},         {3, 65536, 65536, 1},
      {3, 65536, 65535, 1},   {3, 65536, 65537, 2},       {1, 1, 3, 3},
  };
  VFileSys& writer = CreatePack();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::u16string path = u"\\s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    const auto content = Content(c.size, static_cast<uint32_t>(i));
    AddFile(writer, path, c.filter, c.slice, content);
    Buffer stored;
    uint32_t contentSize = 0;
    ASSERT_TRUE(writer.ReadStoredData(path, &stored, &contentSize));
    EXPECT_EQ(contentSize, c.size);
    ASSERT_GE(stored.Size(), 4 * c.slices) << i;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < c.slices; ++k) {
      const uint32_t length = LoadU32(stored.Data() + 4 * k);
      EXPECT_GT(length, 0u);
      // The AES form of a slice fixes its length: 16 * ceil(n / 16) + 1.
      if (c.filter == 3) {
        const uint32_t n = std::min(c.slice, c.size - k * c.slice);
        EXPECT_EQ(length, 16 * ((n + 15) / 16) + 1) << i << " slice " << k;
      }
      sum += length;
    }
    EXPECT_EQ(stored.Size(), 4ull * c.slices + sum) << i;
    EXPECT_EQ(ReadAll(writer, path), content) << i;
  }
  UnmountAll();
  VFileSys& reader = Mount(true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::u16string path = u"\\s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    EXPECT_EQ(ReadAll(reader, path), Content(cases[i].size, static_cast<uint32_t>(i))) << i;
  }
}

TEST_F(VFileSysTest, UnslicedAesStoredSizeIsWholeBlocksPlusOne) {
  VFileSys& writer = CreatePack();
  for (uint32_t n : {1u, 15u, 16u, 17u, 4096u, 5001u}) {
    const std::u16string path = u"\\aes" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + n % 26));
    AddFile(writer, path, 3, 0, Content(n, n));
    const FileEntry* entry = writer.EngineForTesting().FindEntry(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->storedSize, 16 * ((n + 15) / 16) + 1) << n;
    EXPECT_EQ(entry->contentSize, n);
    EXPECT_EQ(ReadAll(writer, path), Content(n, n)) << n;
  }
}

TEST_F(VFileSysTest, HandleOfADeletedFile) {
  VFileSys& fs = CreatePack();
  AddFile(fs, u"\\gone", 1, 4096, Content(9000, 3));
  const uint32_t h = fs.OpenFile(u"\\gone");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(fs.SeekFile(h, 100, kFromStart), 100);
  ASSERT_TRUE(fs.DeleteFile(u"\\gone"));
  SetLastErrorCode(0);
  EXPECT_EQ(fs.SeekFile(h, 0, kFromEnd), -1);
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  // Other origins do not need the entry.
  EXPECT_EQ(fs.SeekFile(h, 5, kFromCurrent), 105);
  uint8_t buf[16];
  uint32_t read = 7;
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.ReadFile(h, buf, sizeof(buf), &read));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  SetLastErrorCode(0);
  EXPECT_EQ(fs.GetFileSize(h), kInvalidFileSize);
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  EXPECT_TRUE(fs.CloseFile(h));
}

TEST_F(VFileSysTest, OpenFileTableAndItsCodes) {
  VFileSys& fs = CreatePack();
  ASSERT_TRUE(fs.CreateFile(u"\\dir", true, 0, 0));
  AddFile(fs, u"\\dir\\f", 0, 0, Content(100, 1));
  struct Case {
    const char16_t* path;
    int32_t code;
  };
  for (const Case& c :
       {Case{u"\\missing", NotFound}, Case{u"\\dir", IsDirectory}, Case{u"\\", IsDirectory}}) {
    SetLastErrorCode(0);
    EXPECT_EQ(fs.OpenFile(c.path), 0u);
    EXPECT_EQ(GetLastErrorCode(), c.code);
    SetLastErrorCode(0);
    EXPECT_EQ(fs.GetFileSize(std::u16string(c.path)), kInvalidFileSize);
    EXPECT_EQ(GetLastErrorCode(), c.code);
  }
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.WriteFile(u"\\dir", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), IsDirectory);
  EXPECT_FALSE(fs.WriteFile(u"\\nothing", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  // Written once.
  EXPECT_FALSE(fs.WriteFile(u"\\dir\\f", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), AlreadyAllocated);
  // A filter type the pack has no filter for.
  ASSERT_TRUE(fs.CreateFile(u"\\odd", false, 9, 0));
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.WriteFile(u"\\odd", Held({1, 2}).buffer));
  EXPECT_EQ(GetLastErrorCode(), NoSuchFilter);

  // Open twice (two positions), close with the codes of a handle not open here.
  const uint32_t a = fs.OpenFile(u"\\dir\\F");
  const uint32_t b = fs.OpenFile(u"\\dir\\f");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(ReadAt(fs, a, 90, 50).size(), 10u);
  EXPECT_EQ(fs.SeekFile(b, 0, kFromCurrent), 0);
  EXPECT_EQ(fs.SeekFile(a, -200, kFromEnd), -1);
  EXPECT_EQ(fs.SeekFile(a, 0, kFromCurrent), 100);
  EXPECT_EQ(fs.SeekFile(a, 500, 7), 500);
  uint8_t byte;
  uint32_t read = 5;
  EXPECT_TRUE(fs.ReadFile(a, &byte, 1, &read));
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(fs.CloseFile(a));
  for (uint32_t bad : {a, 0u, 999u}) {
    SetLastErrorCode(0);
    EXPECT_FALSE(fs.CloseFile(bad));
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_FALSE(fs.ReadFile(bad, &byte, 1, &read));
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_EQ(fs.SeekFile(bad, 0, kFromStart), -1);
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_EQ(fs.GetFileSize(bad), kInvalidFileSize);
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  }
  // Unload gives every handle back: the allocator hands out the lowest again.
  EXPECT_TRUE(fs.Unload());
  EXPECT_EQ(handles_.Allocate(), 1u);
}

TEST_F(VFileSysTest, ListingAndInformation) {
  VFileSys& fs = CreatePack();
  ASSERT_TRUE(fs.CreateFile(u"\\dir", true, 0, 0));
  AddFile(fs, u"\\dir\\b", 2, 4096, Content(5000, 1));
  AddFile(fs, u"\\dir\\a", 0, 0, Content(10, 2));
  ASSERT_TRUE(fs.CreateFile(u"\\dir\\c", true, 0, 0));
  FileInfo info;
  IFileIterator* it = fs.FindFirstChild(u"\\dir", &info);
  ASSERT_NE(it, nullptr);
  std::vector<std::pair<std::u16string, uint32_t>> seen;
  do {
    seen.emplace_back(info.name, info.size);
  } while (fs.FindNextChild(it, &info));
  EXPECT_TRUE(fs.FindClose(it));
  EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, uint32_t>>{
                      {u"a", 10}, {u"b", 5000}, {u"c", 0}}));
  EXPECT_EQ(fs.FindFirstChild(u"\\dir\\c", &info), nullptr);
  EXPECT_EQ(fs.FindFirstChild(u"\\none", &info), nullptr);
  EXPECT_FALSE(fs.FindNextChild(nullptr, &info));
  EXPECT_TRUE(fs.FindClose(nullptr));

  ASSERT_TRUE(fs.GetFileInfo(u"\\dir\\b", &info));
  EXPECT_EQ(std::u16string(info.name), u"b");
  EXPECT_EQ(info.size, 5000u);
  EXPECT_EQ(info.attributes, 0x800u);
  EXPECT_EQ(info.filterType, 2u);
  EXPECT_EQ(info.sliceSize, 4096u);
  ASSERT_TRUE(fs.GetFileInfo(u"\\", &info));
  EXPECT_EQ(std::u16string(info.name), u"");
  EXPECT_EQ(info.attributes, 0x10u);
  SetLastErrorCode(0);
  EXPECT_FALSE(fs.GetFileInfo(u"\\zz", &info));
  EXPECT_EQ(GetLastErrorCode(), NotFound);
  EXPECT_TRUE(fs.FileExists(u"\\DIR\\C"));
  EXPECT_FALSE(fs.FileExists(u"\\dir\\d"));
  EXPECT_EQ(fs.GetType(), kPackFileSys);
}

TEST_F(VFileSysTest, KeysOfLoadAndUpdateKey) {
  struct Item {
    const char16_t* path;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
  };
  const Item items[] = {{u"\\z", 1, 0, 3000}, {u"\\a", 3, 0, 3001}, {u"\\s", 3, 1024, 5000}};
  auto checkAll = [&](VFileSys& fs) {
    for (const Item& item : items)
      EXPECT_EQ(ReadAll(fs, item.path), Content(item.size, item.slice + item.size));
  };
  {
    VFileSys& fs = CreatePack();
    for (const Item& item : items)
      AddFile(fs, item.path, item.filter, item.slice, Content(item.size, item.slice + item.size));
  }
  UnmountAll();
  const std::vector<uint8_t> before = support::ReadWholeFile(pack_);

  // A 33-byte key is refused before anything is opened; no ID is used up.
  const std::string longKey(33, 'k');
  auto fs = NewFs();
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(pack_, reinterpret_cast<const uint8_t*>(longKey.data()), 33, false, nullptr),
            0u);
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  EXPECT_FALSE(fs->IsLoaded());
  EXPECT_EQ(fsIds_.Next(), 1u);
  // A wrong key and an empty path.
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(pack_, reinterpret_cast<const uint8_t*>("other"), 5, true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
  EXPECT_FALSE(fs->IsLoaded());
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(u"", KeyBytes(), KeyLength(), true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  EXPECT_EQ(fsIds_.Next(), 1u);

  // The key in use: true, and the pack is left as it was.
  uint32_t count = 0;
  const uint32_t id = fs->Load(pack_, KeyBytes(), KeyLength(), false, &count);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(count, 4u);  // the root and three files
  EXPECT_TRUE(fs->UpdateKey(KeyBytes(), KeyLength()));
  EXPECT_TRUE(fs->Unload());
  EXPECT_EQ(support::ReadWholeFile(pack_), before);
  EXPECT_EQ(fsIds_.Next(), 1u);

  // A new key: the old one no longer opens the pack, the new one does, and every file reads,
  // the AES-filtered ones too (they are encrypted again under the new key).
  ASSERT_NE(fs->Load(pack_, KeyBytes(), KeyLength(), false, nullptr), 0u);
  EXPECT_TRUE(fs->UpdateKey(reinterpret_cast<const uint8_t*>("fresh"), 5));
  checkAll(*fs);
  EXPECT_TRUE(fs->Unload());
  SetLastErrorCode(0);
  EXPECT_EQ(fs->Load(pack_, KeyBytes(), KeyLength(), true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
  ASSERT_NE(fs->Load(pack_, reinterpret_cast<const uint8_t*>("fresh"), 5, true, nullptr), 0u);
  checkAll(*fs);
  EXPECT_TRUE(fs->Unload());

  // No key means the built-in default, for UpdateKey as for Load.
  ASSERT_NE(fs->Load(pack_, reinterpret_cast<const uint8_t*>("fresh"), 5, false, nullptr), 0u);
  EXPECT_TRUE(fs->UpdateKey(nullptr, 0));
  EXPECT_TRUE(fs->Unload());
  const std::vector<uint8_t> defaulted = support::ReadWholeFile(pack_);
  ASSERT_NE(fs->Load(pack_, nullptr, 0, false, nullptr), 0u);
  EXPECT_TRUE(fs->UpdateKey(nullptr, 0));
  EXPECT_TRUE(fs->Unload());
  EXPECT_EQ(support::ReadWholeFile(pack_), defaulted);
  ASSERT_NE(fs->Load(pack_, nullptr, 0, true, nullptr), 0u);
  checkAll(*fs);
}

TEST_F(VFileSysTest, CreateAndLoadSubstitutesDefaults) {
  PackCreateParams params{};
  params.unitSize = 1024;
  auto fs = NewFs();
  const uint32_t id = fs->CreateAndLoad(pack_, params);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(fs->IsLoaded());
  EXPECT_TRUE(fs->FileExists(u"\\"));
  EXPECT_EQ(fs->EngineForTesting().Header().dataStart, 4096u);
  EXPECT_EQ(fs->EngineForTesting().Header().unitSize, 1024u);
  AddFile(*fs, u"\\x", 3, 100, Content(1000, 1));
  EXPECT_TRUE(fs->Unload());
  // No key given: the built-in default opens it.
  ASSERT_NE(fs->Load(pack_, nullptr, 0, true, nullptr), 0u);
  EXPECT_EQ(ReadAll(*fs, u"\\x"), Content(1000, 1));
  EXPECT_TRUE(fs->Unload());
  // An existing file is not overwritten.
  SetLastErrorCode(0);
  EXPECT_EQ(fs->CreateAndLoad(pack_, params), 0u);
  EXPECT_EQ(GetLastErrorCode(), AlreadyExists);
  EXPECT_FALSE(fs->IsLoaded());
}

TEST_F(VFileSysTest, ReadStatistics) {
  {
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\p", 0, 0, Content(1000, 1));
    AddFile(fs, u"\\z", 1, 4096, Content(20000, 2));
  }
  UnmountAll();
  stats_.Reset();
  VFileSys& fs = Mount(true);
  const uint32_t storedZ = fs.EngineForTesting().FindEntry(u"\\z")->storedSize;
  const uint32_t p = fs.OpenFile(u"\\p");
  const uint32_t z = fs.OpenFile(u"\\z");
  EXPECT_EQ(fs.OpenFile(u"\\none"), 0u);
  EXPECT_EQ(stats_.filesOpened, 2u);
  EXPECT_EQ(stats_.storedBytesOpened, 1000u + storedZ);
  EXPECT_EQ(stats_.bytesRead, 0u);
  ReadAt(fs, p, 900, 500);     // 100 bytes
  ReadAt(fs, z, 4000, 10000);  // crosses slices
  ReadAt(fs, z, 30000, 10);    // past the end: 0 bytes, still counted as a read
  uint8_t byte;
  uint32_t read = 0;
  EXPECT_FALSE(fs.ReadFile(12345, &byte, 1, &read));  // not counted
  EXPECT_EQ(stats_.bytesRead, 100u + 10000u);
  EXPECT_EQ(stats_.filesOpened, 2u);
  // A read-only pack's files cannot be created or written.
  EXPECT_FALSE(fs.CreateFile(u"\\new", false, 0, 0));
  EXPECT_EQ(GetLastErrorCode(), ReadOnlyRoot);
}

TEST_F(VFileSysTest, ReadClockTicksAreTheProcessorTimeSpentReading) {
  // A writable pack caches nothing: every read of the unsliced file decodes all of it.
  VFileSys& fs = CreatePack();
  const auto content = Content(1u << 20, 3);
  AddFile(fs, u"\\z", 1, 0, content);
  const uint32_t h = fs.OpenFile(u"\\z");
  ASSERT_NE(h, 0u);
  stats_.Reset();
  std::vector<uint8_t> dest(content.size());
  const uint32_t started = platform::MonotonicClockMs();
  uint32_t reads = 0;
  while (platform::MonotonicClockMs() - started < 200 && reads < 100000) {
    uint32_t read = 0;
    ASSERT_EQ(fs.SeekFile(h, 0, kFromStart), 0);
    ASSERT_TRUE(fs.ReadFile(h, dest.data(), static_cast<uint32_t>(dest.size()), &read));
    ++reads;
  }
  const uint32_t spent = platform::MonotonicClockMs() - started;
  EXPECT_EQ(dest, content);
  // Nearly all of the time went into the reads; each read's ticks are cut to whole ones.
  EXPECT_GT(stats_.readClockTicks, spent / 2) << reads << " reads";
  EXPECT_LE(stats_.readClockTicks, spent);
}

// ---------------------------------------------------------------------------------------------
// Damaged stored forms: every read fails with a code or delivers correct bytes, and nothing is
// read outside the buffers (the sanitizer build checks that).

std::vector<uint8_t> Encoded(RWFilterMgr& mgr, uint8_t filter, const std::vector<uint8_t>& plain) {
  Held in(plain);
  Buffer out;
  EXPECT_TRUE(mgr.GetFilter(filter)->Encode(in.buffer, out));
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

// The stored form of a sliced file from its encoded slices, with the table given separately.
std::vector<uint8_t> SlicedForm(const std::vector<uint32_t>& table,
                                const std::vector<std::vector<uint8_t>>& slices) {
  std::vector<uint8_t> out(4 * table.size());
  for (size_t i = 0; i < table.size(); ++i) StoreU32(out.data() + 4 * i, table[i]);
  for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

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
  auto slice = [&](uint32_t i, uint32_t len) {
    return Encoded(
        mgr, c.filter,
        std::vector<uint8_t>(content.begin() + i * c.slice, content.begin() + i * c.slice + len));
  };
  if (c.slice == 0) {
    if (name == "unsliced garbage") {
      std::vector<uint8_t> junk = Content(777, 3);
      return junk;
    }
    if (name == "unsliced decodes short") {
      return Encoded(mgr, c.filter, std::vector<uint8_t>(content.begin(), content.end() - 1000));
    }
    if (name == "plain stored short")
      return std::vector<uint8_t>(content.begin(), content.begin() + 10);
    ADD_FAILURE() << name;
    return {};
  }
  std::vector<std::vector<uint8_t>> s = {slice(0, c.slice), slice(1, c.slice),
                                         slice(2, c.contentSize - 2 * c.slice)};
  std::vector<uint32_t> table = {static_cast<uint32_t>(s[0].size()),
                                 static_cast<uint32_t>(s[1].size()),
                                 static_cast<uint32_t>(s[2].size())};
  if (name == "table entry far past the end")
    table[0] = 0xFFFFFFF0u;
  else if (name == "zero-length slice") {
    table[1] = 0;
    s[1].clear();
  } else if (name == "table sum past the stored bytes")
    table[2] += 1;
  else if (name == "stored bytes shorter than the table")
    return {1, 2, 3, 4, 5, 6, 7, 8};
  else if (name == "slice decodes short") {
    s[1] = Encoded(mgr, c.filter, std::vector<uint8_t>(content.begin(), content.begin() + 100));
    table[1] = static_cast<uint32_t>(s[1].size());
  } else if (name == "slice decodes long") {
    s[0] = Encoded(mgr, c.filter, Content(2 * c.slice, 1));
    table[0] = static_cast<uint32_t>(s[0].size());
  } else if (name == "last slice decodes past the end") {
    s[2] = Encoded(mgr, c.filter, Content(c.slice, 1));
    table[2] = static_cast<uint32_t>(s[2].size());
  } else if (name == "garbage slice") {
    s[1] = Content(s[1].size(), 77);
    if (c.filter == 3) s[1].back() = 0x40;  // an impossible padding count
  } else {
    ADD_FAILURE() << name;
  }
  return SlicedForm(table, s);
}

TEST_F(VFileSysTest, DamagedStoredFormsFailWithACode) {
  const uint32_t k = 4096;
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
  auto pathOf = [](size_t i) {
    return u"\\h" + std::u16string(1, static_cast<char16_t>(u'A' + i));
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const HostileCase& c = cases[i];
    const auto content = Content(c.contentSize, static_cast<uint32_t>(i));
    ASSERT_TRUE(writer.CreateFile(pathOf(i), false, c.filter, c.slice));
    const auto stored = BuildHostile(mgr, c, content);
    ASSERT_TRUE(writer.WriteStoredData(pathOf(i), Held(stored).buffer, c.contentSize)) << c.name;
  }
  for (int pass = 0; pass < 2; ++pass) {
    VFileSys& fs = pass == 0 ? writer : (UnmountAll(), Mount(true));
    for (size_t i = 0; i < cases.size(); ++i) {
      const HostileCase& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + " filter " + std::to_string(c.filter) + " pass " +
                   std::to_string(pass));
      const auto content = Content(c.contentSize, static_cast<uint32_t>(i));
      const uint32_t h = fs.OpenFile(pathOf(i));
      ASSERT_NE(h, 0u);
      const uint32_t unit = c.slice == 0 ? c.contentSize : c.slice;
      for (uint32_t piece : c.working) {
        const uint32_t from = piece * unit;
        const uint32_t len = std::min(unit, c.contentSize - from);
        EXPECT_EQ(ReadAt(fs, h, from, len),
                  std::vector<uint8_t>(content.begin() + from, content.begin() + from + len))
            << "piece " << piece;
      }
      for (uint32_t piece : c.failing) {
        const uint32_t from = piece * unit + 1;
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
      ASSERT_LE(all.size(), content.size());
      EXPECT_TRUE(std::equal(all.begin(), all.end(), content.begin()));
      EXPECT_TRUE(fs.CloseFile(h));
    }
  }
}

TEST_F(VFileSysTest, DamageInThePackFileIsReportedOnRead) {
  {
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\z", 1, 0, Content(50000, 1));
    AddFile(fs, u"\\s", 2, 4096, Content(20000, 2));
    AddFile(fs, u"\\p", 0, 0, Content(3000, 3));
  }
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
  for (uint64_t i = zBlock + 40; i < zBlock + 60; ++i) bytes[i] ^= 0xA5;  // inside the stream
  for (uint64_t i = sBlock; i < sBlock + 4; ++i) bytes[i] ^= 0xFF;        // the block header
  for (uint64_t i = pBlock; i < pBlock + 4; ++i) bytes[i] ^= 0xFF;
  ASSERT_TRUE(support::WriteWholeFile(pack_, bytes));

  VFileSys& fs = Mount(true);
  struct Case {
    const char16_t* path;
    std::vector<int32_t> codes;
  };
  for (const Case& c : {Case{u"\\z", {ZlibDecodeFailed}}, Case{u"\\s", {BadBlockTag}},
                        Case{u"\\p", {BadBlockTag}}}) {
    const uint32_t h = fs.OpenFile(c.path);
    ASSERT_NE(h, 0u);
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
