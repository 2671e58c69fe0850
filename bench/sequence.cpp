// Reading a recorded set of files from a pack before and after SequenceKAZ. Each iteration uses
// a fresh root, so the library's own cache starts empty; the operating system's page cache is
// not dropped (that needs privileges), so the time measures the library's work over cached
// pages, and the counter "regions" tells how many separate stretches of the pack file the reads
// touch (the number of seeks a cold disk would make).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "fs/id_allocator.h"
#include "fs/vfile_sys.h"
#include "kaz.h"
#include "pack/pack_format.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/uuid.h"

namespace {

constexpr uint32_t kFileCount = 2000;
constexpr uint32_t kRecordedCount = 200;
constexpr uint32_t kUnitSize = 4096;

const KAZ_WCHAR* W(const std::u16string& s) { return reinterpret_cast<const KAZ_WCHAR*>(s.c_str()); }

std::u16string FileName(uint32_t i) {
  char name[32];
  std::snprintf(name, sizeof(name), "\\d%02u\\file%04u.bin", i % 40, i);
  return std::u16string(name, name + std::strlen(name));
}

struct Setup {
  std::u16string dir;
  std::u16string before;  // the pack as built
  std::u16string after;   // the same pack after SequenceKAZ
  std::u16string sequence;
  std::vector<std::u16string> recorded;  // in recorded order
  uint64_t packBytes = 0;
  uint64_t setBytes = 0;
  bool ok = false;
};

Setup* g_setup = nullptr;

bool CopyNativeFile(const std::u16string& from, const std::u16string& to) {
  using namespace kaz::platform;
  const NativeFile in = OpenNativeFile(from, true, false, kNativeOpenExisting);
  const NativeFile out = OpenNativeFile(to, false, true, kNativeCreateAlways);
  bool ok = in != kNoNativeFile && out != kNoNativeFile;
  std::vector<uint8_t> chunk(1u << 20);
  while (ok) {
    uint32_t got = 0, put = 0;
    ok = ReadNativeFile(in, chunk.data(), static_cast<uint32_t>(chunk.size()), &got);
    if (!ok || got == 0) break;
    ok = WriteNativeFile(out, chunk.data(), got, &put) && put == got;
  }
  if (in != kNoNativeFile) CloseNativeFile(in);
  if (out != kNoNativeFile) CloseNativeFile(out);
  return ok;
}

bool Build(Setup* s) {
  std::string tmp;
  if (!kaz::platform::GetEnvironmentValue("TMPDIR", &tmp) || tmp.empty()) tmp = "/tmp";
  uint8_t id[16];
  kaz::platform::CreateUuid(id);
  char suffix[40];
  std::snprintf(suffix, sizeof(suffix), "/kaz_bench_seq_%02x%02x%02x%02x%02x%02x", id[0], id[1], id[2], id[3],
                id[4], id[5]);
  s->dir = kaz::platform::FromNativePath(tmp + suffix);
  if (!kaz::platform::CreateNativeDirectory(s->dir)) return false;
  s->before = s->dir + u"\\before.kaz";
  s->after = s->dir + u"\\after.kaz";
  s->sequence = s->dir + u"\\seq.bin";

  kaz::KAZHelper root;
  if (!root.Init(kaz::KAZHelper::kDefaultCacheLimit)) return false;
  PackCreateParams params;
  std::memset(&params, 0, sizeof(params));
  params.unitSize = kUnitSize;
  const uint32_t packId = root.CreateKAZFile(W(s->before), &params, u"\\build");
  if (packId == 0) return false;
  std::mt19937 rng(7);
  std::vector<uint8_t> data;
  std::vector<uint32_t> sizes(kFileCount);
  for (uint32_t i = 0; i < kFileCount; ++i) {
    sizes[i] = 16384 + rng() % 49152;  // 16 to 64 KiB
    data.resize(sizes[i]);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::u16string path = FileName(i);
    if (!root.CreateFile(packId, W(path), false, -1, 0) ||
        !root.FillFile(packId, W(path), data.data(), sizes[i])) {
      return false;
    }
    s->packBytes += sizes[i];
  }
  if (!root.Unmount(packId)) return false;

  // A stage of the game opens a scattered tenth of the files, in an order of its own.
  std::vector<uint32_t> order(kFileCount);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(kRecordedCount);
  const uint32_t ro = root.Mount(W(s->before), u"\\game", nullptr, 0, true);
  if (ro == 0) return false;
  for (uint32_t i : order) {
    s->recorded.push_back(u"\\game" + FileName(i));
    s->setBytes += sizes[i];
    const uint32_t h = root.OpenFile(W(s->recorded.back()));
    if (h == 0) return false;
    root.CloseFile(h);
  }
  if (!root.OutputSequenceFile(W(s->sequence)) || !root.Uninit()) return false;

  if (!CopyNativeFile(s->before, s->after)) return false;
  SequencePackSpec packSpec;
  std::memset(&packSpec, 0, sizeof(packSpec));
  std::memcpy(packSpec.packPath, s->after.c_str(), (s->after.size() + 1) * sizeof(char16_t));
  s->ok = SequenceKAZ(W(s->sequence), &packSpec, 1);
  return s->ok;
}

void Cleanup(Setup* s) {
  for (const auto& p : {s->before, s->after, s->sequence}) kaz::platform::RemoveNativeFile(p);
  kaz::platform::RemoveNativeDirectory(s->dir);
}

// The stretches of the pack file that reading the recorded files in order touches: a new one
// starts wherever a file's chain does not continue where the previous file's data ended.
uint32_t CountRegions(const std::u16string& pack, const std::vector<std::u16string>& recorded) {
  kaz::IdAllocator ids, handles;
  kaz::VFileSys fs(&ids, &handles, nullptr, nullptr);
  if (fs.Load(pack, nullptr, 0, true, nullptr) == 0) return 0;
  uint32_t regions = 0;
  uint64_t end = 0;
  for (const auto& hostPath : recorded) {
    const kaz::FileEntry* e = fs.EngineForTesting().FindEntry(hostPath.substr(5));  // drop "\game"
    if (e == nullptr) return 0;
    if (e->firstBlock != end) ++regions;
    end = e->firstBlock + kaz::UnitsForBytes(e->storedSize, kUnitSize) * kUnitSize;
  }
  fs.Unload();
  return regions;
}

void BM_ReadRecordedSet(benchmark::State& state) {
  Setup& s = *g_setup;
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  const std::u16string& pack = state.range(0) == 0 ? s.before : s.after;
  std::vector<uint8_t> buffer(65536);
  for (auto _ : state) {
    kaz::KAZHelper root;
    root.Init(kaz::KAZHelper::kDefaultCacheLimit);
    if (root.Mount(W(pack), u"\\game", nullptr, 0, true) == 0) {
      state.SkipWithError("mount failed");
      return;
    }
    for (const auto& path : s.recorded) {
      const uint32_t h = root.OpenFile(W(path));
      uint32_t got = 0;
      root.ReadFile(h, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
      benchmark::DoNotOptimize(buffer.data());
      root.CloseFile(h);
    }
    root.Uninit();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.setBytes));
  state.counters["regions"] = CountRegions(pack, s.recorded);
  state.counters["files"] = static_cast<double>(s.recorded.size());
  state.counters["pack_MiB"] = static_cast<double>(s.packBytes) / (1 << 20);
}
BENCHMARK(BM_ReadRecordedSet)->ArgName("after_sequence")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  if (!Build(&setup)) std::fprintf(stderr, "building the packs failed\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Cleanup(&setup);
  return setup.ok ? 0 : 1;
}
