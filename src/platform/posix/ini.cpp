// Ini file reading in the manner of the Windows profile functions.
#if !defined(_WIN32)

#include "platform/ini.h"

#include <vector>

#include "platform/codepage.h"
#include "platform/file.h"

namespace kaz::platform {
namespace {

// Reads single values from ini files for ReadIniInt and ReadIniString. Both go through FindValue,
// which loads and decodes the whole file on each call and scans it line by line; nothing is
// cached, so a changed file is seen by the next call. A file that cannot be read is treated like a
// missing key.
constexpr uint32_t kMaxIniBytes = 16u << 20;  // a settings file larger than this is not read

bool ReadWholeFile(const std::u16string& path, std::string* bytes) {
  NativeFile f = OpenNativeFile(path, true, false, kNativeOpenExisting);
  if (f == kNoNativeFile) return false;
  bytes->clear();
  char chunk[8192];
  bool ok = true;
  for (;;) {
    uint32_t n = 0;
    if (!ReadNativeFile(f, chunk, sizeof chunk, &n)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Exactly 16 MiB is still accepted. A larger file fails as a whole, so a value is never taken
    // from a cut-off text.
    if (bytes->size() + n > kMaxIniBytes) {
      ok = false;
      break;
    }
    bytes->append(chunk, n);
  }
  CloseNativeFile(f);
  return ok;
}

// A leading FF FE selects little-endian UTF-16, where an odd last byte is dropped; everything else
// is decoded as UTF-8.
std::u16string Decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    }
    return out;
  }
  size_t skip = 0;
  if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xEF && static_cast<uint8_t>(bytes[1]) == 0xBB &&
      static_cast<uint8_t>(bytes[2]) == 0xBF) {
    skip = 3;
  }
  return Utf8ToUtf16(bytes.data() + skip, bytes.size() - skip);
}

// '\r' counts as a blank because lines are split at '\n' alone; trimming then removes the rest of
// a CRLF ending.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string Trim(const std::u16string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Finds the raw (trimmed) value of the first `key` of the first matching `[section]`.
bool FindValue(const std::u16string& path, const std::u16string& section, const std::u16string& key,
               std::u16string* value) {
  std::string bytes;
  if (!ReadWholeFile(path, &bytes)) return false;
  std::u16string text = Decode(bytes);
  std::u16string wantSection = Trim(section);
  std::u16string wantKey = Trim(key);
  bool inSection = false;
  size_t pos = 0;
  // The last line needs no newline: `end` becomes the text size, and pos = end + 1 then stops the
  // loop.
  while (pos <= text.size()) {
    size_t end = text.find(u'\n', pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      size_t close = line.find(u']');
      // For "[ab]" the bracket is at 3, so two characters are taken. Without a closing bracket the
      // rest of the line is the name.
      std::u16string name = Trim(line.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
      // Each header sets this anew, so a later section with the same name is searched as well.
      inSection = EqualsNoCase(name, wantSection);
      continue;
    }
    if (!inSection) continue;
    // Splitting at the first '=' lets the value contain more of them: "a=b=c" gives "b=c".
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) continue;
    if (EqualsNoCase(Trim(line.substr(0, eq)), wantKey)) {
      *value = Trim(line.substr(eq + 1));
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t ReadIniInt(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                   int32_t defaultValue) {
  std::u16string v;
  if (!FindValue(path, section, key, &v) || v.empty()) return defaultValue;
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) negative = v[i++] == u'-';
  uint32_t n = 0;
  // Unsigned arithmetic makes overlong numbers wrap instead of overflowing: "4294967295" gives -1.
  for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) n = n * 10u + static_cast<uint32_t>(v[i] - u'0');
  return static_cast<int32_t>(negative ? 0u - n : n);
}

bool ReadIniString(const std::u16string& path, const std::u16string& section, const std::u16string& key,
                   const std::u16string& defaultValue, std::u16string* value) {
  std::u16string v;
  if (!FindValue(path, section, key, &v)) {
    *value = defaultValue;
    return false;
  }
  // Blanks inside the quotes survive, since trimming came earlier. A single quote character alone
  // is kept, because a pair needs two.
  if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  *value = v;
  return true;
}

}  // namespace kaz::platform

#endif  // !_WIN32
