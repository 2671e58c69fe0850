// Reads through one root from several host threads at once:
//  (1) N threads (N = 1, 2, 4, 8) each reading its own zlib file sliced at 64 KiB, and its own
//      LZMA file sliced at 64 KiB, whole and in 64 KiB pieces, with the cache limit at its default
//      and at 0 (range(0): 1 default, 0 none). bytes_per_second is the aggregate of all threads.
//      A zlib file is larger than the default cache, so a whole sequential read misses on every
//      page with either limit (the default one stores and evicts as it goes); the LZMA files are
//      small enough to stay cached with the default limit, where that row measures hits;
//  (2) cache hits of 64 KiB from 1, 4 and 8 threads, each on its own wholly cached file;
//  (3) a 64 KiB cache hit through the root against memcpy of the same bytes: BM_ParallelCacheHits
//      with one thread seeks before every read; BM_CacheHitSequentialReads reads on and seeks
//      back only at the file's end, as a host reading a file through does; and
//      BM_CacheHitAgainstMemcpy, both sides timed in one loop.
// Compare the aggregate with N times the one-thread figure of the same benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/kaz_helper.h"

namespace {

constexpr int kMaxThreads = 8;
constexpr uint32_t kZlibSize = 56u << 20;
constexpr uint32_t kLzmaSize = 2u << 20;
constexpr uint32_t kHotSize = 4u << 20;
constexpr uint32_t kSlice = 64u << 10;
constexpr uint32_t kPiece = 64u << 10;

// Half repetitive, half pseudo-random, so that the coders have real work to do.
std::vector<uint8_t> Content(uint32_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 1024) % 2 ? static_cast<uint8_t>(x >> 16) : static_cast<uint8_t>(i % 13);
  }
  return out;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Name(const char* kind, int i) {
  return U16(std::string("\\") + kind + std::to_string(i));
}

// One root with a read-only pack of kMaxThreads files of each kind, made on first use.
struct Fixture {
  kaz::KAZHelper root;
  std::string dir;
  std::vector<std::vector<uint8_t>> zlibTail, lzmaTail, hot;  // the last piece of each file
  bool ok = false;

