// UUIDs from the RPC runtime, stored in the byte order of a Windows GUID.
#if defined(_WIN32)

#include "platform/uuid.h"

// <windows.h> first: the other system headers build on its types.
#include "platform/win32/windows_api.h"
#include <rpc.h>

#include <cstring>

namespace kaz::platform {

bool CreateUuid(uint8_t out[16]) {
  UUID u;
  const RPC_STATUS status = ::UuidCreate(&u);
  // A locally unique identifier (no network card) still serves as a pack's identity.
  if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
    std::memset(out, 0, 16);
    return false;
  }
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(u.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(u.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<uint8_t>(u.Data3 >> (8 * i));
  std::memcpy(out + 8, u.Data4, 8);
  return true;
}

}  // namespace kaz::platform

#endif  // _WIN32
