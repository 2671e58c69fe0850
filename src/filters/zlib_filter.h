// zlib compression filter (filter type 1).
#pragma once

#include <cstdint>

#include "filters/rw_filter.h"

namespace kaz {

// Stores data as one zlib stream (RFC 1950 wrapper, deflate at the default level 6) made with
// zlib's one-call compress and read with a whole-buffer decoder (libdeflate where the build has
// it, else zlib's uncompress; both accept and refuse the same streams). Stateless; decoders are
// taken for one decode from a process-wide stack and put back.
class ZlibFilter : public IRWFilter {
 public:
  // Compresses the input into an output sized to zlib's bound for it. Errors: 48 empty input,
  // 54 the bound does not fit in 32 bits, 55 zlib reported a failure, 28 no memory.
  bool Encode(const Buffer& input, Buffer& output) override;

  // Decompresses into at most `expectedSize` bytes; the output size is the real decoded length.
  // Errors: 48 empty input, 51 expectedSize 0, 56 corrupt data, more than expectedSize bytes, or
  // an expectedSize above DecodeBound of the input (refused before anything is allocated),
  // 28 no memory.
  bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) override;

  // The most that n bytes of zlib stream can inflate to. Deflate codes a match of at most 258
  // bytes in no fewer than 2 bits (one length code, one distance code), so no stream expands by
  // more than 1032:1; the stream's own header and trailer leave room to spare.
  static constexpr uint64_t kMaxExpansion = 1032;
  static uint64_t DecodeBound(uint32_t n);

  // The output room Encode asks for: n + n/4096 + n/16384 + n/2^25 + 13, in 32-bit arithmetic
  // (0 when it wraps around).
  static uint32_t EncodeBound(uint32_t n);
};

}  // namespace kaz
