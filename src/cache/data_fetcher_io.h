// What the file data cache needs of a file system: a way to get the bytes it does not hold.
#pragma once

#include <cstdint>

#include "foundation/buffer.h"

namespace kaz {

// Delivers file data to the cache on a miss. Implemented by the file systems (the pack file
// system's fetchers, the native directory file system itself). Called by the thread reading
// the open file it serves, without the cache's lock.
class IDataFetcherIO {
 public:
  virtual ~IDataFetcherIO() = default;

  // Delivers bytes of unit `unitIndex` covering at least the byte at `start` into `out`, with
  // out.Size() set to their number and *dataStart to the file offset of the first of them. The
  // stretch begins at or before `start`, may run past start + length, never past the file's end,
  // and begins on a multiple of 4096 when `start` is one. Returns false with the error code set on
  // failure; `out` is then unspecified.
  virtual bool Fetch(uint32_t unitIndex, uint32_t start, uint32_t length, Buffer& out,
                     uint32_t* dataStart) = 0;
};

}  // namespace kaz
