// Creation of unique identifiers.
#pragma once

#include <cstdint>

namespace kaz::platform {

// Fills `out` with a new 16-byte UUID in the byte order of the Windows GUID structure: Data1
// (32-bit), Data2 and Data3 (16-bit) little-endian, then the 8 bytes of Data4. False when no
// identifier could be made; `out` is then zeroed.
bool CreateUuid(uint8_t out[16]);

}  // namespace kaz::platform
