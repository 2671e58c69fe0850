// One file far larger than a 32-bit process could hold twice (KAZ_BIG_FILE_MIB mebibytes, 640
// unless set; scripts/big-file-wine.sh runs 1536) is packed sliced, read back and extracted:
// every step streams, so the content comes back byte for byte and the process's peak memory
// stays a fraction of the file's size. Each step prints its time and rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "cache/file_data_cache.h"
#include "filters/rw_filter.h"
#include "foundation/error.h"
#include "fs/content_writer.h"
#include "fs/id_allocator.h"
#include "fs/read_statistics.h"
#include "fs/vfile_sys.h"
#include "platform/file.h"
#include "support/host_text.h"
#include "support/os.h"
#include "support/temp_dir.h"

namespace kaz::test {
namespace {

using support::ToHost;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kSlice = 4 * kMiB;
// What the test generates, writes, reads and compares at a time.
constexpr uint32_t kPiece = kMiB;
// Room for the 50 MiB cache, the encoders' slices in flight on every core and the runtime; a
// copy that held the whole file (or a whole buffer of its stored bytes) goes far past it.
constexpr uint64_t kPeakMemoryLimit = 320ull * kMiB;

uint64_t BigFileSize() {
  const char* text = std::getenv("KAZ_BIG_FILE_MIB");
  const long mib = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return static_cast<uint64_t>(mib > 0 ? mib : 640) * kMiB;
}

uint64_t Mix(uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Content like a game's data files, made in 64 KiB blocks from the block number alone, so that
// a reader produces the expected bytes of any offset as it goes: text (scripts, settings),
// tables of records (meshes, animation keys), noise (already compressed textures and sounds)
// and padding. zlib at level 6 stores it in a little under half its size.
class GameData {
 public:
  static constexpr uint32_t kBlock = 64u << 10;

  explicit GameData(uint64_t size) : size_(size), block_(kBlock) {}

  uint64_t size() const { return size_; }
  void Seek(uint64_t offset) { offset_ = std::min(offset, size_); }

  // The next `count` bytes into `out`; fewer at the end. Returns how many.
  uint32_t Next(uint8_t* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count && offset_ < size_) {
      const uint64_t index = offset_ / kBlock;
      if (index != made_) Make(index);
      const uint32_t at = static_cast<uint32_t>(offset_ % kBlock);
      const uint32_t n = static_cast<uint32_t>(
          std::min<uint64_t>({kBlock - at, count - done, size_ - offset_}));
      std::memcpy(out + done, block_.data() + at, n);
      done += n;
      offset_ += n;
    }
    return done;
  }

 private:
  void Make(uint64_t index) {
    uint64_t state = Mix(index ^ 0x4B415A);
    auto next = [&state] { return state = Mix(state); };
    uint8_t* b = block_.data();
    const uint64_t kind = next() % 16;
    if (kind < 5) {
      static const char* const kWords[] = {
          "texture ", "model ",  "sound ",  "level ",   "=",        "\n",      "script ", "name ",
          "0.5 ",     "1024 ",   "true ",   "false ",   "player ",  "spawn ",  "door ",   "light ",
          "shader ",  "mesh ",   "bone ",   "anim ",    "quest ",   "item ",   "npc ",    "map ",
          "{\n",      "}\n",     "\t",      "health ",  "damage ",  "speed ",  "x ",      "y "};
      uint32_t i = 0;
      while (i < kBlock) {
        const uint64_t r = next();
        const char* word = kWords[r % 32];
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(std::strlen(word)), kBlock - i);
        std::memcpy(b + i, word, n);
        i += n;
        if ((r >> 8) % 4 == 0 && i + 4 <= kBlock) {  // a number now and then
          const uint32_t v = static_cast<uint32_t>(r >> 16) % 10000;
          for (uint32_t d = 1000; d > 0 && i < kBlock; d /= 10) b[i++] = static_cast<uint8_t>('0' + v / d % 10);
        }
      }
    } else if (kind < 10) {
      // 32-byte records: an ascending id, three slowly moving coordinates, flags, zero padding.
      int32_t pos[3] = {static_cast<int32_t>(next() % 4096), static_cast<int32_t>(next() % 4096),
                        static_cast<int32_t>(next() % 4096)};
      for (uint32_t r = 0; r < kBlock / 32; ++r) {
        uint8_t* rec = b + r * 32;
        std::memset(rec, 0, 32);
        const uint32_t id = static_cast<uint32_t>(index * (kBlock / 32) + r);
        std::memcpy(rec, &id, 4);
        const uint64_t step = next();
        for (int k = 0; k < 3; ++k) {
          pos[k] += static_cast<int32_t>((step >> (8 * k)) % 7) - 3;
          std::memcpy(rec + 4 + 4 * k, &pos[k], 4);
        }
        rec[16] = static_cast<uint8_t>((step >> 32) % 4);
        rec[17] = static_cast<uint8_t>(r % 8);
      }
    } else if (kind < 14) {  // noise
      for (uint32_t i = 0; i < kBlock; i += 8) {
        const uint64_t r = next();
        std::memcpy(b + i, &r, 8);
      }
    } else {
      std::memset(b, 0, kBlock);
      for (uint32_t i = 0; i < kBlock; i += 4096) {  // a small header every 4 KiB
        const uint64_t r = next();
        std::memcpy(b + i, &r, 8);
      }
    }
    made_ = index;
  }

