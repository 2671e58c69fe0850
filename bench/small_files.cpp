// A pack of 100,000 small files (100 to 2,000 bytes; every other one zlib, the rest plain) in 100
// directories, mounted read-only through a root:
//  - BM_MountMemory: resident bytes per entry and the time of a first mount, each measured in a
//    fresh process (this program run again with "--mount-memory PACK"), so that the allocations
//    of making the pack do not blur them; the median of three such runs;
//  - BM_Mount: a mount and an unmount, repeated;
//  - BM_FileExists: one lookup of a random file of the pack;
//  - BM_RootOpenReadClose / BM_NativeOpenReadClose: a random small file opened, read whole and
//    closed, through the root and through open/read/close of the same file extracted to a
//    directory; BM_OpenReadCloseRatio times both in one loop and shows root / native. The root's
//    loop also counts the heap allocations (operator new) it makes per file.
// The pack and its extracted copy are made once, in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"

// Every allocation through operator new in the program, the library's included. (The compiler
// cannot see that these operators pair malloc with free.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 1000;
constexpr int kFiles = kDirectories * kFilesPerDirectory;
constexpr int kEntries = kFiles + kDirectories + 1;  // with the root directory
constexpr int kLookups = 8192;

using Clock = std::chrono::steady_clock;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string RelativeName(int i) {
  return "d" + std::to_string(i / kFilesPerDirectory) + "/f" + std::to_string(i % kFilesPerDirectory) + ".txt";
}

std::u16string PackPath(int i) {
  std::string s = "\\" + RelativeName(i);
  std::replace(s.begin(), s.end(), '/', '\\');
  return U16(s);
}

