// Loading a pack of 100,000 entries and looking paths up in it.
//
// The pack (1,000 directories of 99 files of 16 bytes each, plus the root) is built once in a
// temporary directory. Load is measured read-only, as a mounted pack is loaded; the counter
// "reads/load" shows that each table is read in one call. A writable load (backup of the tables
// and the check of every chain and free block, then an unload without changes) is measured too.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/rw_filter_mgr.h"
#include "io/windows_io.h"
#include "kaz.h"
#include "pack/vfile_sys_base.h"
#include "platform/file.h"

namespace {

const std::string kKey = "bench-key";
// 1,000 * 99 files and 1,000 directories make 100,000 paths besides the root.
constexpr int kDirectories = 1000;
constexpr int kFilesPerDirectory = 99;

// Widens byte by byte, which is correct for ASCII only; the names built here are ASCII.
std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// FilePath(3, 7) gives \dir3\file_7.dat. Building the pack and choosing the lookups both go
// through here, so the paths agree.
std::u16string FilePath(int d, int f) {
  return Utf16("\\dir" + std::to_string(d) + "\\file_" + std::to_string(f) + ".dat");
}

// Counts the reads of the KAZ_IO it wraps.
class CountingIO : public kaz::WindowsIO {
 public:
  // The counter belongs to the caller and must outlive this object; that way it also keeps its
  // total when the object is gone.
  explicit CountingIO(uint64_t* reads) : reads_(reads) {}
  bool ReadFile(kaz::IOHandle h, void* dest, uint32_t count, uint32_t* bytesRead) override {
    // Counted before the call, so failed reads are included.
    ++*reads_;
    return kaz::WindowsIO::ReadFile(h, dest, count, bytesRead);
  }

 private:
  uint64_t* reads_;
};

struct BenchPack {
  std::string directory;
  std::u16string path;
  std::vector<std::u16string> lookups;
  kaz::RWFilterMgr mgr;

  // Builds the pack on disk and then draws the lookup paths. An early return sets no error flag;
  // the benchmarks report a problem only through their own Load.
  BenchPack() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_bench_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory = pattern;
    path = kaz::platform::FromNativePath(directory) + u"\\bench.kaz";
    mgr.Init(reinterpret_cast<const uint8_t*>(kKey.data()), static_cast<uint32_t>(kKey.size()));
    PackCreateParams params;
    std::memset(&params, 0, sizeof(params));
    params.unitSize = 512;
    params.dataStartLow = 4096;
    // Copied without a terminating zero; keyLength tells where the key ends.
    std::memcpy(params.keyText, kKey.data(), kKey.size());
    params.keyLength = static_cast<uint32_t>(kKey.size());
    kaz::VFileSysBase engine;
    if (!engine.Create(path, params) || !engine.Load(&mgr, path, params.keyText, params.keyLength, false, nullptr)) {
      return;
    }
    // Parents come first: the root, then each directory before its files.
    engine.CreateFile(u"\\", true, 0, 0);
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int d = 0; d < kDirectories; ++d) {
      engine.CreateFile(Utf16("\\dir" + std::to_string(d)), true, 0, 0);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        const std::u16string p = FilePath(d, f);
        engine.CreateFile(p, false, 0, 0);
        engine.WriteFile(p, data, sizeof(data), sizeof(data));
      }
    }
    // Ends the writable session before the benchmarks load the same path with engines of their
    // own.
    engine.Unload();
    // A fixed seed gives the same lookups in every run, spread over the directories instead of
    // following creation order.
    std::mt19937 random(1);
    for (int i = 0; i < 4096; ++i) {
      lookups.push_back(FilePath(static_cast<int>(random() % kDirectories), static_cast<int>(random() % kFilesPerDirectory)));
    }
  }
  ~BenchPack() {
    // With an error_code remove_all reports failures there instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!directory.empty()) std::filesystem::remove_all(directory, ec);
  }
};

// Built on the first call, which each benchmark makes before its loop, so construction is not
// timed. The destructor removes the directory at exit.
BenchPack& Pack() {
  static BenchPack pack;
  return pack;
}

void BM_LoadPack(benchmark::State& state) {
  BenchPack& pack = Pack();
  uint64_t reads = 0;
  uint32_t count = 0;
  for (auto _ : state) {
    kaz::VFileSysBase engine;
    // Has to be set before Load for its reads to be counted. The lambda refers to reads, which is
    // declared outside the loop and so outlives each engine and adds up over all iterations.
    engine.SetNativeIOFactory([&reads] { return std::make_unique<CountingIO>(&reads); });
    if (!engine.Load(&pack.mgr, pack.path, reinterpret_cast<const uint8_t*>(kKey.data()),
                     static_cast<uint32_t>(kKey.size()), true, &count)) {
      state.SkipWithError("Load failed");
      break;
    }
    // Inside the loop, so the reported time covers loading and unloading.
    engine.Unload();
  }
  state.counters["entries"] = count;
  // kAvgIterations divides the total by the iterations: 50 reads over 10 loads would show as 5.
  state.counters["reads/load"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond);

void BM_LoadPackWritable(benchmark::State& state) {
  BenchPack& pack = Pack();
  uint32_t count = 0;
  for (auto _ : state) {
    kaz::VFileSysBase engine;
    if (!engine.Load(&pack.mgr, pack.path, reinterpret_cast<const uint8_t*>(kKey.data()),
                     static_cast<uint32_t>(kKey.size()), false, &count)) {
      state.SkipWithError("Load failed");
      break;
    }
    engine.Unload();
  }
  state.counters["entries"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_LoadPackWritable)->Unit(benchmark::kMillisecond);

void BM_FindEntry(benchmark::State& state) {
  BenchPack& pack = Pack();
  kaz::VFileSysBase engine;
  // Loaded once, read-only and outside the loop, so only FindEntry is timed.
  if (!engine.Load(&pack.mgr, pack.path, reinterpret_cast<const uint8_t*>(kKey.data()),
                   static_cast<uint32_t>(kKey.size()), true, nullptr)) {
    state.SkipWithError("Load failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    // There are 4,096 lookups, a power of two, so the mask wraps the index without a division: i =
    // 4,096 starts again at 0.
    kaz::FileEntry* e = engine.FindEntry(pack.lookups[i++ & 4095]);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindEntry);

}  // namespace

BENCHMARK_MAIN();