  uint64_t size_;
  uint64_t offset_ = 0;
  std::vector<uint8_t> block_;
  uint64_t made_ = ~0ull;
};

// Compares `n` bytes read at `offset` with what `expected` gives next; the first difference is
// reported with its offset.
::testing::AssertionResult SameAsGenerated(GameData& expected, const uint8_t* data, uint32_t n,
                                           uint64_t offset) {
  std::vector<uint8_t> want(n);
  if (expected.Next(want.data(), n) != n) {
    return ::testing::AssertionFailure() << n << " bytes at " << offset << " lie past the content's end";
  }
  if (std::memcmp(want.data(), data, n) == 0) return ::testing::AssertionSuccess();
  uint32_t i = 0;
  while (want[i] == data[i]) ++i;
  return ::testing::AssertionFailure() << "the content differs at offset " << offset + i;
}

// Prints the time and rate of one step when it ends.
class Step {
 public:
  Step(const char* name, uint64_t bytes) : name_(name), bytes_(bytes), start_(std::chrono::steady_clock::now()) {}
  ~Step() {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("  %-48s %7.1f s  %7.1f MiB/s\n", name_, s, s > 0 ? bytes_ / s / kMiB : 0.0);
    std::fflush(stdout);
  }

 private:
  const char* name_;
  uint64_t bytes_;
  std::chrono::steady_clock::time_point start_;
};

struct Case {
  const char* name;
  uint8_t filter;  // kFilterZlib: packed by CopyFiles from a native directory; kFilterAes: written in pieces
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BigFileTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    std::printf("  %s, %llu MiB\n", GetParam().name, static_cast<unsigned long long>(size_ / kMiB));
  }
  void TearDown() override {
    root_.Uninit();
    const uint64_t peak = support::PeakMemoryBytes();
    std::printf("  peak memory of the process: %llu MiB\n", static_cast<unsigned long long>(peak / kMiB));
    EXPECT_LT(peak, kPeakMemoryLimit) << "a step held far more than a slice at a time";
  }

  // Writes the generated content to a native file in pieces.
  void WriteNative(const std::u16string& path) {
    const platform::NativeFile file = platform::OpenNativeFile(path, false, true, platform::kNativeCreateNew);
    ASSERT_NE(file, platform::kNoNativeFile);
    GameData data(size_);
    std::vector<uint8_t> piece(kPiece);
    bool ok = true;
    for (uint32_t n; ok && (n = data.Next(piece.data(), kPiece)) > 0;) {
      uint32_t written = 0;
      ok = platform::WriteNativeFile(file, piece.data(), n, &written) && written == n;
    }
    EXPECT_TRUE(platform::CloseNativeFile(file));
    ASSERT_TRUE(ok) << "writing the source file failed";
  }

