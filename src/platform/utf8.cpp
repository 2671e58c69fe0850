// UTF-8 and UTF-16 conversion by hand, the same on every platform.
#include <cstdint>

#include "platform/codepage.h"

namespace kaz::platform {
namespace {

// Converts between UTF-8 and UTF-16 one code point at a time: a loop decodes and checks the input,
// and an append helper encodes the result. Malformed input does not stop a conversion but becomes
// U+FFFD, so callers get no error and broken text does not survive a round trip.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give
    // DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, size_t units) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        // The following unit is not consumed, so it is decoded on its own in the next round.
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(const char* text, size_t bytes) {
  std::u16string out;
  // No sequence yields more units than it has bytes, so this is always enough.
  out.reserve(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t i = 0;
  while (i < bytes) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms. They, stray continuation bytes and F5 upwards
    // match no branch and keep len at 0.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    size_t k = 1;
    if (len != 0) {
      // E2 82 AC grows from 0x2 to 0x82 to 0x20AC. The loop stops at the first byte that does not
      // fit, leaving k as the number of bytes that did.
      for (; k < len && i + k < bytes && (s[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    }
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 is refused as the
    // surrogate D800.
    if (len == 0 || k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
      out.push_back(static_cast<char16_t>(kReplacement));
      // E2 82 41 stops with k = 2, so it gives one replacement and then a normal "A".
      i += (len == 0) ? 1 : k;
      continue;
    }
    AppendUtf16(out, c);
    i += len;
  }
  return out;
}

}  // namespace kaz::platform
