// Encoding of independent inputs on a pool of threads that lives for one operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "filters/rw_filter.h"
#include "foundation/buffer.h"

namespace kaz {

// Encodes inputs with one filter on `threads` worker threads and hands the results back in the
// order the inputs were submitted, so a caller that writes them in that order writes exactly what
// a serial loop writes. At most `window` inputs are in flight; Submit needs a free place (Full()
// false), Next frees one. An input is released as soon as it is encoded, so the window holds
// inputs waiting for a thread and results waiting to be taken. With one thread (or when no thread can be started) Submit encodes at
// once on the calling thread.
// The destructor stops and joins the workers; results not taken are dropped. Not thread-safe
// itself: one caller thread submits and takes.
// REQUIRES: the filter keeps no per-call state that two threads could share (zlib, LZMA), and
// outlives this object.
class ParallelEncoder {
 public:
  ParallelEncoder(IRWFilter* filter, uint32_t threads, uint32_t window);
  ~ParallelEncoder();
  ParallelEncoder(const ParallelEncoder&) = delete;
  ParallelEncoder& operator=(const ParallelEncoder&) = delete;

  bool Full() const;
  // Free places of the window.
  uint32_t Room() const;
  // Whether a submitted result has not been taken yet.
  bool Pending() const;

  // Queues a copy of bytes [data, data + size) for encoding. REQUIRES: !Full().
  void Submit(const uint8_t* data, uint32_t size);
  // Queues `input` itself for encoding; it is left empty. REQUIRES: !Full().
  void Submit(Buffer* input);
  // Queues a job that makes its result itself on a worker thread (false with a code when it
  // fails); `weight` stands for its input size when workers choose what to take. The job is
  // destroyed once it has run. REQUIRES: !Full().
  void Submit(std::function<bool(Buffer* output)> job, uint32_t weight);

  // Waits for the oldest result and moves it into `output`. False with the filter's code when
  // that input failed to encode. REQUIRES: Pending().
  bool Next(Buffer* output);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The number of encoding threads an operation uses: $KAZ_ENCODE_THREADS when set to a number,
// else [KAZ] ENCODE_THREADS of kaz_config.ini beside the host executable, else the number of
// hardware threads; always 1 to 64.
uint32_t EncodeThreadCount();

}  // namespace kaz
