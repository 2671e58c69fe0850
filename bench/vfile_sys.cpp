// Reads through the pack file system VFileSys:
//  (1) cache-hit reads of 64 KiB against memcpy of the same bytes;
//  (2) a random 4 KiB read inside a 64 MiB zlib file sliced at 64 KiB: how many slices it
//      decodes (counters) and its time, beside a bare decode of one such slice;
//  (3) a sequential read of an unsliced plain 64 MiB file against read() of a native file with
//      the same bytes;
//  (4) sequential reads in small pieces that the data cache keeps nothing or little of: a file
//      sliced at 1 byte with a limit of 0, an unsliced LZMA file with a 4 KiB cache. Counters: how
//      often each byte was decoded (0 where a stream decode serves the reads);
//  (5) a sequential read of an unsliced 64 MiB zlib file in pieces, the data cache keeping
//      nothing of it: one stream decode per open file, or (below the streamed size, or before
//      there was one) a whole decode kept for the pieces; also each pass on a pack loaded afresh,
//      which pays the check of the stream made once per mount before its first byte is delivered.
#include "fs/vfile_sys.h"

#include <benchmark/benchmark.h>
#include <zlib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/file_data_cache.h"
#include "filters/rw_filter_mgr.h"
#include "fs/id_allocator.h"
#include "fs/read_statistics.h"
#include "pack/byte_order.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

constexpr uint32_t kHotSize = 4u << 20;   // (1): wholly cached
constexpr uint32_t kBigSize = 64u << 20;  // (2) and (3)
constexpr uint32_t kSlice = 64u << 10;
constexpr uint32_t kHotRead = 64u << 10;
constexpr uint32_t kRandomRead = 4u << 10;
constexpr uint32_t kTinySliceSize = 16u << 10;  // (4): the file sliced at 1 byte
constexpr uint32_t kUnslicedLzmaSize = 1u << 20;
const std::string kKey = "bench-key";

// Half repetitive, half pseudo-random, so that zlib has real work to do.
std::vector<uint8_t> Content(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 1024) % 2 ? static_cast<uint8_t>(x >> 16) : static_cast<uint8_t>(i % 13);
  }
  return out;
}

// Counts the fetches the cache makes and the decoded bytes they deliver.
class CountingVFileSys : public kaz::VFileSys {
 public:
  using VFileSys::VFileSys;
  bool InternalReadFile(uint32_t fileIndex, uint32_t start, uint32_t length, kaz::Buffer& out,
                        uint32_t* dataStart) override {
    ++fetches;
    const bool ok = VFileSys::InternalReadFile(fileIndex, start, length, out, dataStart);
    if (ok) deliveredBytes += out.Size();
    return ok;
  }
  uint64_t fetches = 0;
  uint64_t deliveredBytes = 0;
};

// The pack and the native file, written once for all benchmarks and removed at exit.
class Fixture {
 public:
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::u16string& pack() const { return pack_; }
  const std::string& native() const { return native_; }
  const std::vector<uint8_t>& hot() const { return hot_; }
  const std::vector<uint8_t>& big() const { return big_; }
  const std::vector<uint8_t>& tiny() const { return tiny_; }
  const std::vector<uint8_t>& unsliced() const { return unsliced_; }
  // The stored form of slice `i` of the zlib file, for the bare decode.
  std::vector<uint8_t> StoredSlice(uint32_t i) const {
    const uint32_t k = kBigSize / kSlice;
    uint64_t offset = 4ull * k;
    for (uint32_t j = 0; j < i; ++j) offset += kaz::LoadU32(zlibStored_.data() + 4 * j);
    const uint32_t n = kaz::LoadU32(zlibStored_.data() + 4 * i);
    return std::vector<uint8_t>(zlibStored_.begin() + offset, zlibStored_.begin() + offset + n);
  }

 private:
  Fixture() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_bench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    pack_ = kaz::platform::FromNativePath(dir_ + "/bench.kaz");
    native_ = dir_ + "/native.bin";
    hot_ = Content(kHotSize, 1);
    big_ = Content(kBigSize, 2);
    tiny_ = Content(kTinySliceSize, 3);
    unsliced_ = Content(kUnslicedLzmaSize, 4);

