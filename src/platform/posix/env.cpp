// POSIX environment variables.
#if !defined(_WIN32)

#include "platform/env.h"

#include <cstdlib>

namespace kaz::platform {

// Looks up an environment variable; one set to empty text still counts as found, and `value` may
// be null.
bool GetEnvironmentValue(const char* name, std::string* value) {
  if (name == nullptr) return false;
  const char* v = std::getenv(name);
  if (v == nullptr) return false;
  if (value) *value = v;
  return true;
}

}  // namespace kaz::platform

#endif  // !_WIN32
