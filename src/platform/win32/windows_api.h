// The Windows API for the files of this folder, and the UTF-16 text of its calls. Only files in
// src/platform/win32/ include this header: <windows.h> defines macros such as CreateFile and
// GetFileSize that would rename the library's own methods elsewhere.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace kaz::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// The library's UTF-16 text as the API's wide text and back (the units are copied unchanged).
inline std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string FromWide(const wchar_t* text, size_t units) {
  return std::u16string(text, text + units);
}
inline std::u16string FromWide(const std::wstring& text) { return FromWide(text.data(), text.size()); }

}  // namespace kaz::platform::win32
