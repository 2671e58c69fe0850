// Windows only: diagnostic lines reach the debugger through OutputDebugStringW.
#if defined(_WIN32)
#include <gtest/gtest.h>

#include <string>

#include "platform/debug_output.h"
#include "support/debugger_output_win32.h"
#include "support/os.h"

namespace kaz::platform {
namespace {

TEST(Win32DebugOutput, LinesReachTheDebugger) {
  // With the variable unset, lines take their default route, which is the debugger; a file name or
  // "off" from outside would divert them.
  support::ScopedEnvironment plain("KAZ_DEBUG_OUTPUT", nullptr);
  support::DebuggerOutputCapture capture;
  ASSERT_TRUE(capture.ok());
  WriteDebugOutput(u"[KAZ][ERROR]VFileSysBase::Load() first\n");
  WriteDebugOutput(u"[KAZ][ERROR]second\n");
  // Two writes must give two separate strings, in order and each with its own newline, neither
  // merged nor split.
  EXPECT_EQ(capture.Strings(),
            (std::vector<std::wstring>{L"[KAZ][ERROR]VFileSysBase::Load() first\n", L"[KAZ][ERROR]second\n"}));
}

TEST(Win32DebugOutput, WideTextArrivesWhereTheDebuggerTakesItWide) {
  support::ScopedEnvironment plain("KAZ_DEBUG_OUTPUT", nullptr);
  support::DebuggerOutputCapture capture;
  ASSERT_TRUE(capture.ok());
  WriteDebugOutput(u"[KAZ][ERROR]\u8bfb\u53d6\u5931\u8d25 caf\u00e9\n");
  const std::vector<std::wstring> got = capture.Strings();
  ASSERT_EQ(got.size(), 1u);
  if (capture.SawWide()) {
    EXPECT_EQ(got[0], L"[KAZ][ERROR]\u8bfb\u53d6\u5931\u8d25 caf\u00e9\n");
  } else {
    // A system that hands debuggers the ANSI rendering only (wine): characters the code page
    // lacks are lost, the rest arrives unchanged.
    EXPECT_EQ(got[0].substr(0, 12), L"[KAZ][ERROR]");
    EXPECT_NE(got[0].find(L" caf"), std::wstring::npos) << "the line arrived whole";
    EXPECT_EQ(got[0].back(), L'\n');
  }
}

TEST(Win32DebugOutput, HookAndOffKeepTheDebuggerQuiet) {
  // The capture starts before either write, so the final check for emptiness covers both the
  // hooked line and the switched-off one.
  support::DebuggerOutputCapture capture;
  ASSERT_TRUE(capture.ok());
  std::vector<std::u16string> hooked;
  SetDebugOutputHook([&](const std::u16string& l) { hooked.push_back(l); });
  WriteDebugOutput(u"to the hook\n");
  // Removed before the second half so that "off" is tested by itself, and because the hook refers
  // to the local `hooked`.
  SetDebugOutputHook(nullptr);
  {
    support::ScopedEnvironment off("KAZ_DEBUG_OUTPUT", "off");
    WriteDebugOutput(u"nowhere\n");
  }
  EXPECT_EQ(hooked, std::vector<std::u16string>{u"to the hook\n"});
  EXPECT_TRUE(capture.Strings().empty());
}

}  // namespace
}  // namespace kaz::platform
#endif  // _WIN32