  // Packs the content as one file, \big.bin, of a new pack with 4 MiB slices.
  void Pack(uint8_t filter) {
    PackCreateParams params{};
    params.unitSize = 4096;
    std::memcpy(params.keyText, kKey, sizeof(kKey) - 1);
    params.keyLength = sizeof(kKey) - 1;
    if (filter == kFilterZlib) {
      // The pack's default filter and slice size, for a file copied in from a native directory.
      ASSERT_TRUE(platform::CreateNativeDirectory(dir_ / u"src"));
      {
        Step step("generating the native source file", size_);
        WriteNative(dir_ / u"src\\big.bin");
      }
      params.packType = kFilterZlib;
      const uint32_t pack = root_.CreateKAZFile(ToHost(pack_), &params, KAZ_TEXT("\\new"));
      ASSERT_NE(pack, 0u) << root_.GetLastError();
      const uint32_t source = root_.Mount(ToHost(dir_ / u"src"), KAZ_TEXT("\\src"), nullptr, 0, true);
      ASSERT_NE(source, 0u) << root_.GetLastError();
      {
        Step step("packing: CopyFiles native -> pack", size_);
        ASSERT_TRUE(root_.CopyFiles(source, KAZ_TEXT("\\big.bin"), pack, KAZ_TEXT("\\big.bin"), nullptr))
            << root_.GetLastError();
      }
      EXPECT_TRUE(root_.Unmount(source));
      EXPECT_TRUE(root_.Unmount(pack));
      EXPECT_TRUE(platform::RemoveNativeFile(dir_ / u"src\\big.bin"));
      return;
    }
    // No public call takes one file's content in pieces with a filter of the caller's choice:
    // the pack's own writer does.
    IdAllocator fsIds, handles;
    FileDataCache cache(KAZHelper::kDefaultCacheLimit);
    ReadStatistics stats;
    VFileSys fs(&fsIds, &handles, &cache, &stats);
    ASSERT_NE(fs.CreateAndLoad(pack_, params), 0u) << GetLastErrorCode();
    ASSERT_TRUE(fs.CreateFile(u"\\big.bin", false, filter, kSlice)) << GetLastErrorCode();
    {
      Step step("packing: generated content in 1 MiB pieces", size_);
      std::unique_ptr<ContentWriter> writer = fs.OpenContentWriter(u"\\big.bin", static_cast<uint32_t>(size_));
      ASSERT_NE(writer, nullptr) << GetLastErrorCode();
      GameData data(size_);
      std::vector<uint8_t> piece(kPiece);
      for (uint32_t n; (n = data.Next(piece.data(), kPiece)) > 0;) {
        ASSERT_TRUE(writer->Append(piece.data(), n)) << GetLastErrorCode();
      }
      ASSERT_TRUE(writer->Finish()) << GetLastErrorCode();
    }
    EXPECT_TRUE(fs.Unload());
  }

  static constexpr char kKey[] = "big-file-key";
  const uint64_t size_ = BigFileSize();
  support::TempDir dir_;
  const std::u16string pack_ = dir_ / u"big.kaz";
  KAZHelper root_;
};


