// Text at the library's interface. KAZ_WCHAR is char16_t on POSIX and wchar_t on Windows (both
// UTF-16 code units) while the tool holds std::u16string; ToHost and FromHost are the one pair of
// conversions between the two.
#pragma once

#include <string>

#include "kaz.h"

namespace kaztool {

// A text as the interface takes it; converts to `const KAZ_WCHAR*` until the end of the full
// expression it was made in, so `root->OpenFile(ToHost(path))` is safe.
class HostText {
 public:
  explicit HostText(const std::u16string& text) : text_(text.begin(), text.end()) {}
  operator const KAZ_WCHAR*() const { return text_.c_str(); }
  const KAZ_WCHAR* c_str() const { return text_.c_str(); }

 private:
  std::basic_string<KAZ_WCHAR> text_;
};

inline HostText ToHost(const std::u16string& text) { return HostText(text); }

// The UTF-16 text of a zero-terminated interface string; empty for null.
inline std::u16string FromHost(const KAZ_WCHAR* text) {
  if (text == nullptr) return std::u16string();
  return std::u16string(text, text + std::char_traits<KAZ_WCHAR>::length(text));
}

}  // namespace kaztool
