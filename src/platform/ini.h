// Reading settings from ini files.
#pragma once

#include <cstdint>
#include <string>

namespace kaz::platform {

// The integer value of `key` in `[section]` of the ini file at `path`, as GetPrivateProfileIntW
// reads it: section and key names match without regard to ASCII case, the value's leading
// blanks are skipped and its leading decimal digits (after an optional '-') are taken, so "12ab"
// gives 12 and a value without digits gives 0. `defaultValue` when the file, the section or the
// key is missing. POSIX reads the file as UTF-16LE after a UTF-16LE byte-order mark, else as
// UTF-8 (a UTF-8 byte-order mark is skipped); Windows reads it with GetPrivateProfileIntW and
// GetPrivateProfileStringW (ANSI code page, or UTF-16 after its byte-order mark).
int32_t ReadIniInt(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                   int32_t defaultValue);

// The text value of `key` in `[section]`, without surrounding blanks and without one pair of
// enclosing double or single quotes, as GetPrivateProfileStringW reads it. True when the key was
// found (the value may be empty); false, with `value` set to `defaultValue`, otherwise.
bool ReadIniString(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                   const std::u16string& defaultValue, std::u16string* value);

}  // namespace kaz::platform
