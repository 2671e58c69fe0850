// Packs stored inside ZIP archives, mounted read-only through the root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "api/root_test_util.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using test::Content;

class RootZipTest : public test::RootFixture {
 protected:
  void SetUp() override {
    // The base must run first, since it readies the root and its work directory that CreatePack
    // depends on.
    RootFixture::SetUp();
    const uint32_t id = CreatePack(u"inner.kaz", u"\\build");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(AddFile(id, u"a\\plain.bin", Content(10000, 1)));
    ASSERT_TRUE(AddFile(id, u"a\\zlib_sliced.bin", Content(50000, 2), 1, 8192));
    ASSERT_TRUE(AddFile(id, u"b.bin", Content(300, 3), 3, 0));
    // Unmounting comes before the script runs, so that the archives receive the finished pack.
    ASSERT_TRUE(root_.Unmount(id));
    // An independent tool stores the pack (and a deflated copy) in archives, one of them with
    // bytes in front of it.
    const std::string script = dir_.native() + "/make.py";
    // The stream is a temporary that closes the script at the end of this statement, before Python
    // opens it. The prefix is 5 bytes repeated 1000 times, so the data in prefixed.zip lies 5000
    // bytes beyond the offsets its directory records.
    std::ofstream(script) << "import sys, zipfile\n"
                             "d = sys.argv[1]\n"
                             "with zipfile.ZipFile(d + '/plain.zip', 'w', zipfile.ZIP_STORED) as z:\n"
                             "    z.writestr('readme.txt', 'x' * 1000)\n"
                             "    z.write(d + '/inner.kaz', 'Data/Inner.KAZ')\n"
                             "with zipfile.ZipFile(d + '/deflated.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    z.write(d + '/inner.kaz', 'data/inner.kaz')\n"
                             "raw = open(d + '/plain.zip', 'rb').read()\n"
                             "open(d + '/prefixed.zip', 'wb').write(b'\\x7fSTUB' * 1000 + raw)\n";
    const std::string cmd = "python3 '" + script + "' '" + dir_.native() + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
  }
};

TEST_F(RootZipTest, ReadOnlyMountReadsEnumeratesAndCaches) {
  for (const char16_t* archive : {u"plain.zip", u"prefixed.zip"}) {
    // The part after the colon names the entry. It was stored as Data/Inner.KAZ, so the lookup
    // must ignore case and treat both slashes alike.
    const std::u16string source = dir_ / (std::u16string(archive) + u":data\\inner.kaz");
    const uint32_t id = root_.Mount(source.c_str(), u"\\z", nullptr, 0, true);
    ASSERT_NE(id, 0u) << root_.GetLastError();
    EXPECT_EQ(ReadAll(u"\\z\\a\\plain.bin"), Content(10000, 1));
    EXPECT_EQ(ReadAll(u"\\z\\a\\zlib_sliced.bin"), Content(50000, 2));
    EXPECT_EQ(ReadAll(u"\\z\\b.bin"), Content(300, 3));
    EXPECT_EQ(Children(u"\\z\\a"), (std::vector<std::u16string>{u"plain.bin", u"zlib_sliced.bin"}));
    // The hit count is taken after a first full read, so the second read of the same file has to
    // raise it by finding pages in the cache.
    const uint32_t hits = root_.CacheForTesting().HitPages();
    EXPECT_EQ(ReadAll(u"\\z\\a\\plain.bin"), Content(10000, 1));
    EXPECT_GT(root_.CacheForTesting().HitPages(), hits);
    ASSERT_TRUE(root_.Unmount(id));
  }
}

// Each refusal has its own error code: a writable mount, a deflated entry, a missing entry and a
// missing archive. The plain archive is fine for reading, so the first failure is due to the mode
// alone.
TEST_F(RootZipTest, WritableMountAndCompressedEntryAreRefused) {
  const std::u16string plain = dir_ / u"plain.zip:data\\inner.kaz";
  EXPECT_EQ(root_.Mount(plain.c_str(), u"\\z", nullptr, 0, false), 0u);
  EXPECT_EQ(root_.GetLastError(), ZipWriteMode);
  const std::u16string deflated = dir_ / u"deflated.zip:data\\inner.kaz";
  EXPECT_EQ(root_.Mount(deflated.c_str(), u"\\z", nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), ZipEntryCompressed);
  const std::u16string missing = dir_ / u"plain.zip:data\\other.kaz";
  EXPECT_EQ(root_.Mount(missing.c_str(), u"\\z", nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), ZipEntryNotFound);
  const std::u16string noArchive = dir_ / u"none.zip:inner.kaz";
  EXPECT_EQ(root_.Mount(noArchive.c_str(), u"\\z", nullptr, 0, true), 0u);
  EXPECT_EQ(root_.GetLastError(), NotFound);
}

}  // namespace
}  // namespace kaz
