// Text at the host interface (KAZ_WCHAR) and the library's UTF-16 strings.
// KAZ_WCHAR is char16_t on POSIX and wchar_t on Windows; both are UTF-16 code units, but they
// are distinct types, so text crosses the interface by copying its units, never by casting
// pointers. No function here sets an error code or writes a log line.
#pragma once

#include <cstddef>
#include <string>

#include "kaz.h"

namespace kaz {

using HostText = std::basic_string<KAZ_WCHAR>;

// The first `units` units of host text as a UTF-16 string.
inline std::u16string FromHostText(const KAZ_WCHAR* text, size_t units) {
  return std::u16string(text, text + units);
}
// Zero-terminated host text; the empty string for null.
inline std::u16string FromHostText(const KAZ_WCHAR* text) {
  if (text == nullptr) return std::u16string();
  return FromHostText(text, std::char_traits<KAZ_WCHAR>::length(text));
}
// A UTF-16 string as host text, for calls through the interface and callbacks to the host.
inline HostText ToHostText(const std::u16string& text) { return HostText(text.begin(), text.end()); }

}  // namespace kaz
