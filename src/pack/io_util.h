// Exact reads and writes at an offset through a KAZ_IO, as the pack engine needs them.
#pragma once

#include <cstdint>

#include "io/kaz_io.h"

namespace kaz {

// Reads exactly `count` bytes at `offset`; the handle's position afterwards is unspecified. A
// failed positioning keeps the code of the KAZ_IO (7), a failed read its code (5); a short read
// sets 5.
bool ReadAt(KAZ_IO& io, IOHandle h, uint64_t offset, void* dest, uint32_t count);

// Writes exactly `count` bytes at the current position; a failed write keeps the KAZ_IO's code,
// a short one sets 6.
bool WriteAll(KAZ_IO& io, IOHandle h, const void* src, uint32_t count);

// Seeks to `offset`, then WriteAll.
bool WriteAt(KAZ_IO& io, IOHandle h, uint64_t offset, const void* src, uint32_t count);

// Seeks to `offset`; false (code 7 if the KAZ_IO set none) when the position is not reached.
bool SeekTo(KAZ_IO& io, IOHandle h, uint64_t offset);

}  // namespace kaz
