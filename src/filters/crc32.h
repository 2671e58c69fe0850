// CRC-32 (ISO 3309 / ITU-T V.42, reflected polynomial 0xEDB88320) as computed by zlib's crc32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaz {

// The CRC-32 of data[0..size), continuing from `crc` (0 starts a new CRC; pass the previous
// result to extend it over more bytes). `data` may be null only when size is 0.
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace kaz
