// Text and path conversions between the user's side (UTF-8, POSIX paths with '/') and the
// library's side (UTF-16, Windows-style paths with '\').
#pragma once

#include <cstdint>
#include <string>

namespace kaztool {

// Converts UTF-8 to UTF-16. Returns false (and leaves *out unspecified) on malformed input:
// truncated or overlong sequences, surrogate code points, values above U+10FFFF.
bool Utf8ToUtf16(const std::string& in, std::u16string* out);

// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& in);
std::string Utf16ToUtf8(const char16_t* in);

// Turns a native path into the absolute UTF-16 form the library takes: a relative path is
// joined to the current directory, '/' becomes '\'. Fails with a message in *error for text
// that is not UTF-8, a path holding a backslash (the library would split there) or when the
// current directory cannot be read.
bool NativeToLibraryPath(const std::string& native, std::u16string* out, std::string* error);

// Normalises a path inside a pack as a user writes it ("dir/file", "/dir/file", "dir\\file")
// into the library's form ("\dir\file"; "\" for the root). Empty and "." steps are dropped and
// ".." steps go up; a ".." above the root or text that is not UTF-8 fails.
bool PackPathFromUser(const std::string& user, std::u16string* out);

// The form the tool prints a path inside a pack in: "dir/file" ("/" for the root).
std::string DisplayPackPath(const std::u16string& inner);

// Joins a path inside a pack and one child name ("\" + "a" gives "\a").
std::u16string JoinPackPath(const std::u16string& dir, const std::u16string& name);

// The last component of a path inside a pack (empty for the root).
std::u16string PackBaseName(const std::u16string& inner);

// The form a name is printed in for people: control characters (U+0000 to U+001F, U+007F and
// U+0080 to U+009F) become backslash escapes ("\n", "\r", "\t", "\x1b", "\u0085"), and a
// backslash, which the library's paths never hold in a name, becomes "\\", so that the text reads
// back to one name only and cannot move the terminal's cursor.
std::string EscapeControls(const std::string& text);

// The form a message line is printed in: control characters escaped as EscapeControls does, so
// that a name taken from a pack cannot move the terminal's cursor or forge a line, but
// backslashes kept as they are (Windows paths read as typed).
std::string EscapeControlsInMessage(const std::string& text);

// Escapes text for a JSON string literal (without the quotes).
std::string JsonEscape(const std::string& text);

// "12.3 MiB" style sizes for human-readable output.
std::string HumanBytes(uint64_t bytes);
// The widest text HumanBytes gives ("1023.9 KiB").
constexpr size_t kHumanBytesWidth = 10;

// "1 file", "3 files": a count with the singular or plural noun.
std::string Counted(uint64_t count, const char* one, const char* many);

// Parses a decimal byte count with an optional K, M or G suffix (powers of 1024). Fails on
// anything else or on values above 4294967295.
bool ParseByteCount(const std::string& text, uint32_t* out);

}  // namespace kaztool
