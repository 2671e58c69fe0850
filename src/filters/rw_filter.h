// The filter interface: whole-buffer transforms between stored and plain bytes.
#pragma once

#include <cstdint>

#include "foundation/buffer.h"

namespace kaz {

// Filter type ids as recorded in a file's descriptor entry (one unsigned byte).
enum FilterType : uint8_t {
  kFilterNone = 0,  // stored as it is; never passed through a filter
  kFilterZlib = 1,  // ZlibFilter
  kFilterLzma = 2,  // LZMAFilter
  kFilterAes = 3,   // AESFilter
};

// A transform of one whole input buffer into one output buffer, in either direction.
// Common contract of every implementation:
// - `input` is read only (its Size() bytes are the input) and must not be empty (error 48).
// - The filter sizes `output` itself with SetBufferSize (discarding what it held) to an upper
//   bound of the result, writes the result at its start and sets its size. If SetBufferSize
//   fails the filter returns false with error 28 (set by Buffer).
// - REQUIRES: `input` and `output` are different buffers.
// - A filter keeps no state between calls other than its key, so one instance serves any number
//   of calls in sequence. Filters write no log lines; after a failure the output is undefined.
class IRWFilter {
 public:
  IRWFilter() = default;
  virtual ~IRWFilter() = default;
  IRWFilter(const IRWFilter&) = delete;
  IRWFilter& operator=(const IRWFilter&) = delete;

  // Turns plain bytes into their stored form. True on success; on failure false and the code of
  // the implementation.
  virtual bool Encode(const Buffer& input, Buffer& output) = 0;

  // Turns a stored form back into plain bytes. `expectedSize` is the length the caller expects
  // (the file's content size, or the slice size for each slice of a sliced file): decompressing
  // filters never produce more, the AES and scramble filters ignore it.
  virtual bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) = 0;
};

}  // namespace kaz
