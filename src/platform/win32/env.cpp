// Environment variables of the Windows process.
#if defined(_WIN32)

#include "platform/env.h"

#include <vector>

#include "platform/win32/windows_api.h"

namespace kaz::platform {

bool GetEnvironmentValue(const char* name, std::string* value) {
  if (name == nullptr) return false;
  std::vector<char> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // 0 is also the length of a value that is set but empty.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      if (value) value->clear();
      return true;
    }
    if (n < buf.size()) {
      if (value) value->assign(buf.data(), n);
      return true;
    }
    buf.resize(n + 1);  // n is the size needed, terminator included
  }
}

}  // namespace kaz::platform

#endif  // _WIN32
