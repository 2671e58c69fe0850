// The ANSI code page through iconv (UTF-8 by default).
#if !defined(_WIN32)

#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "platform/env.h"

namespace kaz::platform {
namespace {

// Picks the charset by name: names that come down to "utf8" once dashes and underscores are
// dropped and case is folded use the project's own UTF-8 routines, others go through iconv. UTF-16
// passes through iconv as little-endian bytes, which the two public functions assemble and split
// by hand so that the host's byte order does not matter. Both clear the output first, so it is
// empty after a failure.
bool IsUtf8Name(const std::string& name) {
  std::string lower;
  for (char ch : name) {
    if (ch == '-' || ch == '_') continue;
    lower.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  }
  return lower == "utf8";
}

// Runs iconv over the whole input; false on an unknown charset or invalid input.
bool Convert(const char* to, const char* from, const char* in, size_t inBytes, std::string* out) {
  out->clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string result;
  // Two bytes per input byte fit a single-byte charset turned into UTF-16, so 10 bytes get a
  // 36-byte buffer; longer results grow it below.
  result.resize(inBytes * 2 + 16);
  char* src = const_cast<char*>(in);
  size_t srcLeft = inBytes;
  size_t used = 0;
  bool ok = true;
  bool flushing = false;  // after the input, one call writes any pending shift sequence
  for (;;) {
    // Recomputed on each pass, since a resize may have moved the buffer.
    char* dst = &result[used];
    size_t dstLeft = result.size() - used;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dstLeft) : iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Updated before the result is checked, because iconv may have written output before it
    // stopped with E2BIG; the next pass goes on behind it.
    used = result.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      if (srcLeft == 0) flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      result.resize(result.size() * 2);
      continue;
    }
    ok = false;
    break;
  }
  iconv_close(cd);
  if (!ok) return false;
  result.resize(used);
  *out = std::move(result);
  return true;
}

}  // namespace

// The environment is read on each call, so a changed value applies from the next conversion on.
std::string AnsiCodePageName() {
  std::string name;
  if (GetEnvironmentValue("KAZ_ANSI_CODEPAGE", &name) && !name.empty()) return name;
  return "UTF-8";
}

bool AnsiToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  std::string cp = AnsiCodePageName();
  if (IsUtf8Name(cp)) {
    *out = Utf8ToUtf16(text.data(), text.size());
    return true;
  }
  std::string bytes;
  if (!Convert("UTF-16LE", cp.c_str(), text.data(), text.size(), &bytes)) return false;
  out->resize(bytes.size() / 2);
  // For example, the bytes AC 20 become the unit 0x20AC.
  for (size_t i = 0; i < out->size(); ++i) {
    (*out)[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return true;
}

bool Utf16ToAnsi(const std::u16string& text, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  std::string cp = AnsiCodePageName();
  if (IsUtf8Name(cp)) {
    *out = Utf16ToUtf8(text.data(), text.size());
    return true;
  }
  std::string le;
  le.resize(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    le[2 * i] = static_cast<char>(text[i] & 0xFF);
    le[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return Convert(cp.c_str(), "UTF-16LE", le.data(), le.size(), out);
}

}  // namespace kaz::platform

#endif  // !_WIN32
