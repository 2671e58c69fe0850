// The ANSI code page of the process (CP_ACP) through the system's converters.
#if defined(_WIN32)

#include "platform/codepage.h"

#include <climits>
#include <vector>

#include "platform/win32/windows_api.h"

namespace kaz::platform {

std::string AnsiCodePageName() { return "CP" + std::to_string(::GetACP()); }

bool AnsiToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const int length = static_cast<int>(text.size());
  // Bytes that are no character of the code page (a lead byte without its trail byte, say) make
  // the conversion fail, as iconv does on POSIX for the same code page.
  const DWORD flags = MB_ERR_INVALID_CHARS;
  const int units = ::MultiByteToWideChar(CP_ACP, flags, text.data(), length, nullptr, 0);
  if (units <= 0) return false;
  std::vector<wchar_t> wide(static_cast<size_t>(units));
  if (::MultiByteToWideChar(CP_ACP, flags, text.data(), length, wide.data(), units) != units) return false;
  *out = win32::FromWide(wide.data(), wide.size());
  return true;
}

bool Utf16ToAnsi(const std::u16string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  const std::wstring wide = win32::Wide(text);
  const int length = static_cast<int>(wide.size());
  // A character the code page lacks is refused rather than replaced by the default character or
  // a look-alike ("best fit"): such a name could open another file than the one meant.
  const DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  const int bytes = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), length, nullptr, 0, nullptr, &usedDefault);
  if (bytes <= 0 || usedDefault) return false;
  std::string result(static_cast<size_t>(bytes), '\0');
  if (::WideCharToMultiByte(CP_ACP, flags, wide.data(), length, &result[0], bytes, nullptr, &usedDefault) != bytes ||
      usedDefault) {
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace kaz::platform

#endif  // _WIN32
