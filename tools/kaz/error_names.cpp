/*
 * Turns library error codes into message text, with names from KazErrorName.
 */
#include "error_names.h"

#include "kaz.h"

namespace kaztool {

const char* ErrorCodeName(int32_t code) { return KazErrorName(code); }

std::string CodeText(int32_t code) { return "code " + std::to_string(code) + " " + ErrorCodeName(code); }

}  // namespace kaztool