  Fixture() {
    char pattern[] = "/tmp/kaz_parallel_reads_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    const std::u16string pack = U16(dir + "/p.kaz");
    if (!root.Init(kaz::KAZHelper::kDefaultCacheLimit) || !root.SetWorkDirectory(U16(dir).c_str())) {
      return;
    }
    PackCreateParams params{};
    params.unitSize = 4096;
    const uint32_t id = root.CreateKAZFile(pack.c_str(), &params, u"\\make");
    if (id == 0) return;
    for (int i = 0; i < kMaxThreads; ++i) {
      const auto zlib = Content(kZlibSize, 10 + i);
      const auto lzma = Content(kLzmaSize, 20 + i);
      hot.push_back(Content(kHotSize, 30 + i));
      if (!Add(id, Name("zlib", i), 1, kSlice, zlib) || !Add(id, Name("lzma", i), 2, kSlice, lzma) ||
          !Add(id, Name("hot", i), 1, kSlice, hot.back())) {
        return;
      }
      zlibTail.emplace_back(zlib.begin() + (kZlibSize - 1) / kPiece * kPiece, zlib.end());
      lzmaTail.emplace_back(lzma.begin() + (kLzmaSize - 1) / kPiece * kPiece, lzma.end());
    }
    if (!root.Unmount(id) || root.Mount(pack.c_str(), u"\\g", nullptr, 0, true) == 0) return;
    ok = true;
  }
  ~Fixture() {
    root.Uninit();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool Add(uint32_t id, const std::u16string& path, int32_t filter, uint32_t slice,
           const std::vector<uint8_t>& data) {
    return root.CreateFile(id, path.c_str(), false, filter, slice) &&
           root.FillFile(id, path.c_str(), data.data(), static_cast<uint32_t>(data.size()));
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture;  // lives until exit, for every benchmark
  return *fixture;
}

// Reads the whole file through `handle` in pieces; false on a failed or short read.
bool ReadWhole(kaz::KAZHelper& root, uint32_t handle, uint32_t size, std::vector<uint8_t>& buf) {
  if (root.SeekFile(handle, 0, 0) != 0) return false;
  for (uint32_t done = 0; done < size;) {
    uint32_t got = 0;
    if (!root.ReadFile(handle, buf.data(), kPiece, &got) || got == 0) return false;
    done += got;
  }
  return true;
}

void ParallelWholeReads(benchmark::State& state, const char* kind, uint32_t size) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  if (state.thread_index() == 0) {
    f.root.SetCacheLimit(state.range(0) != 0 ? kaz::KAZHelper::kDefaultCacheLimit : 0);
  }
  const std::u16string path = u"\\g" + Name(kind, state.thread_index());
  const uint32_t h = f.root.OpenFile(path.c_str());
  std::vector<uint8_t> buf(kPiece);
  bool good = h != 0;
  for (auto _ : state) {
    if (good && !ReadWhole(f.root, h, size, buf)) good = false;
    benchmark::DoNotOptimize(buf.data());
  }
  // One check of the content after the timing: the last piece read.
  const std::vector<uint8_t>& tail = std::string(kind) == "zlib" ? f.zlibTail[state.thread_index()]
                                                                 : f.lzmaTail[state.thread_index()];
  if (!good || std::memcmp(buf.data(), tail.data(), tail.size()) != 0) {
    state.SkipWithError("a read failed or delivered wrong bytes");
  }
  if (h != 0) f.root.CloseFile(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ParallelZlibSliced(benchmark::State& state) { ParallelWholeReads(state, "zlib", kZlibSize); }
void BM_ParallelLzmaSliced(benchmark::State& state) { ParallelWholeReads(state, "lzma", kLzmaSize); }
BENCHMARK(BM_ParallelZlibSliced)->Arg(1)->Arg(0)->ThreadRange(1, 8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ParallelLzmaSliced)->Arg(1)->Arg(0)->ThreadRange(1, 8)->UseRealTime()->MinTime(1.0);

// 64 KiB reads of a wholly cached file, one file per thread.
void BM_ParallelCacheHits(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  if (state.thread_index() == 0) f.root.SetCacheLimit(kaz::KAZHelper::kDefaultCacheLimit);
  const std::u16string path = u"\\g" + Name("hot", state.thread_index());
  const uint32_t h = f.root.OpenFile(path.c_str());
  std::vector<uint8_t> buf(kPiece);
  bool good = h != 0 && ReadWhole(f.root, h, kHotSize, buf);  // warm: every page cached
  uint32_t off = 0;
  for (auto _ : state) {
    uint32_t got = 0;
    if (f.root.SeekFile(h, static_cast<int32_t>(off), 0) != static_cast<int32_t>(off) ||
        !f.root.ReadFile(h, buf.data(), kPiece, &got) || got != kPiece) {
      good = false;
    }
    benchmark::DoNotOptimize(buf.data());
    off = (off + kPiece) % kHotSize;
  }
  if (!good) state.SkipWithError("a cache-hit read failed");
  if (h != 0) f.root.CloseFile(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_ParallelCacheHits)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// 64 KiB reads one after the other through a wholly cached file, back to its start at its end.
void BM_CacheHitSequentialReads(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  f.root.SetCacheLimit(kaz::KAZHelper::kDefaultCacheLimit);
  const uint32_t h = f.root.OpenFile((u"\\g" + Name("hot", 0)).c_str());
  std::vector<uint8_t> buf(kPiece);
  bool good = h != 0 && ReadWhole(f.root, h, kHotSize, buf) && f.root.SeekFile(h, 0, 0) == 0;
  uint32_t off = 0;
  for (auto _ : state) {
    uint32_t got = 0;
    if (!f.root.ReadFile(h, buf.data(), kPiece, &got) || got != kPiece) good = false;
    benchmark::DoNotOptimize(buf.data());
    off += kPiece;
    if (off == kHotSize) {
      off = 0;
      if (f.root.SeekFile(h, 0, 0) != 0) good = false;
    }
  }
  const uint32_t last = (off + kHotSize - kPiece) % kHotSize;
  if (!good || std::memcmp(buf.data(), f.hot[0].data() + last, kPiece) != 0) {
    state.SkipWithError("a cache-hit read failed or delivered wrong bytes");
  }
  if (h != 0) f.root.CloseFile(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_CacheHitSequentialReads);

// (3) measured within one loop, so that a busy machine slows both sides alike: each iteration
// copies 64 KiB with memcpy and reads the same 64 KiB from the cache through the root (range(0):
// 0 seeks before every read, 1 reads on and seeks back only at the file's end), each timed on
// its own. The counter memcpy_ratio is the time of the copies over the time of the reads (1.0:
// a hit costs no more than its memcpy); the reported time is that of the reads.
void BM_CacheHitAgainstMemcpy(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  f.root.SetCacheLimit(kaz::KAZHelper::kDefaultCacheLimit);
  const uint32_t h = f.root.OpenFile((u"\\g" + Name("hot", 0)).c_str());
  const std::vector<uint8_t>& source = f.hot[0];
  std::vector<uint8_t> buf(kPiece), copy(kPiece);
  bool good = h != 0 && ReadWhole(f.root, h, kHotSize, buf) && f.root.SeekFile(h, 0, 0) == 0;
  const bool seekEach = state.range(0) == 0;
  using Clock = std::chrono::steady_clock;
  Clock::duration copying{}, reading{};
  uint32_t off = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), source.data() + off, kPiece);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    uint32_t got = 0;
    if (seekEach && f.root.SeekFile(h, static_cast<int32_t>(off), 0) != static_cast<int32_t>(off)) {
      good = false;
    }
    if (!f.root.ReadFile(h, buf.data(), kPiece, &got) || got != kPiece) good = false;
    benchmark::DoNotOptimize(buf.data());
    off += kPiece;
    if (off == kHotSize) {
      off = 0;
      if (!seekEach && f.root.SeekFile(h, 0, 0) != 0) good = false;
    }
    const auto t2 = Clock::now();
    copying += t1 - t0;
    reading += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  if (!good || std::memcmp(buf.data(), copy.data(), kPiece) != 0) {
    state.SkipWithError("a cache-hit read failed or delivered wrong bytes");
  }
  if (h != 0) f.root.CloseFile(h);
  state.counters["memcpy_ratio"] =
      reading.count() != 0 ? static_cast<double>(copying.count()) / reading.count() : 0.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_CacheHitAgainstMemcpy)->Arg(0)->Arg(1)->UseManualTime();

// The same bytes copied with memcpy, for the ratio of (3); from several threads, each on its own
// file, the ceiling the machine's caches and memory set for (2).
void BM_Memcpy64KOfCachedFile(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  const std::vector<uint8_t>& source = f.hot[static_cast<size_t>(state.thread_index())];
  std::vector<uint8_t> buf(kPiece);
  uint32_t off = 0;
  for (auto _ : state) {
    std::memcpy(buf.data(), source.data() + off, kPiece);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    off = (off + kPiece) % kHotSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_Memcpy64KOfCachedFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
