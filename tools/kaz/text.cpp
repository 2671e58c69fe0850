#include "text.h"

#include <cstdio>
#include <vector>

#include "system.h"

namespace kaztool {

// The lead byte gives the sequence length and the top bits, and each following byte adds six more.
// For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      // Reached by a continuation byte in lead position (80 to BF) and by F8 to FF.
      return false;
    }
    // i + extra is the index of the last byte needed, so this check keeps the loop below inside
    // the string.
    if (extra != 0 && i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. C0 80 decodes to 0, which
    // is below 0x80, so it is refused as overlong.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Splits the 20 bits left after the subtraction into two halves. U+1F600 leaves 0xF600, giving
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// Does no checking of its own: the caller has already joined or replaced surrogates, so cp is a
// valid code point here.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf16ToUtf8(const std::u16string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    // The bounds test comes before in[i + 1] is read, so a high surrogate at the end counts as
    // unpaired. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra ++i skips the
    // second half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // The replacement keeps the output valid UTF-8, but the original unit cannot be recovered
      // from it.
      cp = 0xFFFD;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* in) {
  return in != nullptr ? Utf16ToUtf8(std::u16string(in)) : std::string();
}

bool NativeToLibraryPath(const std::string& native, std::u16string* out, std::string* error) {
  if (native.empty()) {
    *error = "empty path";
    return false;
  }
  // On POSIX a backslash is part of a name; on Windows it separates, as in the library.
  if (!sys::IsSeparator('\\') && native.find('\\') != std::string::npos) {
    *error = "path contains a backslash, which the library reads as a separator";
    return false;
  }
  std::u16string checked;
  if (!Utf8ToUtf16(native, &checked)) {
    *error = "path is not valid UTF-8";
    return false;
  }
  std::string absolute;
  if (!sys::LibraryForm(native, &absolute, error)) return false;
  if (!Utf8ToUtf16(absolute, out)) {
    *error = "path is not valid UTF-8";
    return false;
  }
  return true;
}

// Splits at either separator and uses parts as a stack. "/a//b/../c" pushes a and b, pops b,
// pushes c and gives "\a\c". *out is written only on success.
bool PackPathFromUser(const std::string& user, std::u16string* out) {
  std::u16string wide;
  if (!Utf8ToUtf16(user, &wide)) return false;
  std::vector<std::u16string> parts;
  std::u16string current;
  // Ends one step: empty and "." steps vanish, ".." goes up (never above the root).
  auto flush = [&]() -> bool {
    if (current == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!current.empty() && current != u".") {
      parts.push_back(current);
    }
    current.clear();
    return true;
  };
  for (char16_t c : wide) {
    if (c == u'/' || c == u'\\') {
      if (!flush()) return false;
    } else {
      current.push_back(c);
    }
  }
  // The last step has no separator after it, so it is ended here. Without this, "a/b" would lose b
  // and a final ".." would be ignored.
  if (!flush()) return false;
  std::u16string result(1, u'\\');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) result.push_back(u'\\');
    result += parts[i];
  }
  *out = std::move(result);
  return true;
}

std::string DisplayPackPath(const std::u16string& inner) {
  if (inner.empty() || inner == u"\\") return "/";
  // Drops only the leading separator, so "\dir\file" is shown as "dir/file".
  std::u16string shown = inner[0] == u'\\' ? inner.substr(1) : inner;
  for (char16_t& c : shown) {
    if (c == u'\\') c = u'/';
  }
  return Utf16ToUtf8(shown);
}

std::u16string JoinPackPath(const std::u16string& dir, const std::u16string& name) {
  // The root already is a separator, so appending another would give "\\a".
  if (dir.empty() || dir == u"\\") return u"\\" + name;
  return dir + u"\\" + name;
}

std::u16string PackBaseName(const std::u16string& inner) {
  const size_t cut = inner.find_last_of(u'\\');
  // A path without a separator is returned whole.
  return cut == std::u16string::npos ? inner : inner.substr(cut + 1);
}

namespace {

std::string Escaped(const std::string& text, bool backslash) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char buf[8];
    switch (c) {
      case '\\':
        out += backslash ? "\\\\" : "\\";
        break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F in UTF-8: the C1 controls, which terminals also act on.
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(const std::string& text) { return Escaped(text, true); }

std::string EscapeControlsInMessage(const std::string& text) { return Escaped(text, false); }

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  // Reading bytes as unsigned matters: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and fall under the 0x20 test. As it is, they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string HumanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 becomes 1.5 and prints as "1.5
  // KiB".
  while (value >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  }
  return buf;
}

std::string Counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool ParseByteCount(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after each digit keeps value below 2^32, so neither the next multiplication nor a
    // shift by 30 can overflow 64 bits.
    if (value > 0xFFFFFFFFull) return false;
  }
  if (i == 0) return false;
  if (i < text.size()) {
    // The suffix must be a single final character, so "10KB" is refused.
    if (i + 1 != text.size()) return false;
    switch (text[i]) {
      case 'k': case 'K': value <<= 10; break;
      case 'm': case 'M': value <<= 20; break;
      case 'g': case 'G': value <<= 30; break;
      default: return false;
    }
  }
  // Repeats the range check after scaling: "3G" is 3221225472 and passes, while "4G" is 4294967296
  // and fails. *out is set only on success.
  if (value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace kaztool
