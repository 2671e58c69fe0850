// Code pages, environment, debug output, ini files, UUIDs and the random generator.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/codepage.h"
#include "platform/debug_output.h"
#include "platform/env.h"
#include "platform/ini.h"
#include "platform/random.h"
#include "platform/uuid.h"
#include "platform/test_temp_dir.h"
#include "support/os.h"

namespace kaz::platform {
namespace {

using ScopedEnv = support::ScopedEnvironment;

// Binary mode keeps line ends as they are on disk, so expected contents can be compared byte for
// byte. A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string& native) {
  std::ifstream in(native, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A variable set to the empty string counts as present: the call succeeds and overwrites the "abc"
// left in `v`. An unset variable and a null name both report false.
TEST(Environment, ReadsSetAndEmptyValues) {
  ScopedEnv a("KAZ_TEST_VALUE", "abc");
  std::string v;
  EXPECT_TRUE(GetEnvironmentValue("KAZ_TEST_VALUE", &v));
  EXPECT_EQ(v, "abc");
  ScopedEnv b("KAZ_TEST_EMPTY", "");
  EXPECT_TRUE(GetEnvironmentValue("KAZ_TEST_EMPTY", &v));
  EXPECT_EQ(v, "");
  ScopedEnv c("KAZ_TEST_UNSET", nullptr);
  EXPECT_FALSE(GetEnvironmentValue("KAZ_TEST_UNSET", &v));
  EXPECT_FALSE(GetEnvironmentValue(nullptr, &v));
}

#if !defined(_WIN32)
// On POSIX the ANSI code page is chosen by the environment; on Windows it is the system's
// (win32_codepage_test.cpp).
TEST(CodePage, AnsiIsUtf8ByDefault) {
  // Null leaves the variable unset for the scope, so the default is tested whatever the
  // surrounding environment says.
  ScopedEnv cp("KAZ_ANSI_CODEPAGE", nullptr);
  EXPECT_EQ(AnsiCodePageName(), "UTF-8");
  std::u16string w;
  ASSERT_TRUE(AnsiToUtf16("\xE4\xB8\xAD\xE6\x96\x87", &w));
  EXPECT_EQ(w, u"中文");
  std::string a;
  ASSERT_TRUE(Utf16ToAnsi(u"中文", &a));
  EXPECT_EQ(a, "\xE4\xB8\xAD\xE6\x96\x87");
}

TEST(CodePage, Cp936RoundTrip) {
  ScopedEnv cp("KAZ_ANSI_CODEPAGE", "CP936");
  const std::u16string text = u"资源\\地图01.kaz";
  std::string gbk;
  ASSERT_TRUE(Utf16ToAnsi(text, &gbk));
  // Each Chinese character takes two bytes, while the backslash and the ASCII tail keep one. The
  // literal is split before "01" because a hex escape takes every hex digit after it: "\xBC01"
  // would be read as one oversized escape.
  EXPECT_EQ(gbk, "\xD7\xCA\xD4\xB4\\\xB5\xD8\xCD\xBC" "01.kaz");
  std::u16string back;
  ASSERT_TRUE(AnsiToUtf16(gbk, &back));
  EXPECT_EQ(back, text);
  // A character outside the code page cannot be converted: failure, not a lossy result.
  EXPECT_FALSE(Utf16ToAnsi(u"\U0001F600", &gbk));
  // `gbk` still held the earlier result, so this shows that a failed conversion clears its output.
  EXPECT_TRUE(gbk.empty());
  // A truncated double-byte character is refused as well.
  EXPECT_FALSE(AnsiToUtf16("\xD7", &back));
}

// Even plain ASCII must fail under an unknown charset name; there is no silent fallback to UTF-8.
TEST(CodePage, UnknownCharsetFails) {
  ScopedEnv cp("KAZ_ANSI_CODEPAGE", "NO-SUCH-CHARSET-KAZ");
  std::string a;
  std::u16string w;
  EXPECT_FALSE(Utf16ToAnsi(u"abc", &a));
  EXPECT_FALSE(AnsiToUtf16("abc", &w));
}
#endif

TEST(CodePage, Utf8EdgeCases) {
  // The lengths count code units, not characters. The five UTF-16 units are three single ones and
  // a surrogate pair; in UTF-8 the same four characters take 1 + 2 + 3 + 4 = 10 bytes.
  EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\u4E2D\U00010348", 5), "a\xC3\xA9\xE4\xB8\xAD\xF0\x90\x8D\x88");
  EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x90\x8D\x88", 10), u"a\u00E9\u4E2D\U00010348");
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80", 3), u"\uFFFD") << "encoded surrogates are invalid";
  EXPECT_EQ(Utf8ToUtf16("\xF4\x90\x80\x80", 4), u"\uFFFD") << "beyond U+10FFFF";
  // A stray continuation byte costs one replacement character and decoding resumes at the next
  // byte, so the 'z' survives.
  EXPECT_EQ(Utf8ToUtf16("\x80z", 2), u"\uFFFDz");
  EXPECT_EQ(Utf8ToUtf16("\xE4\xB8", 2), u"\uFFFD") << "truncated at the end";
  char16_t lowOnly[] = {0xDC00, u'a'};
  EXPECT_EQ(Utf16ToUtf8(lowOnly, 2), "\xEF\xBF\xBD" "a");
}

TEST(DebugOutput, HookCapturesLines) {
  std::vector<std::u16string> lines;
  SetDebugOutputHook([&](const std::u16string& l) { lines.push_back(l); });
  WriteDebugOutput(u"[KAZ][ERROR]一\n");
  // The hook holds a reference to the local `lines`, so it has to be removed before the test
  // returns; a later write would otherwise push into a destroyed vector.
  SetDebugOutputHook(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], u"[KAZ][ERROR]一\n");
}

TEST(DebugOutput, EnvironmentChoosesFileOrNothing) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string file = dir.native() + "/debug.log";
  {
    ScopedEnv env("KAZ_DEBUG_OUTPUT", file.c_str());
    WriteDebugOutput(u"first 中\n");
    WriteDebugOutput(u"second\n");
  }
  // The second line follows the first, so a write appends and does not truncate. The text arrives
  // as UTF-8 with its newline unchanged.
  EXPECT_EQ(Slurp(file), "first \xE4\xB8\xAD\nsecond\n");
  {
    ScopedEnv env("KAZ_DEBUG_OUTPUT", "off");
    WriteDebugOutput(u"dropped\n");
  }
  // Unchanged contents show that "off" dropped the line and did not fall back to the file used
  // before.
  EXPECT_EQ(Slurp(file), "first \xE4\xB8\xAD\nsecond\n");
  {
    // A file that cannot be opened loses the line without harm.
    std::string bad = dir.native() + "/missing/dir/x.log";
    ScopedEnv env("KAZ_DEBUG_OUTPUT", bad.c_str());
    WriteDebugOutput(u"lost\n");
  }
}

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  std::u16string Write(const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path is handed to a reader.
    std::ofstream(dir_.native() + "/kaz_config.ini", std::ios::binary) << bytes;
    return dir_ / u"kaz_config.ini";
  }
  test::TempDir dir_;
};

