// CopyFiles of a native tree, and of one large native file, into a compressing pack with 1 to 8
// encoding threads, FillFile of one sliced file, and FillFile of one unsliced file. range(0):
// filter (1 zlib, 2 LZMA, 3 AES), range(1): encoding threads. Throughput is content bytes per
// second; each iteration writes a new pack.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "kaz.h"

namespace {

namespace fsys = std::filesystem;

const KAZ_WCHAR* W(const std::u16string& s) { return reinterpret_cast<const KAZ_WCHAR*>(s.c_str()); }

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Text, structured binary and incompressible bytes, as game data mixes them.
std::vector<uint8_t> Content(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  static const char* words[] = {"level", "mesh", "texture", "sound", "actor", "the", "of", "0.25"};
  size_t i = 0;
  switch (seed % 3) {
    case 0:
      while (i < n) {
        const char* w = words[rng() % 8];
        for (size_t j = 0; w[j] != 0 && i < n; ++j) out[i++] = static_cast<uint8_t>(w[j]);
        if (i < n) out[i++] = ' ';
      }
      break;
    case 1:
      for (; i < n; ++i) out[i] = static_cast<uint8_t>((i % 64 < 16) ? rng() % 4 : i / 64);
      break;
    default:
      for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  }
  return out;
}

struct Tree {
  std::string dir;
  uint64_t bytes = 0;
  std::vector<uint8_t> big;  // the content of the sliced-file case

  Tree() {
    char pattern[] = "/tmp/kaz_bench_copy_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 600; ++i) {
      const size_t size = i % 50 == 0 ? (1u << 20) + rng() % (3u << 20) : 500 + rng() % 60000;
      const fsys::path p = fsys::path(dir) / "src" / ("d" + std::to_string(i % 12)) /
                           ("f" + std::to_string(i) + ".bin");
      fsys::create_directories(p.parent_path());
      const std::vector<uint8_t> c = Content(size, i);
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(c.data()), c.size());
      bytes += size;
    }
    big = Content(32u << 20, 0);
    const fsys::path p = fsys::path(dir) / "large" / "big.bin";
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
  }
  ~Tree() {
    std::error_code ec;
    if (!dir.empty()) fsys::remove_all(dir, ec);
  }
  static Tree& Get() {
    static Tree tree;
    return tree;
  }
};

void SetThreads(int64_t threads) { setenv("KAZ_ENCODE_THREADS", std::to_string(threads).c_str(), 1); }

uint32_t NewPack(kaz::KAZHelper& root, const std::string& path, uint8_t packType) {
  std::error_code ec;
  fsys::remove(path, ec);
  PackCreateParams params{};
  params.unitSize = 512;
  params.packType = packType;
  return root.CreateKAZFile(W(U16(path)), &params, W(u"\\pack"));
}

// Copies `path` of the directory `source` into a new pack `packName` (filter type range(0), on
// range(1) threads) in every iteration; `bytes` is what one copy moves.
void CopyIntoPack(benchmark::State& state, const std::string& source, const std::u16string& path,
                  const std::string& packName, size_t bytes) {
  Tree& tree = Tree::Get();
  SetThreads(state.range(1));
  kaz::KAZHelper root;
  root.Init(0);
  const uint32_t native = root.Mount(W(U16(source)), W(u"\\native"), nullptr, 0, true);
  for (auto _ : state) {
    const uint32_t pack = NewPack(root, tree.dir + "/" + packName, static_cast<uint8_t>(state.range(0)));
    if (native == 0 || pack == 0 || !root.CopyFiles(native, W(path), pack, W(path), nullptr)) {
      state.SkipWithError("the copy failed");
      break;
    }
    root.Unmount(pack);
  }
  root.Uninit();
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_CopyTreeIntoPack(benchmark::State& state) {
  Tree& tree = Tree::Get();
  CopyIntoPack(state, tree.dir + "/src", u"\\", "copy.kaz", tree.bytes);
}
BENCHMARK(BM_CopyTreeIntoPack)
    ->ArgsProduct({{1, 2}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 32 MiB file: CopyFiles stores it sliced at 4 MiB, reading it a slice at a time.
void BM_CopyLargeFileIntoPack(benchmark::State& state) {
  Tree& tree = Tree::Get();
  CopyIntoPack(state, tree.dir + "/large", u"\\big.bin", "large.kaz", tree.big.size());
}
BENCHMARK(BM_CopyLargeFileIntoPack)
    ->ArgsProduct({{1, 2}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One unsliced 32 MiB file (its codec takes it as one stream; the thread count does not apply).
void BM_FillUnslicedFile(benchmark::State& state) {
  Tree& tree = Tree::Get();
  kaz::KAZHelper root;
  root.Init(0);
  for (auto _ : state) {
    const uint32_t pack = NewPack(root, tree.dir + "/unsliced.kaz", 0);
    if (pack == 0 ||
        !root.CreateFile(pack, W(u"\\big"), false, static_cast<int32_t>(state.range(0)), 0) ||
        !root.FillFile(pack, W(u"\\big"), tree.big.data(), static_cast<uint32_t>(tree.big.size()))) {
      state.SkipWithError("the fill failed");
      break;
    }
    root.Unmount(pack);
  }
  root.Uninit();
  state.SetBytesProcessed(static_cast<int64_t>(tree.big.size()) * state.iterations());
}
BENCHMARK(BM_FillUnslicedFile)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillSlicedFile(benchmark::State& state) {
  Tree& tree = Tree::Get();
  SetThreads(state.range(1));
  kaz::KAZHelper root;
  root.Init(0);
  for (auto _ : state) {
    const uint32_t pack = NewPack(root, tree.dir + "/fill.kaz", 0);
    if (pack == 0 ||
        !root.CreateFile(pack, W(u"\\big"), false, static_cast<int32_t>(state.range(0)), 1u << 20) ||
        !root.FillFile(pack, W(u"\\big"), tree.big.data(), static_cast<uint32_t>(tree.big.size()))) {
      state.SkipWithError("the fill failed");
      break;
    }
    root.Unmount(pack);
  }
  root.Uninit();
  state.SetBytesProcessed(static_cast<int64_t>(tree.big.size()) * state.iterations());
}
BENCHMARK(BM_FillSlicedFile)
    ->ArgsProduct({{1, 2}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