    kaz::IdAllocator fsIds, handles;
    kaz::VFileSys fs(&fsIds, &handles, nullptr, nullptr);
    PackCreateParams params{};
    params.unitSize = 4096;
    std::memcpy(params.keyText, kKey.data(), kKey.size());
    params.keyLength = static_cast<uint32_t>(kKey.size());
    if (fs.CreateAndLoad(pack_, params) == 0) return;
    if (!Add(fs, u"\\hot", 1, kSlice, hot_) || !Add(fs, u"\\zlib64m", 1, kSlice, big_) ||
        !Add(fs, u"\\plain64m", 0, 0, big_) || !Add(fs, u"\\slice1", 1, 1, tiny_) ||
        !Add(fs, u"\\lzma1m", 2, 0, unsliced_) || !Add(fs, u"\\zlibwhole64m", 1, 0, big_)) {
      return;
    }
    uint32_t contentSize = 0;
    kaz::Buffer stored;
    if (!fs.ReadStoredData(u"\\zlib64m", &stored, &contentSize)) return;
    zlibStored_.assign(stored.Data(), stored.Data() + stored.Size());
    if (!fs.Unload()) return;

    const int fd = ::open(native_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, big_.data(), big_.size()) == static_cast<ssize_t>(big_.size());
    ::close(fd);
    ok_ = written;
  }

  static bool Add(kaz::VFileSys& fs, const std::u16string& path, uint8_t filter, uint32_t slice,
                  const std::vector<uint8_t>& bytes) {
    kaz::Buffer data;
    if (!fs.CreateFile(path, false, filter, slice) ||
        !data.SetBufferSize(static_cast<uint32_t>(bytes.size()))) {
      return false;
    }
    std::memcpy(data.Data(), bytes.data(), bytes.size());
    data.SetSize(static_cast<uint32_t>(bytes.size()));
    return fs.WriteFile(path, data);
  }

  bool ok_ = false;
  std::string dir_;
  std::u16string pack_;
  std::string native_;
  std::vector<uint8_t> hot_;
  std::vector<uint8_t> big_;
  std::vector<uint8_t> tiny_;
  std::vector<uint8_t> unsliced_;
  std::vector<uint8_t> zlibStored_;
};

// A read-only mount of the fixture's pack with the shared services a root would give it. With
// `registered`, the pack has a table in the data cache, as the root gives read-only packs.
struct Mount {
  Mount(uint32_t cacheLimit, bool registered) : cache(cacheLimit) {
    uint32_t count = 0;
    id = fs.Load(Fixture::Get().pack(), reinterpret_cast<const uint8_t*>(kKey.data()),
                 static_cast<uint32_t>(kKey.size()), true, &count);
    if (id != 0 && registered) cache.AddFileSystem(id, count);
  }
  kaz::IdAllocator fsIds, handles;
  kaz::FileDataCache cache;
  kaz::ReadStatistics stats;
  CountingVFileSys fs{&fsIds, &handles, &cache, &stats};
  uint32_t id = 0;
};

bool Ready(benchmark::State& state) {
  if (!Fixture::Get().ok()) {
    state.SkipWithError("the benchmark pack could not be written");
    return false;
  }
  return true;
}

// ---- (1) cache hits. range(0): 0 page-aligned offsets, 1 offsets 100 bytes into a page.

void BM_VFileSysCacheHit64K(benchmark::State& state) {
  if (!Ready(state)) return;
  Mount m(64u << 20, true);
  const uint32_t h = m.fs.OpenFile(u"\\hot");
  std::vector<uint8_t> dest(kHotRead);
  uint32_t read = 0;
  for (uint32_t off = 0; off < kHotSize; off += kHotRead) {
    m.fs.ReadFile(h, dest.data(), kHotRead, &read);  // fills the cache
  }
  const uint64_t warmFetches = m.fs.fetches;
  const uint32_t shift = state.range(0) != 0 ? 100 : 0;
  uint32_t off = 0;
  uint32_t lastOff = 0;
  bool short_read = false;
  for (auto _ : state) {
    lastOff = off + shift;
    m.fs.SeekFile(h, static_cast<int32_t>(lastOff), kaz::kFromStart);
    m.fs.ReadFile(h, dest.data(), kHotRead, &read);
    short_read |= read != kHotRead;
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    off = (off + kHotRead) % (kHotSize - kHotRead);
  }
  if (m.fs.fetches != warmFetches || short_read ||
      std::memcmp(dest.data(), Fixture::Get().hot().data() + lastOff, kHotRead) != 0) {
    state.SkipWithError("a cache-hit read fetched or came up short");
  }
  state.counters["fetches"] = static_cast<double>(m.fs.fetches - warmFetches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHotRead);
}
BENCHMARK(BM_VFileSysCacheHit64K)->Arg(0)->Arg(1);

void BM_Memcpy64K(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::vector<uint8_t>& source = Fixture::Get().hot();
  std::vector<uint8_t> dest(kHotRead);
  const uint32_t shift = state.range(0) != 0 ? 100 : 0;
  uint32_t off = 0;
  for (auto _ : state) {
    std::memcpy(dest.data(), source.data() + off + shift, kHotRead);
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    off = (off + kHotRead) % (kHotSize - kHotRead);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kHotRead);
}
BENCHMARK(BM_Memcpy64K)->Arg(0)->Arg(1);

