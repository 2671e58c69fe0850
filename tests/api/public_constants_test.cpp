// The named values of the public headers agree with what the library does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/root_test_util.h"
#include "support/host_text.h"
#include "filters/rw_filter.h"
#include "foundation/error.h"
#include "fs/ifile_sys.h"
#include "io/kaz_io.h"
#include "kaz.h"

namespace kaz {
namespace {

// The enumerations differ in type; their values must not.
constexpr bool Same(int a, int b) { return a == b; }
// None and PackDefault are left out here; the root test below covers them by creating a file with
// each.
static_assert(Same(KazCreateFilter::Zlib, kFilterZlib) && Same(KazCreateFilter::Lzma, kFilterLzma) &&
              Same(KazCreateFilter::Aes, kFilterAes));
static_assert(Same(KazFilter::None, kFilterNone) && Same(KazFilter::Zlib, kFilterZlib) &&
              Same(KazFilter::Lzma, kFilterLzma) && Same(KazFilter::Aes, kFilterAes));
static_assert(Same(KazSeek::Begin, kFromStart) && Same(KazSeek::Current, kFromCurrent) &&
              Same(KazSeek::End, kFromEnd));
static_assert(Same(KazAttribute::ReadOnly, kAttrReadOnly) && Same(KazAttribute::Hidden, kAttrHidden) &&
              Same(KazAttribute::Directory, kAttrDirectory) &&
              Same(KazAttribute::Archive, kAttrArchive) && Same(KazAttribute::Normal, kAttrNormal));
static_assert(KazLimit::DefaultCacheLimit == KAZHelper::kDefaultCacheLimit);

// Walks a range of codes and compares the text the public lookup gives with the library's own,
// then probes both ends of int32_t.
TEST(PublicConstantsTest, ErrorNamesMatchTheLibrarysTable) {
  // Starting at -3 makes the two lookups agree on negative codes too, not just on those from zero
  // up.
  for (int32_t code = -3; code <= 80; ++code) {
    const std::string internal = ErrorCodeName(code);
    // Codes 8 and 58 are the exception: the public name must be "Unused" whatever ErrorCodeName
    // returns for them.
    const bool unused = code == 8 || code == 58;
    const std::string expected = unused ? "Unused" : internal;
    EXPECT_EQ(KazErrorName(code), expected) << code;
  }
  // The extremes must yield a name too, so a lookup that uses the code as an index has to check
  // both bounds first.
  EXPECT_STREQ(KazErrorName(INT32_MIN), "Unknown");
  EXPECT_STREQ(KazErrorName(INT32_MAX), "Unknown");
}

TEST(PublicConstantsTest, ErrorCodeValuesMatchTheLibrarys) {
  // Both columns are int32_t, so constants of different enumeration types can be compared
  // directly. A code added to the headers is checked here only once it gets a row.
  const struct {
    int32_t publicValue;
    int32_t libraryValue;
  } cases[] = {
      {KazError::Success, Success},
      {KazError::InvalidArgument, InvalidArgument},
      {KazError::WrongKey, WrongKey},
      {KazError::SeekFailed, SeekFailed},
      {KazError::TruncateFailed, TruncateFailed},
      {KazError::NoSuchFilter, NoSuchFilter},
      {KazError::AlreadyExists, AlreadyExists},
      {KazError::PackRepaired, PackRepaired},
      {KazError::AlreadyAllocated, AlreadyAllocated},
      {KazError::NotFound, NotFound},
      {KazError::ZipEntryCompressed, ZipEntryCompressed},
      {KazError::SeedFailed, SeedFailed},
      {KazError::ScrambleDecodeFailed, ScrambleDecodeFailed},
      {KazError::IsDirectory, IsDirectory},
      {KazError::MountConflict, MountConflict},
      {KazError::ReadOnlyRoot, ReadOnlyRoot},
      {KazError::TargetIsFile, TargetIsFile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.publicValue, c.libraryValue) << KazErrorName(c.publicValue);
    EXPECT_STREQ(KazErrorName(c.publicValue), ErrorCodeName(c.libraryValue));
  }
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the tests that need a root get a
// suite name of their own.
class PublicConstantsRootTest : public test::RootFixture {};

// A file created with each KazCreateFilter value reports the KazFilter value it is stored with,
// and the attribute bits the header names.
TEST_F(PublicConstantsRootTest, CreateFilterArgumentsAndStoredFilters) {
  // Lzma as the pack's default differs from the filters the other rows expect, so the PackDefault
  // row passes only if the pack's setting is really used.
  const uint32_t id = CreatePack(u"p.kaz", u"\\p", std::string(), KazFilter::Lzma);
  ASSERT_NE(id, 0u);
  const std::vector<uint8_t> data = test::Content(6000, 5);
  const struct {
    const char16_t* path;
    int32_t argument;
    uint8_t stored;
    uint32_t attributes;
  } cases[] = {
      {u"none", KazCreateFilter::None, KazFilter::None, KazAttribute::Normal},
      {u"default", KazCreateFilter::PackDefault, KazFilter::Lzma,
       KazAttribute::Filtered},
      {u"zlib", KazCreateFilter::Zlib, KazFilter::Zlib, KazAttribute::Filtered},
      {u"aes", KazCreateFilter::Aes, KazFilter::Aes, KazAttribute::Filtered},
  };
  // AddFile takes the path inside the pack, such as "zlib", while GetFileInfo takes the mounted
  // one, "\p\zlib".
  for (const auto& c : cases) {
    ASSERT_TRUE(AddFile(id, c.path, data, c.argument)) << c.argument;
    FileInfo info;
    ASSERT_TRUE(root_.GetFileInfo(support::ToHost(u"\\p\\" + std::u16string(c.path)), &info));
    EXPECT_EQ(info.filterType, c.stored) << c.argument;
    // The whole attribute value is compared, so an extra bit fails as well as a missing one.
    EXPECT_EQ(info.attributes, c.attributes) << c.argument;
  }
  ASSERT_TRUE(root_.CreateFile(id, KAZ_TEXT("dir"), true, KazCreateFilter::None, 0));
  FileInfo info;
  ASSERT_TRUE(root_.GetFileInfo(KAZ_TEXT("\\p\\dir"), &info));
  // Masked, unlike the file checks above: other bits may be set on a directory without failing
  // this.
  EXPECT_EQ(info.attributes & KazAttribute::Directory, KazAttribute::Directory);
}

}  // namespace
}  // namespace kaz
