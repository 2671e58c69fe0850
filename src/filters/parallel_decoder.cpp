#include "filters/parallel_decoder.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/thread_setting.h"
#include "foundation/buffer.h"
#include "platform/thread.h"

namespace kaz {

namespace {

constexpr uint32_t kDefaultMaxDecodeThreads = 8;

// The hardware threads, asked once: on some platforms the question opens and reads system files
// (several microseconds), and reads of sliced files ask it for every batch they decode.
uint32_t HardwareThreads() {
  static const uint32_t count = platform::HardwareThreadCount();
  return count;
}

// The pieces of one call and how far the threads have got with them.
struct DecodeRun {
  IRWFilter* filter;
  const DecodePiece* pieces;
  uint32_t count;
  std::atomic<uint32_t> next{0};
  // The lowest index that failed (count while none did): pieces after it are not started.
  std::atomic<uint32_t> firstFailure;

  DecodeRun(IRWFilter* f, const DecodePiece* p, uint32_t n) : filter(f), pieces(p), count(n), firstFailure(n) {}

  void Fail(uint32_t i) {
    uint32_t seen = firstFailure.load();
    while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
    }
  }

  // Claims pieces one at a time until none is left; each thread has its own scratch buffers.
  void Work() {
    Buffer in;
    Buffer out;
    for (;;) {
      const uint32_t i = next.fetch_add(1);
      if (i >= count || i > firstFailure.load()) return;
      const DecodePiece& p = pieces[i];
      if (p.size == 0 || !in.SetBufferSize(p.size)) {
        Fail(i);
        continue;
      }
      std::memcpy(in.Data(), p.input, p.size);
      in.SetSize(p.size);
      if (!filter->Decode(in, out, p.expected) || out.Size() != p.expected) {
        Fail(i);
        continue;
      }
      std::memcpy(p.output, out.Data(), p.expected);
    }
  }
};

// Threads decoding in the calls of the whole process, callers and helpers together. Helpers are
// started only while that total stays within the hardware threads, so that many host threads
// reading at once do not start helpers that would only compete with them.
std::atomic<uint32_t> g_decoding{0};

// REQUIRES: the calling thread is already counted in g_decoding.
uint32_t ReserveHelpers(uint32_t wanted) {
  const uint32_t cap = HardwareThreads();
  uint32_t running = g_decoding.load();
  uint32_t take = 0;
  do {
    const uint32_t room = cap > running ? cap - running : 0;
    take = wanted < room ? wanted : room;
  } while (take != 0 && !g_decoding.compare_exchange_weak(running, running + take));
  return take;
}

}  // namespace

uint32_t DecodePieces(IRWFilter* filter, const DecodePiece* pieces, uint32_t count, uint32_t threads) {
  if (count == 0) return 0;
  DecodeRun run(filter, pieces, count);
  const uint32_t useful = threads == 0 ? 1 : (threads < count ? threads : count);
  ++g_decoding;
  const uint32_t helpers = ReserveHelpers(useful - 1);
  std::vector<std::unique_ptr<platform::Thread>> started;
  for (uint32_t t = 0; t < helpers; ++t) {
    auto worker = std::make_unique<platform::Thread>();
    if (!worker->Start([&run] {
          run.Work();
          return 0u;
        })) {
      break;  // fewer helpers, or none: the calling thread decodes the rest
    }
    started.push_back(std::move(worker));
  }
  run.Work();
  for (auto& worker : started) worker->Join(nullptr);
  g_decoding -= helpers + 1;
  return run.firstFailure.load();
}

uint32_t DecodeThreadCount() {
  const uint32_t fromEnvironment = EnvironmentThreadCount("KAZ_DECODE_THREADS");
  if (fromEnvironment != 0) return fromEnvironment;
  static const uint32_t configured = ConfiguredThreadCount(u"DECODE_THREADS");  // read once
  if (configured != 0) return configured;
  const uint32_t hardware = ClampThreadCount(HardwareThreads());
  return hardware < kDefaultMaxDecodeThreads ? hardware : kDefaultMaxDecodeThreads;
}

}  // namespace kaz
