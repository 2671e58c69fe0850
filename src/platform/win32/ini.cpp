// Ini files through the Windows profile functions.
#if defined(_WIN32)

#include "platform/ini.h"

#include <vector>

#include "platform/win32/windows_api.h"

namespace kaz::platform {
namespace {

using win32::Wide;

// GetPrivateProfileStringW into a buffer that grows until the text fits. `key` null lists the
// key names of the section, each ending in a zero.
std::wstring ProfileString(const std::wstring& path, const std::wstring& section, const wchar_t* key,
                           const std::wstring& defaultValue) {
  std::vector<wchar_t> buf(512);
  for (;;) {
    const DWORD n = ::GetPrivateProfileStringW(section.c_str(), key, defaultValue.c_str(), buf.data(),
                                               static_cast<DWORD>(buf.size()), path.c_str());
    // A full buffer gives size - 1 for a value and size - 2 for a list of names.
    if (n + 2 < buf.size() || buf.size() >= (1u << 24)) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
}

char16_t FoldAscii(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<char16_t>(c - L'A' + L'a') : static_cast<char16_t>(c);
}

bool EqualsNoCase(const wchar_t* a, size_t aLen, const std::wstring& b) {
  if (aLen != b.size()) return false;
  for (size_t i = 0; i < aLen; ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// The profile functions cannot tell a missing key from one whose value equals the default, so
// the key is looked for among the section's key names first.
bool HasKey(const std::wstring& path, const std::wstring& section, const std::wstring& key) {
  const std::wstring names = ProfileString(path, section, nullptr, L"");
  size_t pos = 0;
  while (pos < names.size()) {
    size_t end = names.find(L'\0', pos);
    if (end == std::wstring::npos) end = names.size();
    if (EqualsNoCase(names.data() + pos, end - pos, key)) return true;
    pos = end + 1;
  }
  return false;
}

bool Usable(const std::u16string& path, const std::u16string& section, const std::u16string& key) {
  const std::u16string nul(1, u'\0');
  return !path.empty() && path.find(nul) == std::u16string::npos && section.find(nul) == std::u16string::npos &&
         !key.empty() && key.find(nul) == std::u16string::npos;
}

}  // namespace

int32_t ReadIniInt(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                   int32_t defaultValue) {
  if (!Usable(path, section, key)) return defaultValue;
  return static_cast<int32_t>(
      ::GetPrivateProfileIntW(Wide(section).c_str(), Wide(key).c_str(), defaultValue, Wide(path).c_str()));
}

bool ReadIniString(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                   const std::u16string& defaultValue, std::u16string* value) {
  if (!Usable(path, section, key) || !HasKey(Wide(path), Wide(section), Wide(key))) {
    *value = defaultValue;
    return false;
  }
  *value = win32::FromWide(ProfileString(Wide(path), Wide(section), Wide(key).c_str(), L""));
  return true;
}

}  // namespace kaz::platform

#endif  // _WIN32
