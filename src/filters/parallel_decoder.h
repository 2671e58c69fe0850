// Decoding of independent pieces (the slices of one read) on threads that live for one call.
#pragma once

#include <cstdint>

#include "filters/rw_filter.h"

namespace kaz {

// One piece to decode: `size` stored bytes at `input` that must decode to exactly `expected`
// bytes, written at `output` (room for `expected` bytes, not owned).
struct DecodePiece {
  const uint8_t* input;
  uint32_t size;
  uint32_t expected;
  uint8_t* output;
};

// Decodes pieces[0 .. count) with `filter` on up to `threads` threads (the calling thread is one
// of them; the others are started for this call and joined before it returns; fewer while the
// threads decoding in all calls, callers and helpers, would exceed the hardware threads) and
// returns the number of leading pieces that decoded to exactly their expected length: count when
// all did.
// Pieces after the first failure may be left undecoded. A failure writes no log line; the error
// code it leaves is unspecified, so a caller that reports it decodes that piece again itself.
// REQUIRES: the filter keeps no per-call state that two threads could share (zlib, LZMA);
// outputs do not overlap.
uint32_t DecodePieces(IRWFilter* filter, const DecodePiece* pieces, uint32_t count,
                      uint32_t threads);

// The number of decoding threads of a read: $KAZ_DECODE_THREADS when set to a number, else
// [KAZ] DECODE_THREADS of kaz_config.ini beside the host executable, else the number of hardware
// threads but at most 8; always 1 to 64.
uint32_t DecodeThreadCount();

}  // namespace kaz
