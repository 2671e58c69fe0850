// Windows only: the ANSI conversions use the system's ANSI code page (CP_ACP).
#if defined(_WIN32)
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/codepage.h"
#include "support/os.h"

namespace kaz::platform {
namespace {

TEST(Win32CodePage, TheNameIsTheSystemsAnsiCodePage) {
  EXPECT_EQ(AnsiCodePageName(), "CP" + std::to_string(::GetACP()));
  // The environment setting of the POSIX side has no say here.
  support::ScopedEnvironment other("KAZ_ANSI_CODEPAGE", "CP936");
  EXPECT_EQ(AnsiCodePageName(), "CP" + std::to_string(::GetACP()));
}

// Known texts of the code pages wine and Windows commonly run with; the others are skipped.
TEST(Win32CodePage, KnownTextsOfTheCodePageRoundTrip) {
  struct Case {
    unsigned codePage;
    std::u16string wide;
    std::string ansi;
  };
  const Case cases[] = {
      {1252, u"caf\u00e9 \u00c4\u00df\u20ac.kaz", "caf\xE9 \xC4\xDF\x80.kaz"},
      {936, u"\u8d44\u6e90\\\u5730\u56fe01.kaz", "\xD7\xCA\xD4\xB4\\\xB5\xD8\xCD\xBC" "01.kaz"},
      {65001, u"caf\u00e9", "caf\xC3\xA9"},
  };
  bool ran = false;
  for (const Case& c : cases) {
    if (c.codePage != ::GetACP()) continue;
    ran = true;
    std::string ansi;
    ASSERT_TRUE(Utf16ToAnsi(c.wide, &ansi));
    EXPECT_EQ(ansi, c.ansi);
    std::u16string wide;
    ASSERT_TRUE(AnsiToUtf16(c.ansi, &wide));
    EXPECT_EQ(wide, c.wide);
  }
  if (!ran) GTEST_SKIP() << "no known text for code page " << ::GetACP();
}

TEST(Win32CodePage, TextOutsideTheCodePageFailsInsteadOfBecomingQuestionMarks) {
  std::string ansi = "left over";
  if (::GetACP() != CP_UTF8) {
    EXPECT_FALSE(Utf16ToAnsi(u"a\U0001F600b", &ansi)) << "no legacy code page holds U+1F600";
    EXPECT_TRUE(ansi.empty());
  }
  std::u16string wide;
  ASSERT_TRUE(AnsiToUtf16("plain ASCII", &wide));
  EXPECT_EQ(wide, u"plain ASCII");
  EXPECT_TRUE(Utf16ToAnsi(u"", &ansi));
  EXPECT_TRUE(ansi.empty());
}

}  // namespace
}  // namespace kaz::platform
#endif  // _WIN32
