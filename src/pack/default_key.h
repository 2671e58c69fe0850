// The built-in default key text: the key of every pack that is loaded, created or re-keyed
// without a key of its own (null key text or length 0).
//
// It is a setting. Its value is the constant kBuiltInDefaultKey unless the host's configuration
// sets another: the file "kaz_config.ini" in the directory of the host executable
// (GetModuleDirectory), section [KAZ], string key DEFAULT_KEY, for example
//     [KAZ]
//     DEFAULT_KEY=my-own-21-byte-key-txt
// A configured value is used only when it is exactly 21 printable ASCII characters (0x20 to
// 0x7E), so that it stays interchangeable with the constant everywhere a length of 21 is
// assumed; any other value is ignored in favour of the constant. Packs created with one default
// key can be opened without a key only where the same value is in force. The value is never
// written to the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kaz {

constexpr uint32_t kDefaultKeyLength = 21;

// The constant used when the configuration sets no (valid) value.
extern const char kBuiltInDefaultKey[kDefaultKeyLength + 1];

// The default key text in force (kDefaultKeyLength bytes, no terminator needed). Read from the
// configuration once, on first use; thread-safe. The pointer stays valid until the process ends.
const uint8_t* DefaultKeyText();
inline uint32_t DefaultKeyLength() { return kDefaultKeyLength; }

// The default key that the ini file at `iniPath` selects: its [KAZ] DEFAULT_KEY value when that
// is valid (see above), else kBuiltInDefaultKey. A missing file gives the constant.
std::string ResolveDefaultKey(const std::u16string& iniPath);

}  // namespace kaz
