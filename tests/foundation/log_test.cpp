/*
 * Checks the last error code, the wide formatter and the error log line built on both. The
 * formatter tests pin its conversions and its cut at a unit limit without any capture. The log
 * tests first install a LogCapture, then call LogError, then compare the copied lines, so the
 * capture has to exist before the first logging call.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "log_capture.h"

namespace kaz {
namespace {

TEST(ErrorCode, StoresAndNamesCodes) {
  SetLastErrorCode(NotFound);
  EXPECT_EQ(GetLastErrorCode(), 42);
  SetLastErrorCode(Success);
  EXPECT_EQ(GetLastErrorCode(), 0);
  EXPECT_STREQ(ErrorCodeName(0), "Success");
  EXPECT_STREQ(ErrorCodeName(28), "OutOfMemory");
  EXPECT_STREQ(ErrorCodeName(71), "TargetIsFile");
  EXPECT_STREQ(ErrorCodeName(8), "Unknown");
  EXPECT_STREQ(ErrorCodeName(58), "Unknown");
  EXPECT_STREQ(ErrorCodeName(72), "Unknown");
  EXPECT_STREQ(ErrorCodeName(-1), "Unknown");
}

TEST(FormatWide, Conversions) {
  EXPECT_EQ(FormatWide(1023, u"a%sb", u"中文"), u"a中文b");
  EXPECT_EQ(FormatWide(1023, u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(FormatWide(1023, u"%u", 4294967295u), u"4294967295");
  // Written as a subtraction because 2147483648 does not fit an int, so negating it directly would
  // give a wider type.
  EXPECT_EQ(FormatWide(1023, u"%d", static_cast<int32_t>(-2147483647 - 1)), u"-2147483648");
  EXPECT_EQ(FormatWide(1023, u"%1.3f", 2.0 / 3.0), u"0.667");
  EXPECT_EQ(FormatWide(1023, u"%1.3f", 0.0), u"0.000");
  EXPECT_EQ(FormatWide(1023, u"100%%"), u"100%");
  // The width counts the sign: -5 in three zero-filled places is -05, not -005.
  EXPECT_EQ(FormatWide(1023, u"%5u|%-3d|%03d", 7u, 1, -5), u"    7|1  |-05");
  EXPECT_EQ(FormatWide(1023, u"%x", 255u), u"ff");
  // An unknown conversion is printed as written and consumes nothing.
  EXPECT_EQ(FormatWide(1023, u"%q%u", 3u), u"%q3");
  EXPECT_EQ(FormatWide(1023, u"end%"), u"end%");
}

TEST(FormatWide, CutsAtLimit) {
  EXPECT_EQ(FormatWide(5, u"%s", u"abcdefgh"), u"abcde");
  EXPECT_EQ(FormatWide(3, u"%u", 123456u), u"123");
  EXPECT_EQ(FormatWide(0, u"abc"), u"");
  // A surrogate pair is never split by the cut.
  EXPECT_EQ(FormatWide(2, u"a%s", u"\U0001F600"), u"a");
}

TEST(LogError, WritesOneTaggedLineAndKeepsTheCode) {
  test::LogCapture capture;
  // Set before logging so the last line of the test can show that formatting and output leave the
  // code alone.
  SetLastErrorCode(WrongKey);
  LogError(u"VFileSysBase::Load() 读取KAZ_HEAD失败 %u", 7u);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], u"[KAZ][ERROR]VFileSysBase::Load() 读取KAZ_HEAD失败 7\n");
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
}

TEST(LogError, TwoFullPathsAreCutNotLost) {
  test::LogCapture capture;
  std::u16string a(512, u'a');
  std::u16string b(512, u'b');
  LogError(u"KAZHelper::CopyFiles() %s -> %s", a.c_str(), b.c_str());
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::u16string& line = lines[0];
  EXPECT_EQ(line.size(), 1023u);
  // The tag takes 12 units and the function text 23, so the first path starts at 35, the arrow at
  // 35 + 512 = 547 and the second path at 551. That leaves 1023 - 551 - 1 = 471 units of it.
  EXPECT_EQ(line.substr(0, 35), u"[KAZ][ERROR]KAZHelper::CopyFiles() ");
  EXPECT_EQ(line.back(), u'\n');
  EXPECT_EQ(line.substr(35, 512), a);
  EXPECT_EQ(line.substr(547, 4), u" -> ");
  // The rest of the second path fills the line up to its line feed.
  EXPECT_EQ(line.substr(551, 1023 - 551 - 1), std::u16string(1023 - 551 - 1, u'b'));
}

TEST(LogError, MessageOfExactlyTheRoomIsKeptWhole) {
  test::LogCapture capture;
  // 1010 units: the 1023 limit less the 12 of the tag and one for the line feed. The extra y in
  // the second call is therefore dropped and both lines come out equal.
  std::u16string m(1023 - 12 - 1, u'x');
  LogError(u"%s", m.c_str());
  LogError(u"%s", (m + u"y").c_str());
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], u"[KAZ][ERROR]" + m + u"\n");
  EXPECT_EQ(lines[1], lines[0]);
}

}  // namespace
}  // namespace kaz
