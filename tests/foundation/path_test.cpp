/*
 * Runs the path functions over tables of inputs and expected results, without touching the file
 * system. In the main table each row names an operation, Apply calls the matching function, and
 * the result is compared as text, so functions returning bool and functions returning a path share
 * one loop. A second table ties the quick check for an absolute path to what MakeAbsolutePath
 * returns. The last test covers conversion between UTF-8 and UTF-16, including broken input.
 */
#include "foundation/path.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/error.h"
#include "platform/codepage.h"

namespace kaz {
namespace {

// One value for each function under test. A new one also needs a case in Apply.
enum class Op {
  Trim, Backslashes, Normalize, NormalizeNative, IsRelative, MakeAbsolute, MakeAbsoluteNative,
  Join, Parent, FileName,
  EqualsNoCase, SameOrSub, Sub, RelativeToMount, ArchiveMember,
};

// The roles of a and b follow the function's parameters: for MakeAbsolute a is the path and b the
// base, for SameOrSub b is the parent, but for RelativeToMount a is the mount point and b the
// path. Operations with one argument ignore b.
struct PathCase {
  Op op;
  std::u16string a;
  std::u16string b;
  std::u16string expected;  // bool results are written u"true" / u"false"
};

std::u16string B(bool v) { return v ? u"true" : u"false"; }

std::u16string Apply(const PathCase& c) {
  switch (c.op) {
    // Strips blanks at both ends, then at most one trailing separator: "a//" gives "a/". A lone
    // separator stays, as it is the root.
    case Op::Trim: return TrimPath(c.a);
    // A path of 512 units gives the empty string, the sign of a refusal.
    case Op::Backslashes: return ToBackslashes(c.a);
    // Trims, joins runs of separators and resolves dots. In D:\game\.\data\..\x the dot goes and
    // ".." cancels data, giving D:\game\x. A drive can be cancelled too, so x:\..\y gives y; a
    // ".." with nothing left to cancel empties the whole result, as in a\..\..\x.
    case Op::Normalize: return NormalizePath(c.a);
    // Differs from NormalizePath at the start of the path: on Windows two or more leading
    // separators become two, keeping a share; elsewhere they become one.
    case Op::NormalizeNative: return NormalizeNativePath(c.a);
    // A leading separator or a colon as the second unit makes a path absolute, so "C:a" is not
    // relative while ":" and the empty path are.
    case Op::IsRelative: return B(IsRelativePath(c.a));
    case Op::MakeAbsolute: return MakeAbsolutePath(c.a, c.b);
    case Op::MakeAbsoluteNative: return MakeAbsoluteNativePath(c.a, c.b);
    // Leaves one backslash at the seam, whichever side brought it. A forward slash does not count
    // as one, so "a/" and "b" give "a/\b". An empty side gives the other unchanged.
    case Op::Join: return JoinPath(c.a, c.b);
    case Op::Parent: return ParentPath(c.a);
    // Needs a separator before the name: a bare "a" gives the empty string, not "a".
    case Op::FileName: return FileNamePart(c.a);
    case Op::EqualsNoCase: return B(PathEqualsNoCase(c.a, c.b));
    // The match must end at a separator or at the end of the path: D:\game\database begins with
    // D:\game\data but does not lie under it.
    case Op::SameOrSub: return B(IsSameOrSubPath(c.a, c.b));
    case Op::Sub: return B(IsSubPath(c.a, c.b));
    // The result begins with a separator, and the mount point itself gives "\". A path outside the
    // mount point gives the empty string.
    case Op::RelativeToMount: return RelativeToMountPoint(c.a, c.b);
    // Looks for a colon beyond the drive's place at index 1: "ab:c" has one at index 2, D:\x.kaz
    // has none.
    case Op::ArchiveMember: return B(HasArchiveMember(c.a));
  }
  // Reached only by a value without a case above; no row expects "?", so such a row fails.
  return u"?";
}

// The longest path accepted and the shortest refused, 511 and 512 units. Blanks around the first
// do not count, as they are trimmed before the length is judged.
const std::u16string kLong511 = u"\\" + std::u16string(510, u'a');
const std::u16string kLong512 = u"\\" + std::u16string(511, u'a');
// A native path that begins with two separators names a network share on Windows only.
#ifdef _WIN32
const std::u16string kShare = u"\\\\srv\\share";
#else
const std::u16string kShare = u"\\srv\\share";
#endif

TEST(Path, OperationsTable) {
  const PathCase cases[] = {
      {Op::Trim, u" \t a\\b\\ \t", u"", u"a\\b"},
      {Op::Trim, u"a//", u"", u"a/"},
      {Op::Trim, u"\\", u"", u"\\"},
      {Op::Trim, u" / ", u"", u"/"},
      {Op::Trim, u"   ", u"", u""},
      {Op::Backslashes, u"/a/b\\c", u"", u"\\a\\b\\c"},
      {Op::Backslashes, kLong512, u"", u""},

      {Op::Normalize, u"  a\\b\\  ", u"", u"a\\b"},
      {Op::Normalize, u"/a//b", u"", u"\\a\\b"},
      {Op::Normalize, u"/a//readme.txt", u"", u"\\a\\readme.txt"},
      {Op::Normalize, u"/a/levels//1.map", u"", u"\\a\\levels\\1.map"},
      {Op::Normalize, u"//a/readme.txt", u"", u"\\a\\readme.txt"},
      {Op::Normalize, u"a\\/\\b\\\\", u"", u"a\\b"},
      {Op::Normalize, u"C:\\\\\\x", u"", u"C:\\x"},
      {Op::Normalize, u"\\\\", u"", u"\\"},
      {Op::Normalize, u"///", u"", u"\\"},
      {Op::Normalize, u"a//.//b", u"", u"a\\b"},
      {Op::Normalize, u"\\a\\\\..\\\\b", u"", u"\\b"},
      {Op::Normalize, u"\\\\srv\\share\\x", u"", u"\\srv\\share\\x"},  // no shares in the namespace
      {Op::NormalizeNative, u"\\\\srv\\share\\\\x\\", u"", kShare + u"\\x"},
      {Op::NormalizeNative, u"//srv/share/./x", u"", kShare + u"\\x"},
      {Op::NormalizeNative, u"\\\\\\srv\\share", u"", kShare},
      {Op::NormalizeNative, u"D:\\\\game//data", u"", u"D:\\game\\data"},
      {Op::NormalizeNative, u"a\\\\b", u"", u"a\\b"},
      {Op::NormalizeNative, u"\\a\\..\\b", u"", u"\\b"},
      {Op::Normalize, u"a/./b/", u"", u"a\\b"},
      {Op::Normalize, u"\\a\\..\\b", u"", u"\\b"},
      {Op::Normalize, u"..\\x", u"", u""},
      {Op::Normalize, u"a\\..\\..\\x", u"", u""},
      {Op::Normalize, u"C:\\..", u"", u""},
      {Op::Normalize, u"x:\\..\\y", u"", u"y"},
      {Op::Normalize, u"\\", u"", u"\\"},
      {Op::Normalize, u"C:\\", u"", u"C:"},
      {Op::Normalize, u"", u"", u""},
      {Op::Normalize, u"D:\\game\\.\\data\\..\\x", u"", u"D:\\game\\x"},
      {Op::Normalize, u"\\a\\.\\.\\b", u"", u"\\a\\b"},
      {Op::Normalize, u"\\a\\b\\..\\..", u"", u"\\"},
      {Op::Normalize, u"\\...\\a", u"", u"\\...\\a"},
      {Op::Normalize, kLong511, u"", kLong511},
      {Op::Normalize, kLong512, u"", u""},
      {Op::Normalize, u"  " + kLong511 + u"  ", u"", kLong511},

      {Op::IsRelative, u"", u"", u"true"},
      {Op::IsRelative, u"a\\b", u"", u"true"},
      {Op::IsRelative, u"\\a", u"", u"false"},
      {Op::IsRelative, u"/a", u"", u"false"},
      {Op::IsRelative, u"C:", u"", u"false"},
      {Op::IsRelative, u"C:a", u"", u"false"},
      {Op::IsRelative, u":", u"", u"true"},

      {Op::MakeAbsolute, u"", u"D:\\game", u"D:\\game"},
      {Op::MakeAbsolute, u"x\\y", u"D:\\game", u"D:\\game\\x\\y"},
      {Op::MakeAbsolute, u"\\x", u"D:\\game", u"\\x"},
      {Op::MakeAbsolute, u" x/../y/ ", u"D:\\game\\", u"D:\\game\\y"},
      {Op::MakeAbsolute, u"E:\\a", u"D:\\game", u"E:\\a"},
      {Op::MakeAbsolute, u"..\\..", u"\\", u""},
      {Op::MakeAbsolute, std::u16string(600, u'x'), u"D:\\game", u""},
      {Op::MakeAbsolute, u"x//y", u"D:\\game", u"D:\\game\\x\\y"},
      {Op::MakeAbsolute, u"data", kShare, u"\\srv\\share\\data"},
      {Op::MakeAbsoluteNative, u"data\\\\p.kaz", kShare, kShare + u"\\data\\p.kaz"},
      {Op::MakeAbsoluteNative, u"//srv/share/p.kaz", u"D:\\game", kShare + u"\\p.kaz"},
      {Op::MakeAbsoluteNative, u"", u"D:\\game", u"D:\\game"},

      {Op::Join, u"a", u"", u"a"},
      {Op::Join, u"", u"b", u"b"},
      {Op::Join, u"a\\", u"\\b", u"a\\b"},
      {Op::Join, u"a\\", u"b", u"a\\b"},
      {Op::Join, u"a", u"\\b", u"a\\b"},
      {Op::Join, u"a", u"b", u"a\\b"},
      {Op::Join, u"a/", u"b", u"a/\\b"},

      {Op::Parent, u"\\a\\b", u"", u"\\a"},
      {Op::Parent, u"\\a", u"", u"\\"},
      {Op::Parent, u"a", u"", u""},
      {Op::Parent, u"C:\\a", u"", u"C:"},
      {Op::Parent, u"C:\\", u"", u""},
      {Op::Parent, u"\\a\\b\\", u"", u"\\a"},
      {Op::Parent, u"\\", u"", u""},
      {Op::Parent, u"a/b", u"", u"a"},
      {Op::Parent, u"", u"", u""},

      {Op::FileName, u"\\a\\b.txt", u"", u"b.txt"},
      {Op::FileName, u"\\a\\b\\", u"", u"b"},
      {Op::FileName, u"a", u"", u""},
      {Op::FileName, u"\\", u"", u""},
      {Op::FileName, u"C:/x", u"", u"x"},
      {Op::FileName, u"", u"", u""},

      {Op::EqualsNoCase, u"D:\\Game", u"d:\\gAME", u"true"},
      {Op::EqualsNoCase, u"\u00C4", u"\u00E4", u"false"},  // only A-Z fold
      {Op::EqualsNoCase, u"a", u"ab", u"false"},

      {Op::SameOrSub, u"D:\\game\\data\\a.txt", u"D:\\GAME\\data", u"true"},
      {Op::SameOrSub, u"D:\\game\\database", u"D:\\game\\data", u"false"},
      {Op::SameOrSub, u"D:\\game", u"d:\\GAME", u"true"},
      {Op::SameOrSub, u"\\data\\a", u"\\", u"true"},
      {Op::SameOrSub, u"D:\\game", u"D:\\game\\data", u"false"},
      {Op::Sub, u"D:\\game", u"D:\\game", u"false"},
      {Op::Sub, u"D:\\game\\x", u"D:\\game", u"true"},
      {Op::Sub, u"D:\\gamex", u"D:\\game", u"false"},

      {Op::RelativeToMount, u"\\", u"\\data\\a", u"\\data\\a"},
      {Op::RelativeToMount, u"D:\\game", u"D:\\game", u"\\"},
      {Op::RelativeToMount, u"D:\\game", u"D:\\GAME\\x\\y", u"\\x\\y"},
      {Op::RelativeToMount, u"D:\\game\\", u"D:\\game\\x", u"\\x"},
      {Op::RelativeToMount, u"D:\\game\\data", u"D:\\x", u""},  // not a sub-path: no crash

      {Op::ArchiveMember, u"D:\\x.zip:pack.kaz", u"", u"true"},
      {Op::ArchiveMember, u"D:\\x.kaz", u"", u"false"},
      {Op::ArchiveMember, u"ab:c", u"", u"true"},
      {Op::ArchiveMember, u"", u"", u"false"},
  };
  for (const PathCase& c : cases) {
    // Refused paths are in the table as well, so the empty string is their only signal; a caller
    // cannot learn of them from the error code.
    int32_t code = GetLastErrorCode();
    EXPECT_EQ(Apply(c), c.expected) << "op " << static_cast<int>(c.op) << " a=" << platform::Utf16ToUtf8(c.a.data(), c.a.size())
                                  << " b=" << platform::Utf16ToUtf8(c.b.data(), c.b.size());
    EXPECT_EQ(GetLastErrorCode(), code);  // path functions never set a code
  }
}

// A path the form check accepts is one that making it absolute gives back unchanged; one it
// refuses is left to the full normalisation.
TEST(Path, AbsoluteFormIsWhatMakingAbsoluteGives) {
  // Names may begin with dots or hold a blank inside, but a component that is just "." or ".." and
  // a blank at the end are refused, since normalising would change them. A drive path is refused
  // even though it is absolute.
  const struct {
    const char16_t* path;
    bool inForm;
  } cases[] = {
      {u"\\", true},           {u"\\data\\a.txt", true}, {u"\\a b\\c", true},  {u"\\.x\\..y", true},
      {u"", false},             {u"data\\a", false},        {u"\\data\\", false},  {u"\\data/a", false},
      {u"\\\\a", false},        {u"\\a\\\\b", false},       {u"\\a\\.\\b", false}, {u"\\a\\..\\b", false},
      {u"\\a\\..", false},      {u"\\a\\.", false},           {u"\\a ", false},       {u"\\a\t", false},
      {u"C:\\a", false},
  };
  for (const auto& c : cases) {
    const std::u16string path = c.path;
    const std::string shown = platform::Utf16ToUtf8(path.data(), path.size());
    EXPECT_EQ(IsAbsolutePathForm(path.data(), path.size()), c.inForm) << shown;
    // Only accepted paths are compared: the base must play no part in their result.
    if (c.inForm) {
      EXPECT_EQ(MakeAbsolutePath(path, u"\\work"), path) << shown;
    }
  }
  // The separator brings this to one unit more than kMaxPathUnits.
  const std::u16string tooLong = u"\\" + std::u16string(kMaxPathUnits, u'a');
  EXPECT_FALSE(IsAbsolutePathForm(tooLong.data(), tooLong.size()));
}

TEST(PathConversion, Utf8RoundTripAndZeroCut) {
  const std::u16string text = u"data\\图像\\a\U0001F600.png";
  std::string utf8 = WideToUtf8(text);
  // U+56FE takes three bytes, E5 9B BE; the emoji is two units in UTF-16 and four bytes here.
  EXPECT_EQ(utf8, "data\\\xE5\x9B\xBE\xE5\x83\x8F\\a\xF0\x9F\x98\x80.png");
  EXPECT_EQ(Utf8ToWide(utf8), text);
  // The explicit length carries the zero and the text after it into the function, which must cut
  // there itself.
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), u"ab");
  EXPECT_EQ(WideToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8ToWide(""), u"");
  // Broken input becomes replacement characters rather than being lost or read past.
  EXPECT_EQ(Utf8ToWide("a\xE5\x9B"), u"a\uFFFD");
  // Taken at face value these bytes would spell 0x2F, a slash, so decoding them would bring a
  // separator into the path. Each byte is replaced by itself, while the cut-off sequence above
  // gives one replacement for both its bytes.
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong form
  // A high surrogate without its partner becomes U+FFFD, EF BF BD in UTF-8, and the x after it is
  // kept.
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace kaz