// What the read statistics cost each ReadFile: one reading of the processor-time clock (two per
// read are taken).
void BM_ProcessorClockMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kaz::platform::ProcessorClockMs());
}
BENCHMARK(BM_ProcessorClockMs);

void BM_MonotonicClockMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kaz::platform::MonotonicClockMs());
}
BENCHMARK(BM_MonotonicClockMs);

// ---- (2) a random 4 KiB read of a sliced zlib file. The data cache stores nothing (limit 0),
// so every read is a miss; the slice table is read once into the private slice-table cache.

// range(0): 0 for random 4 KiB-aligned offsets (a read never crosses a slice boundary), 1 for
// random byte offsets (one read in 16 crosses one and decodes two slices).
void BM_VFileSysRandom4KInSlicedZlib(benchmark::State& state) {
  if (!Ready(state)) return;
  const bool anyOffset = state.range(0) != 0;
  Mount m(0, true);
  const uint32_t h = m.fs.OpenFile(u"\\zlib64m");
  const std::vector<uint8_t>& source = Fixture::Get().big();
  std::vector<uint8_t> dest(kRandomRead);
  std::mt19937 rng(42);
  uint32_t read = 0;
  bool wrong = false;
  for (auto _ : state) {
    uint32_t off = rng() % (kBigSize - kRandomRead + 1);
    if (!anyOffset) off -= off % kRandomRead;
    m.fs.SeekFile(h, static_cast<int32_t>(off), kaz::kFromStart);
    m.fs.ReadFile(h, dest.data(), kRandomRead, &read);
    // A 4 KiB comparison costs about a thousandth of the read.
    wrong |= read != kRandomRead || std::memcmp(dest.data(), source.data() + off, kRandomRead) != 0;
  }
  if (wrong) state.SkipWithError("a random read delivered wrong bytes");
  const double reads = static_cast<double>(state.iterations());
  state.counters["fetches_per_read"] = static_cast<double>(m.fs.fetches) / reads;
  // A read inside one slice decodes exactly that slice (1.0); one crossing a boundary, two.
  state.counters["slices_decoded_per_read"] =
      static_cast<double>(m.fs.deliveredBytes) / kSlice / reads;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomRead);
}
BENCHMARK(BM_VFileSysRandom4KInSlicedZlib)->Arg(0)->Arg(1);

// The bare filter decode of one 64 KiB slice, the floor of (2).
void BM_ZlibDecodeOneSlice(benchmark::State& state) {
  if (!Ready(state)) return;
  kaz::RWFilterMgr mgr;
  mgr.Init(reinterpret_cast<const uint8_t*>(kKey.data()), static_cast<uint32_t>(kKey.size()));
  kaz::IRWFilter* zlib = mgr.GetFilter(kaz::kFilterZlib);
  std::vector<kaz::Buffer> slices(64);
  for (uint32_t i = 0; i < slices.size(); ++i) {
    const std::vector<uint8_t> bytes = Fixture::Get().StoredSlice(i * 13);
    slices[i].SetBufferSize(static_cast<uint32_t>(bytes.size()));
    std::memcpy(slices[i].Data(), bytes.data(), bytes.size());
    slices[i].SetSize(static_cast<uint32_t>(bytes.size()));
  }
  kaz::Buffer out;
  uint32_t i = 0;
  for (auto _ : state) {
    if (!zlib->Decode(slices[i], out, kSlice)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.Data());
    i = (i + 1) % slices.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomRead);
}
BENCHMARK(BM_ZlibDecodeOneSlice);

// zlib's own uncompress of the same slices: the reference the filter's decoder is measured against.
void BM_BareZlibUncompressOneSlice(benchmark::State& state) {
  if (!Ready(state)) return;
  std::vector<std::vector<uint8_t>> slices;
  for (uint32_t i = 0; i < 64; ++i) slices.push_back(Fixture::Get().StoredSlice(i * 13));
  std::vector<uint8_t> out(kSlice);
  uint32_t i = 0;
  for (auto _ : state) {
    uLongf n = kSlice;
    if (uncompress(out.data(), &n, slices[i].data(), slices[i].size()) != Z_OK) {
      state.SkipWithError("uncompress failed");
    }
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % slices.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRandomRead);
}
BENCHMARK(BM_BareZlibUncompressOneSlice);

// ---- (3) sequential reads of the whole 64 MiB plain file in chunks of range(0) bytes.
// range(1): 0 the pack has no table in the data cache (as a writable or temporary mount),
// 1 it has one but the cache limit is 0 (a read-only mount under a root with no cache).

