/*
 * Compresses and decompresses whole buffers with zlib's one-call functions. Both directions first
 * size the output, then pass that room to zlib in a variable that zlib overwrites with the real
 * length, which becomes the buffer's size.
 */
#include "filters/zlib_filter.h"

#include <zlib.h>

#include "foundation/error.h"

namespace kaz {

uint32_t ZlibFilter::EncodeBound(uint32_t n) {
  // For n = 100000 this is 100000 + 24 + 6 + 0 + 13 = 100043.
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
}

bool ZlibFilter::Encode(const Buffer& input, Buffer& output) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  // The 32-bit sum can wrap: n = 0xFFFFFFFF gives a small bound, caught by `bound < n`.
  const uint32_t bound = EncodeBound(n);
  // A wrapped bound below the input length would give zlib too little room.
  if (bound == 0 || bound < n) {
    SetLastErrorCode(ZlibBoundOverflow);
    return false;
  }
  if (!output.SetBufferSize(bound)) return false;
  uLongf produced = bound;
  if (compress(output.Data(), &produced, input.Data(), n) != Z_OK) {
    SetLastErrorCode(ZlibEncodeFailed);
    return false;
  }
  if (produced > output.Capacity()) return false;
  output.SetSize(static_cast<uint32_t>(produced));
  return true;
}

bool ZlibFilter::Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) {
  if (input.Size() == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (expectedSize == 0) {
    SetLastErrorCode(ZeroOutputSize);
    return false;
  }
  if (!output.SetBufferSize(expectedSize)) return false;
  uLongf produced = expectedSize;
  // A stream that decodes to more than expectedSize bytes fails here too, since zlib runs out of
  // room.
  if (uncompress(output.Data(), &produced, input.Data(), input.Size()) != Z_OK) {
    SetLastErrorCode(ZlibDecodeFailed);
    return false;
  }
  if (produced > output.Capacity()) return false;
  output.SetSize(static_cast<uint32_t>(produced));
  return true;
}

}  // namespace kaz
