// Shared pieces of the VFileSys tests: content, a VFileSys that counts its fetches, whole and
// partial reads, and a fixture that builds packs through VFileSys in a temporary directory.
#pragma once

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


namespace kaz::vfstest {


constexpr uint32_t kPage = kCachePageSize;
inline const std::string kKey = "vfile-sys-test-key";

inline const uint8_t* KeyBytes() { return reinterpret_cast<const uint8_t*>(kKey.data()); }
inline uint32_t KeyLength() { return static_cast<uint32_t>(kKey.size()); }

// Half random, half repetitive, so that compression has work to do and slices differ.
inline std::vector<uint8_t> Content(size_t size, uint32_t seed) {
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

// Sets the size above which unsliced zlib and LZMA files are read as a stream, for a scope
// (0: the default).
struct StreamedDecodeSize {
  explicit StreamedDecodeSize(uint32_t size) { VFileSys::SetStreamedDecodeSizeForTesting(size); }
  ~StreamedDecodeSize() { VFileSys::SetStreamedDecodeSizeForTesting(0); }
  StreamedDecodeSize(const StreamedDecodeSize&) = delete;
  StreamedDecodeSize& operator=(const StreamedDecodeSize&) = delete;
};

// Records every fetch the cache makes and what it delivered.
class CountingVFileSys : public VFileSys {
 public:
  using VFileSys::VFileSys;
  struct Call {
    uint32_t fileIndex, start, length;
    bool ok;
    uint32_t dataStart, size;
    uint32_t capacity;  // of the output block afterwards: what the call obtained for it
  };
  bool InternalReadFile(uint32_t fileIndex, uint32_t start, uint32_t length, Buffer& out,
                        uint32_t* dataStart) override {
    *dataStart = 0;
    const bool ok = VFileSys::InternalReadFile(fileIndex, start, length, out, dataStart);
    calls.push_back({fileIndex, start, length, ok, *dataStart, ok ? out.Size() : 0, out.Capacity()});
    return ok;
  }
  std::vector<Call> calls;
};

// Reads `count` bytes at `offset` through a handle; the result holds what was delivered.
inline std::vector<uint8_t> ReadAt(VFileSys& fs, uint32_t handle, uint32_t offset, uint32_t count,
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

inline std::vector<uint8_t> ReadAll(VFileSys& fs, const std::u16string& path) {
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


}  // namespace kaz::vfstest