TEST_P(BigFileTest, PackedReadBackAndExtractedByteForByte) {
  ASSERT_LT(size_, 0x80000000ull) << "the interface reports sizes as signed 32-bit values";
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Pack(c.filter));

  const uint32_t pack = root_.Mount(ToHost(pack_), KAZ_TEXT("\\pack"), reinterpret_cast<const uint8_t*>(kKey),
                                    sizeof(kKey) - 1, true);
  ASSERT_NE(pack, 0u) << root_.GetLastError();
  FileInfo info{};
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\pack\\big.bin"), &info)) << root_.GetLastError();
  EXPECT_EQ(info.size, size_);
  EXPECT_EQ(info.filterType, c.filter);
  EXPECT_EQ(info.sliceSize, kSlice);
  platform::NativeStatus packStatus;
  ASSERT_TRUE(platform::GetNativeStatus(pack_, &packStatus));
  std::printf("  pack: %llu MiB\n", static_cast<unsigned long long>(packStatus.size / kMiB));

  std::vector<uint8_t> piece(kPiece);
  {
    Step step("verifying: the whole file read through the root", size_);
    const uint32_t file = root_.OpenFile(KAZ_TEXT("\\pack\\big.bin"));
    ASSERT_NE(file, 0u) << root_.GetLastError();
    GameData expected(size_);
    uint64_t offset = 0;
    while (offset < size_) {
      uint32_t got = 0;
      ASSERT_TRUE(root_.ReadFile(file, piece.data(), kPiece, &got)) << "at " << offset << ": " << root_.GetLastError();
      ASSERT_GT(got, 0u) << "the file ends early, at " << offset;
      ASSERT_TRUE(SameAsGenerated(expected, piece.data(), got, offset));
      offset += got;
    }
    // Reads that start across slice boundaries far into the file, the last one at the end.
    const uint64_t starts[] = {size_ / 2 + kSlice - 100, size_ - kSlice - 1, size_ - 5000};
    for (uint64_t at : starts) {
      ASSERT_EQ(root_.SeekFile(file, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
      uint32_t got = 0;
      ASSERT_TRUE(root_.ReadFile(file, piece.data(), 10000, &got)) << root_.GetLastError();
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(10000, size_ - at));
      ASSERT_EQ(got, want);
      expected.Seek(at);
      EXPECT_TRUE(SameAsGenerated(expected, piece.data(), got, at));
    }
    EXPECT_TRUE(root_.CloseFile(file));
  }

  ASSERT_TRUE(platform::CreateNativeDirectory(dir_ / u"out"));
  const uint32_t out = root_.Mount(ToHost(dir_ / u"out"), KAZ_TEXT("\\out"), nullptr, 0, false);
  ASSERT_NE(out, 0u) << root_.GetLastError();
  {
    Step step("extracting: CopyFiles pack -> native", size_);
    ASSERT_TRUE(root_.CopyFiles(pack, KAZ_TEXT("\\big.bin"), out, KAZ_TEXT("\\big.bin"), nullptr))
        << root_.GetLastError();
  }
  EXPECT_TRUE(root_.Unmount(out));
  EXPECT_TRUE(root_.Unmount(pack));
  EXPECT_TRUE(platform::RemoveNativeFile(pack_));

  {
    Step step("comparing the extracted file", size_);
    const std::u16string extracted = dir_ / u"out\\big.bin";
    platform::NativeStatus status;
    ASSERT_TRUE(platform::GetNativeStatus(extracted, &status));
    ASSERT_EQ(status.size, size_);
    const platform::NativeFile file = platform::OpenNativeFile(extracted, true, false, platform::kNativeOpenExisting);
    ASSERT_NE(file, platform::kNoNativeFile);
    GameData expected(size_);
    uint64_t offset = 0;
    bool same = true;
    while (same && offset < size_) {
      uint32_t got = 0;
      if (!platform::ReadNativeFile(file, piece.data(), kPiece, &got) || got == 0) break;
      same = SameAsGenerated(expected, piece.data(), got, offset);
      EXPECT_TRUE(same);
      offset += got;
    }
    EXPECT_TRUE(platform::CloseNativeFile(file));
    EXPECT_EQ(offset, size_);
    EXPECT_TRUE(platform::RemoveNativeFile(extracted));
  }
}

INSTANTIATE_TEST_SUITE_P(Sliced, BigFileTest,
                         ::testing::Values(Case{"zlib sliced at 4 MiB", kFilterZlib},
                                           Case{"AES sliced at 4 MiB", kFilterAes}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.filter == kFilterZlib ? std::string("Zlib") : std::string("Aes");
                         });

}  // namespace
}  // namespace kaz::test
