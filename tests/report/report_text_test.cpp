#include "report/report_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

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

// Cases with non-ASCII text hold for one ANSI code page: UTF-8 (the default on POSIX), 1252 or
// 936 (wine's in a Western or a Chinese locale); the others are skipped.
TEST(ReportTextTest, FitsTheStringFieldKeepingTheEnd) {
  const std::string codePage = platform::AnsiCodePageName() == "CP65001" ? "UTF-8" : platform::AnsiCodePageName();
  const std::string han = "\xE6\xB8\xB8";           // U+6E38, three bytes
  const std::string face = "\xF0\x9F\x98\x80";      // U+1F600, four bytes, a surrogate pair
  const struct {
    const char* name;
    const char* codePage;  // "" for every code page
    std::u16string text;
    std::string expected;
  } cases[] = {
      {"empty", "", u"", ""},
      {"short", "", u"D:\\a.kaz", "D:\\a.kaz"},
      {"exactly 127", "", Repeat(u"a", 126) + u"z", Repeat("a", 126) + "z"},
      {"128 bytes", "", u"b" + Repeat(u"a", 126) + u"z", "..." + Repeat("a", 123) + "z"},
      {"long", "", u"head" + Repeat(u"x", 500) + u"\\tail.kaz", "..." + Repeat("x", 124 - 9) + "\\tail.kaz"},
      {"three-byte characters", "UTF-8", Repeat(u"\u6e38", 50), "..." + Repeat(han, 41)},
      {"surrogate pairs", "UTF-8", Repeat(u"\U0001F600", 40), "..." + Repeat(face, 31)},
      {"pair at the cut", "UTF-8", u"ab" + Repeat(u"\U0001F600", 32) + u"c", "..." + Repeat(face, 30) + "c"},
      {"single-byte letters", "CP1252", Repeat(u"\u00e9", 200), "..." + Repeat("\xE9", 124)},
      {"double-byte characters", "CP936", Repeat(u"\u6e38", 100), "..." + Repeat("\xD3\xCE", 62)},
      {"double-byte character at the cut", "CP936", Repeat(u"\u6e38", 70) + u"b", "..." + Repeat("\xD3\xCE", 61) + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.codePage != 0 && codePage != c.codePage) continue;
    std::string out = ReportTextToAnsi(c.text);
    EXPECT_EQ(c.expected, out);
    EXPECT_LE(out.size(), kMaxReportTextBytes);
  }
}

}  // namespace
}  // namespace kaz
