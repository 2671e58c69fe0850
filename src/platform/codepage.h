// Text conversion between UTF-16 and the byte encodings the library uses.
#pragma once

#include <cstddef>
#include <string>

namespace kaz::platform {

// UTF-16 to UTF-8 and back. Never fails: an unpaired surrogate or an invalid UTF-8 sequence
// becomes U+FFFD, as the system converter does without flags.
std::string Utf16ToUtf8(const char16_t* text, size_t units);
std::u16string Utf8ToUtf16(const char* text, size_t bytes);

// The "ANSI code page" of the process. POSIX: UTF-8 unless the environment variable
// KAZ_ANSI_CODEPAGE names another iconv character set (for example CP936). Windows: the system's
// ANSI code page (CP_ACP), for example "CP936"; the variable is not read. Returns the name in use.
std::string AnsiCodePageName();

// Conversions with the ANSI code page. False (and `out` cleared) when the charset is unknown or
// the text cannot be converted; an empty input gives an empty output and true. On Windows too,
// bytes that are no character of the code page make AnsiToUtf16 fail, and a character the code
// page lacks makes Utf16ToAnsi fail (no default or look-alike character).
bool AnsiToUtf16(const std::string& text, std::u16string* out);
bool Utf16ToAnsi(const std::u16string& text, std::string* out);

}  // namespace kaz::platform
