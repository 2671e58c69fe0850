// UUIDs from libuuid, stored in the byte order of a Windows GUID.
#if !defined(_WIN32)

#include "platform/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace kaz::platform {

bool CreateUuid(uint8_t out[16]) {
  uuid_t u;
  uuid_clear(u);
  uuid_generate(u);
  if (uuid_is_null(u)) {
    std::memset(out, 0, 16);
    return false;
  }
  // libuuid gives the big-endian RFC 4122 layout; a GUID keeps its first three fields
  // little-endian.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = u[order[i]];
  return true;
}

}  // namespace kaz::platform

#endif  // !_WIN32
