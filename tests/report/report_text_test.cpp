/*
 * Checks that report text is converted to the ANSI code page and, when too long, loses its
 * beginning rather than its end. The cut is marked with "..." and must not split a character.
 */
#include "report/report_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kaz {
namespace {

std::u16string Repeat(const std::u16string& unit, size_t n) {
  std::u16string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The ANSI code page of the tests is the default, UTF-8.
TEST(ReportTextTest, FitsTheStringFieldKeepingTheEnd) {
  const std::string han = "\xE6\xB8\xB8";           // U+6E38, three bytes
  const std::string face = "\xF0\x9F\x98\x80";      // U+1F600, four bytes, a surrogate pair
  // The limit is 127 bytes and the mark takes 3, leaving 124. Three-byte characters fit 41 times,
  // for 126 in all. In the last case "c" leaves 123, so 30 pairs fit and a 31st would make 128.
  const struct {
    const char* name;
    std::u16string text;
    std::string expected;
  } cases[] = {
      {"empty", u"", ""},
      {"short", u"D:\\a.kaz", "D:\\a.kaz"},
      {"exactly 127", Repeat(u"a", 126) + u"z", Repeat("a", 126) + "z"},
      {"128 bytes", u"b" + Repeat(u"a", 126) + u"z", "..." + Repeat("a", 123) + "z"},
      {"long", u"head" + Repeat(u"x", 500) + u"\\tail.kaz", "..." + Repeat("x", 124 - 9) + "\\tail.kaz"},
      {"three-byte characters", Repeat(u"\u6e38", 50), "..." + Repeat(han, 41)},
      {"surrogate pairs", Repeat(u"\U0001F600", 40), "..." + Repeat(face, 31)},
      {"pair at the cut", u"ab" + Repeat(u"\U0001F600", 32) + u"c", "..." + Repeat(face, 30) + "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = ReportTextToAnsi(c.text);
    EXPECT_EQ(c.expected, out);
    EXPECT_LE(out.size(), kMaxReportTextBytes);
  }
}

}  // namespace
}  // namespace kaz
