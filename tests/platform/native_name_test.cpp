// Names the native file system takes literally, and those Windows reads as another name.
#include <gtest/gtest.h>

#include "platform/file.h"

namespace kaz::platform {
namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(NativeName, WindowsRefusesNamesItWouldReadAsAnother) {
  struct Case {
    std::u16string name;
    bool plain;  // on Windows; every name is plain on POSIX
  };
  const Case cases[] = {
      {u"a.txt", true},       {u"..hidden", true},  {u".x", true},         {u"COM10", true},
      {u"CONSOLE", true},     {u"nul_", true},      {u"LPT", true},        {u"a b", true},
      {u"资料.kaz", true},    {u"", true},
      {u"a.", false},         {u"...", false},      {u"a ", false},        {u"x. .", false},
      {u"C:", false},         {u"a:b", false},      {u"f.txt:stream", false},
      {u"CON", false},        {u"con", false},      {u"Nul.txt", false},   {u"AUX.tar.gz", false},
      {u"PRN ", false},       {u"COM1", false},     {u"lpt9.log", false},  {u"COM\u00B9", false},
      {u"CONIN$", false},     {u"NUL .txt", false}, {u"LPT0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainNativeName(c.name), c.plain || !kWindows)
        << std::string(c.name.begin(), c.name.end());
  }
}

}  // namespace
}  // namespace kaz::platform
