#include "filters/parallel_encoder.h"

#include <cstring>
#include <vector>

#include "filters/thread_setting.h"
#include "foundation/error.h"
#include "platform/thread.h"

namespace kaz {

uint32_t EncodeThreadCount() {
  const uint32_t fromEnvironment = EnvironmentThreadCount("KAZ_ENCODE_THREADS");
  if (fromEnvironment != 0) return fromEnvironment;
  static const uint32_t configured = ConfiguredThreadCount(u"ENCODE_THREADS");  // read once
  return configured != 0 ? configured : ClampThreadCount(platform::HardwareThreadCount());
}

// One place of the window: the input, its result, and an event set when the result is ready.
struct EncodeSlot {
  Buffer input;
  std::function<bool(Buffer*)> job;  // when set, makes the output instead of the filter
  uint32_t weight = 0;               // the input size, or the job's weight
  Buffer output;
  bool copied = false;  // false: the input could not be copied and `error` says why
  bool ok = false;
  int32_t error = 0;
  bool claimed = false;  // guarded by Shared::lock
  platform::ManualResetEvent done;
};

struct ParallelEncoder::Shared {
  IRWFilter* filter;
  std::vector<EncodeSlot> slots;
  std::vector<std::unique_ptr<platform::Thread>> workers;

  // Guarded by lock: inputs submitted and claimed so far (positions modulo the window), the
  // oldest input not claimed, and the stop request. `work` is set while an input waits to be
  // claimed or a stop is requested.
  platform::CriticalSection lock;
  platform::ManualResetEvent work;
  uint64_t submitted = 0;
  uint64_t claimed = 0;
  uint64_t oldest = 0;
  bool stop = false;

  // Results taken by the caller: changed by the caller thread only, under lock.
  uint64_t taken = 0;

  Shared(IRWFilter* f, uint32_t window) : filter(f), slots(window) {}

  void Encode(EncodeSlot& slot) {
    if (!slot.copied) return;
    slot.ok = slot.job ? slot.job(&slot.output) : filter->Encode(slot.input, slot.output);
    slot.error = slot.ok ? 0 : GetLastErrorCode();
    slot.input.Free();
    slot.job = nullptr;
  }

  // The slot of the next submission, reset to hold nothing yet.
  EncodeSlot& NextSlot() {
    EncodeSlot& slot = slots[submitted % slots.size()];
    slot.done.Reset();
    slot.ok = false;
    slot.error = 0;
    return slot;
  }

  // Starts the encoding of the slot just filled: on a worker, or at once without one.
  void Queue(EncodeSlot& slot) {
    if (workers.empty()) {
      Encode(slot);
      slot.done.Set();
      ++submitted;
      claimed = submitted;
      return;
    }
    lock.Enter();
    slot.claimed = false;
    ++submitted;
    work.Set();
    lock.Leave();
  }

  // The input a free worker encodes next. The results the caller takes next come first, so it
  // always has one to write; beyond those the largest input waiting goes first (the oldest of
  // equal ones), so that a large input among many small ones does not start last and leave the
  // other threads idle while it alone is encoded. REQUIRES: lock held, claimed < submitted.
  EncodeSlot& Claim() {
    while (slots[oldest % slots.size()].claimed) ++oldest;
    uint64_t pick = oldest;
    if (oldest - taken >= workers.size()) {
      for (uint64_t i = oldest + 1; i < submitted; ++i) {
        const EncodeSlot& candidate = slots[i % slots.size()];
        if (!candidate.claimed && candidate.weight > slots[pick % slots.size()].weight) {
          pick = i;
        }
      }
    }
    EncodeSlot& slot = slots[pick % slots.size()];
    slot.claimed = true;
    ++claimed;
    return slot;
  }

  uint32_t Work() {
    for (;;) {
      lock.Enter();
      while (claimed == submitted && !stop) {
        work.Reset();
        lock.Leave();
        work.Wait(platform::kWaitInfinite);
        lock.Enter();
      }
      if (stop) {
        lock.Leave();
        return 0;
      }
      EncodeSlot& slot = Claim();
      lock.Leave();
      Encode(slot);
      slot.done.Set();
    }
  }
};

ParallelEncoder::ParallelEncoder(IRWFilter* filter, uint32_t threads, uint32_t window)
    : shared_(new Shared(filter, window == 0 ? 1 : window)) {
  if (threads <= 1) return;
  for (uint32_t i = 0; i < threads; ++i) {
    auto worker = std::make_unique<platform::Thread>();
    Shared* shared = shared_.get();
    if (!worker->Start([shared] { return shared->Work(); })) break;  // fewer workers, or none
    shared_->workers.push_back(std::move(worker));
  }
}

ParallelEncoder::~ParallelEncoder() {
  shared_->lock.Enter();
  shared_->stop = true;
  shared_->work.Set();
  shared_->lock.Leave();
  for (auto& worker : shared_->workers) worker->Join(nullptr);
}

bool ParallelEncoder::Full() const {
  return shared_->submitted - shared_->taken >= shared_->slots.size();
}

uint32_t ParallelEncoder::Room() const {
  return static_cast<uint32_t>(shared_->slots.size() - (shared_->submitted - shared_->taken));
}

bool ParallelEncoder::Pending() const { return shared_->submitted > shared_->taken; }

void ParallelEncoder::Submit(const uint8_t* data, uint32_t size) {
  Shared& s = *shared_;
  EncodeSlot& slot = s.NextSlot();
  slot.copied = slot.input.SetBufferSize(size);
  slot.weight = size;
  if (slot.copied) {
    if (size != 0) std::memcpy(slot.input.Data(), data, size);
    slot.input.SetSize(size);
  } else {
    slot.error = GetLastErrorCode();
  }
  s.Queue(slot);
}

void ParallelEncoder::Submit(Buffer* input) {
  Shared& s = *shared_;
  EncodeSlot& slot = s.NextSlot();
  slot.input.Free();
  slot.input.Swap(*input);
  slot.weight = slot.input.Size();
  slot.copied = true;
  s.Queue(slot);
}

void ParallelEncoder::Submit(std::function<bool(Buffer* output)> job, uint32_t weight) {
  Shared& s = *shared_;
  EncodeSlot& slot = s.NextSlot();
  slot.input.Free();
  slot.job = std::move(job);
  slot.weight = weight;
  slot.copied = true;
  s.Queue(slot);
}

bool ParallelEncoder::Next(Buffer* output) {
  Shared& s = *shared_;
  EncodeSlot& slot = s.slots[s.taken % s.slots.size()];
  slot.done.Wait(platform::kWaitInfinite);
  s.lock.Enter();
  ++s.taken;
  s.lock.Leave();
  if (!slot.ok) {
    SetLastErrorCode(slot.error);
    return false;
  }
  output->Swap(slot.output);
  return true;
}

}  // namespace kaz