TEST_F(IniTest, IntegerKeys) {
  std::u16string p = Write(
      "; comment\r\n[Other]\r\nPROJ_ID=5\r\n[ qos ]\r\n  proj_id = 1234 \r\nNEG=-17\r\nJUNK=12ab\r\n"
      "TEXT=abc\r\nEMPTY=\r\n[QOS]\r\nPROJ_ID=999\r\n");
  // `def` differs from `expected` wherever the two could be confused: TEXT has no digits and gives
  // 0, not its default 3, whereas EMPTY has no value at all and does give 3. JUNK=12ab stops at
  // the first non-digit and gives 12.
  struct Case { const char16_t* section; const char16_t* key; int32_t def; int32_t expected; };
  const Case cases[] = {
      {u"QOS", u"PROJ_ID", 0, 1234},   // first matching section and key, case folded
      {u"Other", u"PROJ_ID", 0, 5},
      {u"QOS", u"NEG", 0, -17},
      {u"QOS", u"JUNK", 0, 12},
      {u"QOS", u"TEXT", 3, 0},
      {u"QOS", u"EMPTY", 3, 3},
      {u"QOS", u"MISSING", 42, 42},
      {u"NOPE", u"PROJ_ID", -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadIniInt(p, c.section, c.key, c.def), c.expected)
        << Utf16ToUtf8(c.key, std::char_traits<char16_t>::length(c.key));
  }
  EXPECT_EQ(ReadIniInt(dir_ / u"none.ini", u"QOS", u"PROJ_ID", 77), 77);
}

TEST_F(IniTest, StringKeys) {
  // The file starts with a UTF-8 byte-order mark, which must be skipped or the first section
  // header would not be recognised. Blanks around the value and the enclosing quotes are dropped,
  // but the blank inside the quotes stays.
  std::u16string p = Write("\xEF\xBB\xBF[Pack]\nKey = \"secret key\" \nPlain= 中文 \nEmpty=\n");
  std::u16string v;
  EXPECT_TRUE(ReadIniString(p, u"pack", u"KEY", u"d", &v));
  EXPECT_EQ(v, u"secret key");
  EXPECT_TRUE(ReadIniString(p, u"Pack", u"Plain", u"d", &v));
  EXPECT_EQ(v, u"中文");
  // A key with an empty value is found and yields "", not the default. The default is stored, with
  // a false result, when the key or the file is missing.
  EXPECT_TRUE(ReadIniString(p, u"Pack", u"Empty", u"d", &v));
  EXPECT_EQ(v, u"");
  EXPECT_FALSE(ReadIniString(p, u"Pack", u"Missing", u"dflt", &v));
  EXPECT_EQ(v, u"dflt");
  EXPECT_FALSE(ReadIniString(dir_ / u"none.ini", u"Pack", u"Key", u"x", &v));
  EXPECT_EQ(v, u"x");
}

TEST(Uuid, DistinctVersion4InGuidByteOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    uint8_t u[16];
    ASSERT_TRUE(CreateUuid(u));
    // Data3 is stored little-endian, so its version nibble is the high half of byte 7.
    EXPECT_TRUE((u[7] >> 4) == 4 || (u[7] >> 4) == 1) << int(u[7]);
    EXPECT_EQ(u[8] & 0xC0, 0x80) << "RFC 4122 variant in Data4[0]";
    // The explicit length of 16 keeps zero bytes inside the key; a C-string constructor would stop
    // at the first one and could make distinct UUIDs look equal.
    seen.insert(std::string(reinterpret_cast<char*>(u), 16));
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, StaysInRangeAndVaries) {
  SeedRandomFromTime();
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint32_t r = NextRandom();
    EXPECT_LE(r, 32767u);
    seen.insert(r);
  }
  // Repeats are expected: 1000 even draws from 32768 values collide about 1000 * 1000 / (2 *
  // 32768) = 15 times, leaving some 985 distinct ones. The bound of 900 leaves ample room for
  // chance.
  EXPECT_GT(seen.size(), 900u);
}

}  // namespace
}  // namespace kaz::platform
