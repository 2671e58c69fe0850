// The text of a usage report as it travels: ANSI code page, at most 127 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace kaz {

// The longest text a report carries, in bytes of the ANSI code page.
constexpr size_t kMaxReportTextBytes = 127;

// `text` in the ANSI code page. When that is longer than kMaxReportTextBytes the result is "..."
// followed by the longest ending of `text` (whole UTF-16 characters, a surrogate pair never
// split) that fits, since the end of a pack path names the pack. A text that cannot be converted
// gives the empty string.
std::string ReportTextToAnsi(const std::u16string& text);

}  // namespace kaz
