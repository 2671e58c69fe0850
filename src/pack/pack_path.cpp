// Path order and name checks of the pack engine.
#include "pack/pack_path.h"

#include <cstdint>

namespace kaz {

namespace {

// Sort key of one code unit: the backslash lowest, ASCII letters folded.
inline uint32_t OrderKey(char16_t c) {
  if (c == u'\\') return 0;
  if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  // Adding 1 reserves key 0 for the backslash, so even U+0000 sorts after it. The result is 32
  // bits wide because 0xFFFF + 1 does not fit in 16.
  return static_cast<uint32_t>(c) + 1;
}

}  // namespace

int ComparePackPaths(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const uint32_t ka = OrderKey(a[i]);
    const uint32_t kb = OrderKey(b[i]);
    // Units that differ only in ASCII case have equal keys, and the scan goes on.
    if (ka != kb) return ka < kb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool IsValidPackName(std::u16string_view name) {
  if (name.empty() || name[0] != u'\\') return false;
  if (name.size() == 1) return true;
  size_t start = 1;
  // The extra step at i == size closes the last component. For "\a\" it finds start = 3 and length
  // 0, so a trailing backslash is refused.
  for (size_t i = 1; i <= name.size(); ++i) {
    if (i < name.size() && (name[i] == 0 || name[i] == u'/')) return false;
    if (i == name.size() || name[i] == u'\\') {
      const size_t length = i - start;
      if (length == 0) return false;
      if (length == 1 && name[start] == u'.') return false;
      if (length == 2 && name[start] == u'.' && name[start + 1] == u'.') return false;
      start = i + 1;
    }
  }
  return true;
}

std::u16string_view PackParentOf(std::u16string_view name) {
  const size_t last = name.rfind(u'\\');
  // The root is recognised by its size, since the last backslash of \a is at index 0 as well.
  if (last == std::u16string_view::npos || name.size() == 1) return std::u16string_view();
  // Keeps the backslash, because the parent of \a is the root and not an empty path.
  if (last == 0) return name.substr(0, 1);
  return name.substr(0, last);
}

}  // namespace kaz