// Text-like bytes of 100 to 2,000 bytes, different for every file.
std::vector<uint8_t> Content(int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
  x ^= x >> 13;
  const uint32_t size = 100 + x % 1901;
  std::vector<uint8_t> out(size);
  static const char kWords[] = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu ";
  for (uint32_t k = 0; k < size; ++k) {
    x = x * 1103515245u + 12345u;
    out[k] = (x >> 28) == 0 ? static_cast<uint8_t>('0' + (x >> 16) % 10)
                            : static_cast<uint8_t>(kWords[(k + i) % (sizeof(kWords) - 1)]);
  }
  return out;
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct Fixture {
  std::string dir;
  std::string packFile;
  std::vector<std::u16string> rootPaths;     // the random files, as the root names them
  std::vector<std::string> nativePaths;      // the same files, extracted
  std::vector<uint32_t> sizes;
  kaz::KAZHelper root;
  bool ok = false;
  double buildSeconds = 0;

  Fixture() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_small_files_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    packFile = dir + "/small.kaz";
    const Clock::time_point start = Clock::now();
    if (!Build()) return;
    buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::mt19937 random(1);
    for (int k = 0; k < kLookups; ++k) {
      const int i = static_cast<int>(random() % kFiles);
      rootPaths.push_back(u"\\g" + PackPath(i));
      nativePaths.push_back(dir + "/native/" + RelativeName(i));
      sizes.push_back(static_cast<uint32_t>(Content(i).size()));
    }
    if (!root.Init(kaz::KAZHelper::kDefaultCacheLimit)) return;
    if (root.Mount(U16(packFile).c_str(), u"\\g", nullptr, 0, true) == 0) return;
    ok = true;
  }
  ~Fixture() {
    root.Uninit();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  bool Build() {
    kaz::KAZHelper maker;
    if (!maker.Init(kaz::KAZHelper::kDefaultCacheLimit)) return false;
    PackCreateParams params{};
    params.unitSize = 512;
    const uint32_t id = maker.CreateKAZFile(U16(packFile).c_str(), &params, u"\\make");
    if (id == 0) return false;
    for (int d = 0; d < kDirectories; ++d) {
      std::filesystem::create_directories(dir + "/native/d" + std::to_string(d));
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::vector<uint8_t> data = Content(i);
      const std::u16string path = PackPath(i);
      if (!maker.CreateFile(id, path.c_str(), false, i % 2 == 0 ? 1 : 0, 0) ||
          !maker.FillFile(id, path.c_str(), data.data(), static_cast<uint32_t>(data.size()))) {
        return false;
      }
      std::ofstream out(dir + "/native/" + RelativeName(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      if (!out) return false;
    }
    const bool unmounted = maker.Unmount(id);
    maker.Uninit();
    return unmounted;
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture;  // lives until exit, for every benchmark
  return *fixture;
}

// The child's part: one first mount of the pack in a process that has done nothing else.
int MountMemoryChild(const char* pack) {
  kaz::KAZHelper root;
  if (!root.Init(kaz::KAZHelper::kDefaultCacheLimit)) return 1;
  const std::u16string packPath = U16(pack);
  const uint64_t before = ResidentBytes();
  const Clock::time_point start = Clock::now();
  const uint32_t id = root.Mount(packPath.c_str(), u"\\g", nullptr, 0, true);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t after = ResidentBytes();
  if (id == 0) return 1;
  printf("%.2f %.3f\n", static_cast<double>(after - before) / kEntries, seconds * 1e3);
  root.Uninit();
  return 0;
}

void BM_MountMemory(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  std::vector<double> perEntry, millis;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      const std::string command =
          "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --mount-memory '" + f.packFile + "'";
      FILE* child = popen(command.c_str(), "r");
      double bytes = 0, ms = 0;
      const bool read = child != nullptr && fscanf(child, "%lf %lf", &bytes, &ms) == 2;
      if (child == nullptr || pclose(child) != 0 || !read) {
        state.SkipWithError("the mount in a fresh process failed");
        return;
      }
      perEntry.push_back(bytes);
      millis.push_back(ms);
    }
  }
  std::sort(perEntry.begin(), perEntry.end());
  std::sort(millis.begin(), millis.end());
  state.counters["entries"] = kEntries;
  state.counters["resident_B/entry"] = perEntry[perEntry.size() / 2];
  state.counters["first_mount_ms"] = millis[millis.size() / 2];
  state.counters["pack_build_s"] = f.buildSeconds;
}
BENCHMARK(BM_MountMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Mount(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  kaz::KAZHelper root;
  root.Init(kaz::KAZHelper::kDefaultCacheLimit);
  const std::u16string packPath = U16(f.packFile);
  for (auto _ : state) {
    const uint32_t id = root.Mount(packPath.c_str(), u"\\m", nullptr, 0, true);
    if (id == 0 || !root.Unmount(id)) {
      state.SkipWithError("mount failed");
      break;
    }
  }
  root.Uninit();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_Mount)->Unit(benchmark::kMillisecond);

void BM_FileExists(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  size_t k = 0;
  for (auto _ : state) {
    if (!f.root.FileExists(f.rootPaths[k++ % kLookups].c_str())) {
      state.SkipWithError("a file of the pack was not found");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FileExists);

bool RootOpenReadClose(Fixture& f, size_t k, uint8_t* buf) {
  const uint32_t h = f.root.OpenFile(f.rootPaths[k].c_str());
  if (h == 0) return false;
  uint32_t got = 0;
  const bool read = f.root.ReadFile(h, buf, 4096, &got);
  return f.root.CloseFile(h) && read && got == f.sizes[k];
}

bool NativeOpenReadClose(Fixture& f, size_t k, uint8_t* buf) {
  const int fd = open(f.nativePaths[k].c_str(), O_RDONLY);
  if (fd < 0) return false;
  const ssize_t got = read(fd, buf, 4096);
  return close(fd) == 0 && got == static_cast<ssize_t>(f.sizes[k]);
}

template <bool (*Read)(Fixture&, size_t, uint8_t*)>
void OpenReadClose(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  uint8_t buf[4096];
  size_t k = 0;
  const uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    if (!Read(f, k++ % kLookups, buf)) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/file"] = static_cast<double>(g_allocations.load() - allocationsBefore) /
                                  static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
void BM_RootOpenReadClose(benchmark::State& state) { OpenReadClose<RootOpenReadClose>(state); }
void BM_NativeOpenReadClose(benchmark::State& state) { OpenReadClose<NativeOpenReadClose>(state); }
BENCHMARK(BM_RootOpenReadClose);
BENCHMARK(BM_NativeOpenReadClose);

// Both in one loop, over the same files: a pass of kLookups through the root, then the same
// pass natively, timed apart.
void BM_OpenReadCloseRatio(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) {
    state.SkipWithError("the pack could not be made");
    return;
  }
  uint8_t buf[4096];
  double rootSeconds = 0, nativeSeconds = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    bool good = true;
    for (size_t k = 0; k < kLookups; ++k) good &= RootOpenReadClose(f, k, buf);
    rootSeconds += std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    for (size_t k = 0; k < kLookups; ++k) good &= NativeOpenReadClose(f, k, buf);
    nativeSeconds += std::chrono::duration<double>(Clock::now() - t).count();
    if (!good) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  const double calls = static_cast<double>(state.iterations()) * kLookups;
  state.counters["root_us"] = rootSeconds / calls * 1e6;
  state.counters["native_us"] = nativeSeconds / calls * 1e6;
  state.counters["root/native"] = rootSeconds / nativeSeconds;
}
BENCHMARK(BM_OpenReadCloseRatio)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--mount-memory") == 0) return MountMemoryChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
