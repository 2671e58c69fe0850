/*
 * Wraps zlib's CRC-32 as a resumable checksum.
 */
#include "filters/crc32.h"

#include <zlib.h>

namespace kaz {

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  // zlib answers a null pointer with 0, which would lose the running crc.
  if (size == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

}  // namespace kaz
