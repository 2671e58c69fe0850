// Environment variables.
#pragma once

#include <string>

namespace kaz::platform {

// Reads the environment variable `name` (ASCII). True and the value (as raw bytes) in `value`
// when it is set, possibly to an empty text; false when it is not set. `value` may be null.
// (The Windows runtime's putenv removes a variable given an empty value.)
bool GetEnvironmentValue(const char* name, std::string* value);

}  // namespace kaz::platform