void BM_VFileSysSequentialPlain(benchmark::State& state) {
  if (!Ready(state)) return;
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  Mount m(0, state.range(1) != 0);
  const uint32_t h = m.fs.OpenFile(u"\\plain64m");
  std::vector<uint8_t> dest(chunk);
  uint64_t total = 0;
  for (auto _ : state) {
    m.fs.SeekFile(h, 0, kaz::kFromStart);
    uint32_t read = 0;
    do {
      m.fs.ReadFile(h, dest.data(), chunk, &read);
      total += read;
      benchmark::DoNotOptimize(dest.data());
    } while (read == chunk);
  }
  if (total != static_cast<uint64_t>(state.iterations()) * kBigSize ||
      std::memcmp(dest.data(), Fixture::Get().big().data() + kBigSize - chunk, chunk) != 0) {
    state.SkipWithError("the sequential read came up short or wrong");
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_VFileSysSequentialPlain)
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMillisecond);

void BM_NativeReadSequential(benchmark::State& state) {
  if (!Ready(state)) return;
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  const int fd = ::open(Fixture::Get().native().c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open the native file");
    return;
  }
  std::vector<uint8_t> dest(chunk);
  uint64_t total = 0;
  for (auto _ : state) {
    ::lseek(fd, 0, SEEK_SET);
    ssize_t got = 0;
    do {
      got = ::read(fd, dest.data(), chunk);
      if (got > 0) total += static_cast<uint64_t>(got);
      benchmark::DoNotOptimize(dest.data());
    } while (got == static_cast<ssize_t>(chunk));
  }
  ::close(fd);
  if (total != static_cast<uint64_t>(state.iterations()) * kBigSize) {
    state.SkipWithError("the native read came up short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_NativeReadSequential)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// ---- (4) a whole file read front to back in pieces of range(0) bytes, the data cache keeping
// nothing (a file sliced at 1 byte, limit 0) or one page (an unsliced LZMA file, limit 4 KiB).

// With `mountEachPass`, each pass reads from a pack loaded afresh (a first read after the mount:
// what the pack file system remembers of the file goes with it, the check of a zlib stream too).
void SequentialInPieces(benchmark::State& state, const std::u16string& path, uint32_t cacheLimit,
                        const std::vector<uint8_t>& source, bool mountEachPass = false) {
  if (!Ready(state)) return;
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  auto mount = std::make_unique<Mount>(cacheLimit, true);
  std::vector<uint8_t> dest(source.size());
  uint64_t total = 0;
  uint64_t delivered = 0;
  bool wrong = false;
  for (auto _ : state) {
    if (mountEachPass) {
      state.PauseTiming();
      delivered += mount->fs.deliveredBytes;
      mount.reset();
      mount = std::make_unique<Mount>(cacheLimit, true);
      state.ResumeTiming();
    }
    Mount& m = *mount;
    // Each pass opens the file afresh: what a handle keeps goes with it.
    const uint32_t h = m.fs.OpenFile(path);
    uint32_t done = 0;
    uint32_t read = 0;
    do {
      const uint32_t want = std::min<uint32_t>(piece, static_cast<uint32_t>(source.size()) - done);
      m.fs.ReadFile(h, dest.data() + done, want, &read);
      done += read;
    } while (read != 0 && done < source.size());
    m.fs.CloseFile(h);
    total += done;
    wrong |= done != source.size() || std::memcmp(dest.data(), source.data(), done) != 0;
  }
  if (wrong) state.SkipWithError("the sequential read came up short or wrong");
  // 1.0: every byte decoded once per pass.
  delivered += mount->fs.deliveredBytes;
  state.counters["decodes_per_byte"] =
      static_cast<double>(delivered) / static_cast<double>(total != 0 ? total : 1);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_VFileSysSequentialSliceSize1NoCache(benchmark::State& state) {
  SequentialInPieces(state, u"\\slice1", 0, Fixture::Get().tiny());
}
BENCHMARK(BM_VFileSysSequentialSliceSize1NoCache)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_VFileSysSequentialUnslicedLzmaTinyCache(benchmark::State& state) {
  SequentialInPieces(state, u"\\lzma1m", 4096, Fixture::Get().unsliced());
}
BENCHMARK(BM_VFileSysSequentialUnslicedLzmaTinyCache)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);

// ---- (5)

void BM_VFileSysSequentialUnslicedZlibNoCache(benchmark::State& state) {
  SequentialInPieces(state, u"\\zlibwhole64m", 0, Fixture::Get().big());
}
BENCHMARK(BM_VFileSysSequentialUnslicedZlibNoCache)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_VFileSysSequentialUnslicedZlibNoCacheFirstRead(benchmark::State& state) {
  SequentialInPieces(state, u"\\zlibwhole64m", 0, Fixture::Get().big(), true);
}
BENCHMARK(BM_VFileSysSequentialUnslicedZlibNoCacheFirstRead)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
