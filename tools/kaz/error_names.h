// The library's last-error codes as a user reads them in the tool's messages.
#pragma once

#include <cstdint>
#include <string>

namespace kaztool {

// The name of a library error code ("WrongKey" for 2), "Unused" for the two codes without a
// name, "Unknown" outside the table.
const char* ErrorCodeName(int32_t code);

// "code 2 WrongKey": the form every failure message of the tool ends with.
std::string CodeText(int32_t code);

}  // namespace kaztool
