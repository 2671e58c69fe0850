// Cache-hit reads of 64 KiB through CachedRead against a plain memcpy of the same bytes, and the
// same hits from 1, 2, 4 and 8 threads at once, each on its own file of one shared cache
// (bytes_per_second is the aggregate; compare it with N times the one-thread figure).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cache/file_data_cache.h"

namespace {

// Exactly 64 reads of kRead, so loops that step by kRead end flush with the file.
constexpr uint32_t kFileSize = 4u << 20;  // 4 MiB, all of it cached
constexpr uint32_t kRead = 64u << 10;

// Serves one in-memory file; after warm-up it must never be called.
class MemoryFetcher : public kaz::IDataFetcherIO {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the fetcher.
  explicit MemoryFetcher(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  // Hands back exactly the range asked for and reports its start in dataStart. Nothing clips the
  // range, so start + length must stay within the vector.
  bool Fetch(uint32_t, uint32_t start, uint32_t length, kaz::Buffer& out,
             uint32_t* dataStart) override {
    ++calls;
    if (!out.SetBufferSize(length)) return false;
    std::memcpy(out.Data(), bytes_.data() + start, length);
    out.SetSize(length);
    *dataStart = start;
    return true;
  }
  uint64_t calls = 0;

 private:
  const std::vector<uint8_t>& bytes_;
};

std::vector<uint8_t> Source() {
  std::vector<uint8_t> bytes(kFileSize);
  // i * 131 repeats every 256 bytes and i >> 9 raises the pattern by one every 512, so byte 0 is 0
  // and byte 512 is 1. The whole repeats after 128 KiB; two neighbouring 64 KiB reads differ by
  // 128 in every byte.
  for (uint32_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

// range(0): 0 for page-aligned offsets, 1 for offsets 100 bytes into a page.
void BM_CachedReadHit64K(benchmark::State& state) {
  const std::vector<uint8_t> source = Source();
  MemoryFetcher fetcher(source);
  kaz::FileDataCache cache(64u << 20);
  cache.AddFileSystem(1, 4);
  kaz::CacheReadContext ctx{&cache, &fetcher, 1};
  std::vector<uint8_t> dest(kRead);
  uint32_t delivered = 0;
  for (uint32_t off = 0; off < kFileSize; off += kRead) {
    kaz::CachedRead(ctx, 2, 2, kFileSize, dest.data(), off, kRead, &delivered);
  }
  // The warm-up has walked the whole file, so a later change of this count means a timed read
  // missed.
  const uint64_t warmCalls = fetcher.calls;
  const uint32_t shift = state.range(0) != 0 ? 100 : 0;
  uint32_t off = 0;
  for (auto _ : state) {
    kaz::CachedRead(ctx, 2, 2, kFileSize, dest.data(), off + shift, kRead, &delivered);
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    // Leaves room for the shift: the highest off is 4,063,232, so a read shifted by 100 still ends
    // 65,436 bytes before the file does.
    off = (off + kRead) % (kFileSize - kRead);
  }
  if (fetcher.calls != warmCalls || delivered != kRead) {
    state.SkipWithError("a cache-hit read fetched or came up short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_CachedReadHit64K)->Arg(0)->Arg(1);

struct SharedCache {
  // The thread index serves as the file number, so this must not be less than the upper end of
  // ThreadRange below.
  static constexpr uint32_t kThreads = 8;
  std::vector<uint8_t> source = Source();
  // Refers to source, which must stay declared before it, as members are initialised in
  // declaration order.
  MemoryFetcher fetcher{source};
  kaz::FileDataCache cache{64u << 20};
  SharedCache() {
    cache.AddFileSystem(1, kThreads);
    std::vector<uint8_t> dest(kRead);
    uint32_t delivered = 0;
    kaz::CacheReadContext ctx{&cache, &fetcher, 1};
    for (uint32_t f = 0; f < kThreads; ++f) {
      for (uint32_t off = 0; off < kFileSize; off += kRead) {
        kaz::CachedRead(ctx, f, f, kFileSize, dest.data(), off, kRead, &delivered);
      }
    }
  }
};

void BM_CachedReadHit64KThreads(benchmark::State& state) {
  // Initialising a local static is thread-safe: one thread builds and warms the cache while the
  // others wait here.
  static SharedCache* shared = new SharedCache;  // warm before the first timing, kept to exit
  const uint32_t file = static_cast<uint32_t>(state.thread_index());
  kaz::CacheReadContext ctx{&shared->cache, &shared->fetcher, 1};
  std::vector<uint8_t> dest(kRead);
  uint32_t delivered = 0;
  uint32_t off = 0;
  bool good = true;
  for (auto _ : state) {
    kaz::CachedRead(ctx, file, file, kFileSize, dest.data(), off, kRead, &delivered);
    good = good && delivered == kRead;
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    off = (off + kRead) % kFileSize;
  }
  // off already points at the next read, so the last one lies a step back: off 0 means the piece
  // at 4,128,768, off 65,536 the piece at 0.
  if (!good || std::memcmp(dest.data(), shared->source.data() + (off + kFileSize - kRead) % kFileSize,
                           kRead) != 0) {
    state.SkipWithError("a cache-hit read came up short or wrong");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_CachedReadHit64KThreads)->ThreadRange(1, 8)->UseRealTime();

void BM_Memcpy64K(benchmark::State& state) {
  const std::vector<uint8_t> source = Source();
  std::vector<uint8_t> dest(kRead);
  const uint32_t shift = state.range(0) != 0 ? 100 : 0;
  uint32_t off = 0;
  for (auto _ : state) {
    // Walks the same offsets as BM_CachedReadHit64K, so the rows compare directly.
    std::memcpy(dest.data(), source.data() + off + shift, kRead);
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    off = (off + kRead) % (kFileSize - kRead);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}
BENCHMARK(BM_Memcpy64K)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
