// Packs stored inside ZIP archives, mounted read-only through the root.
#include <gtest/gtest.h>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "support/host_text.h"
#include "support/zip_writer.h"

namespace kaz {

using support::ToHost;

namespace {

using test::Content;

// Mounts packs that lie uncompressed inside ZIP archives, using a source path of the form
// archive:entry. SetUp runs before each test: it builds a pack through the root, reads its bytes
// back and wraps them in three archives. The tests then mount those archives read-only and compare
// contents, or check the code of each refused mount.
class RootZipTest : public test::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    const uint32_t id = CreatePack(u"inner.kaz", u"\\build");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(AddFile(id, u"a\\plain.bin", Content(10000, 1)));
    ASSERT_TRUE(AddFile(id, u"a\\zlib_sliced.bin", Content(50000, 2), 1, 8192));
    ASSERT_TRUE(AddFile(id, u"b.bin", Content(300, 3), 3, 0));
    ASSERT_TRUE(root_.Unmount(id));
    // The tests' own ZIP writer stores the pack (and a deflated copy) in archives, one of them
    // with bytes in front of it.
    const std::vector<uint8_t> pack = dir_.ReadFile("inner.kaz");
    ASSERT_FALSE(pack.empty());
    // The entry is named Data/Inner.KAZ while the tests ask for data\inner.kaz, so the lookup has
    // to ignore case and accept either separator.
    const std::vector<uint8_t> plain = support::BuildZip(
        {support::ZipEntry{"readme.txt", std::vector<uint8_t>(1000, 'x')}, support::ZipEntry{"Data/Inner.KAZ", pack}});
    ASSERT_TRUE(dir_.WriteFile("plain.zip", plain));
    ASSERT_TRUE(dir_.WriteFile("deflated.zip", support::BuildZip({support::ZipEntry{"data/inner.kaz", pack, true}})));
    std::vector<uint8_t> prefixed;
    // Puts 5000 bytes in front of the archive, so the offsets recorded inside it no longer equal
    // positions in the file.
    for (int i = 0; i < 1000; ++i) prefixed.insert(prefixed.end(), {0x7F, 'S', 'T', 'U', 'B'});
    prefixed.insert(prefixed.end(), plain.begin(), plain.end());
    ASSERT_TRUE(dir_.WriteFile("prefixed.zip", prefixed));
  }
};

TEST_F(RootZipTest, ReadOnlyMountReadsEnumeratesAndCaches) {
  for (const char16_t* archive : {u"plain.zip", u"prefixed.zip"}) {
    const std::u16string source = dir_ / (std::u16string(archive) + u":data\\inner.kaz");
    const uint32_t id = root_.Mount(ToHost(source), KAZ_TEXT("\\z"), nullptr, 0, true);
    ASSERT_NE(id, 0u) << root_.GetLastError();
    EXPECT_EQ(ReadAll(u"\\z\\a\\plain.bin"), Content(10000, 1));
    EXPECT_EQ(ReadAll(u"\\z\\a\\zlib_sliced.bin"), Content(50000, 2));
    EXPECT_EQ(ReadAll(u"\\z\\b.bin"), Content(300, 3));
    EXPECT_EQ(Children(u"\\z\\a"), (std::vector<std::u16string>{u"plain.bin", u"zlib_sliced.bin"}));
    // Taken after the first read of plain.bin. Reading the same file again must raise the hit
    // count, which shows that pages of a pack inside an archive are cached as well.
    const uint32_t hits = root_.CacheForTesting().HitPages();
    EXPECT_EQ(ReadAll(u"\\z\\a\\plain.bin"), Content(10000, 1));
    EXPECT_GT(root_.CacheForTesting().HitPages(), hits);
    // Both archives are mounted at \z in turn, so the first must be released before the next
    // round.
    ASSERT_TRUE(root_.Unmount(id));
  }
}

TEST_F(RootZipTest, WritableMountAndCompressedEntryAreRefused) {
  const std::u16string plain = dir_ / u"plain.zip:data\\inner.kaz";
  EXPECT_EQ(root_.Mount(ToHost(plain), KAZ_TEXT("\\z"), nullptr, 0, false), 0u);
  EXPECT_EQ(root_.GetLastError(), ZipWriteMode);
  const std::u16string deflated = dir_ / u"deflated.zip:data\\inner.kaz";
  EXPECT_EQ(root_.Mount(ToHost(deflated), KAZ_TEXT("\\z"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), ZipEntryCompressed);
  const std::u16string missing = dir_ / u"plain.zip:data\\other.kaz";
  EXPECT_EQ(root_.Mount(ToHost(missing), KAZ_TEXT("\\z"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), ZipEntryNotFound);
  // A missing archive gives the general NotFound, unlike a missing entry in an archive that
  // exists.
  const std::u16string noArchive = dir_ / u"none.zip:inner.kaz";
  EXPECT_EQ(root_.Mount(ToHost(noArchive), KAZ_TEXT("\\z"), nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), NotFound);
}

}  // namespace
}  // namespace kaz
