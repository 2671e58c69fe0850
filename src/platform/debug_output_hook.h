// The test hook of the debugger output, shared by the platform backends.
#pragma once

#include <string>

namespace kaz::platform {

// Hands `line` to the hook installed by SetDebugOutputHook; false when none is installed.
bool DeliverToDebugOutputHook(const std::u16string& line);

}  // namespace kaz::platform
