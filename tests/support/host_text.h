// Text at the KAZ interface. Its character type KAZ_WCHAR is char16_t on POSIX and wchar_t on
// Windows, both UTF-16 code units, while the tests (like the library inside) hold std::u16string.
// ToHost and FromHost are the one pair of conversions between the two.
#pragma once

#include <string>

#include "kaz.h"

namespace kaz::support {

using HostString = std::basic_string<KAZ_WCHAR>;

// A text as the interface takes it. Converts to `const KAZ_WCHAR*` for the length of the full
// expression it was made in, so `root.OpenFile(ToHost(path))` is safe; a null input stays null.
class HostText {
 public:
  explicit HostText(const std::u16string& text) : text_(text.begin(), text.end()) {}
  explicit HostText(const char16_t* text) : null_(text == nullptr) {
    if (text != nullptr) text_.assign(text, text + std::char_traits<char16_t>::length(text));
  }

  operator const KAZ_WCHAR*() const { return null_ ? nullptr : text_.c_str(); }
  const KAZ_WCHAR* c_str() const { return null_ ? nullptr : text_.c_str(); }
  const HostString& str() const { return text_; }
  size_t size() const { return text_.size(); }

 private:
  HostString text_;
  bool null_ = false;
};

inline HostText ToHost(const std::u16string& text) { return HostText(text); }
inline HostText ToHost(const char16_t* text) { return HostText(text); }

// The UTF-16 text of a zero-terminated interface string (a FileInfo name, a callback's path);
// empty for null.
inline std::u16string FromHost(const KAZ_WCHAR* text) {
  if (text == nullptr) return std::u16string();
  return std::u16string(text, text + std::char_traits<KAZ_WCHAR>::length(text));
}

}  // namespace kaz::support
