// The debugger output: where diagnostic lines go.
#pragma once

#include <functional>
#include <string>

namespace kaz::platform {

// Writes one diagnostic line (UTF-16, usually ending in a line feed) as UTF-8. On POSIX the line
// goes to stderr, unless the environment variable KAZ_DEBUG_OUTPUT is set: "off" writes nothing,
// any other value is the path of a file the line is appended to (a file that cannot be opened
// loses the line silently). On Windows the line goes to OutputDebugStringW, with the same two
// settings of KAZ_DEBUG_OUTPUT. Each line is written with one system call. Safe from any thread.
void WriteDebugOutput(const std::u16string& line);

// Internal hook for tests (never exported): while a hook is installed, every line goes to it
// instead of the outputs above. Passing an empty function removes the hook. The hook is called
// under an internal lock and must not write debug output itself.
using DebugOutputHook = std::function<void(const std::u16string&)>;
void SetDebugOutputHook(DebugOutputHook hook);

}  // namespace kaz::platform
