// The diagnostic log: "[KAZ][ERROR]" lines on the debugger output.
#pragma once

#include <string>

namespace kaz {

// Formats a message and writes it as one line "[KAZ][ERROR]<message>\n" to the debugger output.
// The format is a UTF-16 %-format: %s takes a const char16_t* (null prints "(null)"), %u an
// uint32_t, %d an int32_t, %1.3f a double, %% a percent sign. The message and the whole line are
// each limited to 1023 UTF-16 units; longer text is cut, never a failure (a cut line still ends
// in its line feed, and a surrogate pair is never split). Does not touch the
// last-error code.
void LogError(const char16_t* format, ...);

// Formats like LogError into a string of at most `maxUnits` UTF-16 units (without the terminator).
std::u16string FormatWide(size_t maxUnits, const char16_t* format, ...);

}  // namespace kaz
