// Sliced files encoded on several threads are stored byte for byte as on one thread.
#include <string>

#include "support/os.h"
#include "vfile_sys_fixture.h"

namespace kaz::vfstest {
namespace {

// Each call of the helper writes one file into a fresh pack and returns its stored form, so
// results for different thread counts can be compared directly.
class ParallelEncodeTest : public VFileSysTest {
 protected:
  // The stored bytes of a file written into a new pack with `threads` encoding threads.
  std::vector<uint8_t> StoredWith(const char* threads, uint8_t filter, uint32_t slice,
                                  const std::vector<uint8_t>& content) {
    support::ScopedEnvironment set("KAZ_ENCODE_THREADS", threads);
    // The pack of the previous call is still mounted here; TearDown unmounts the last one.
    UnmountAll();
    // Names run pa.kaz, pb.kaz and so on. CreatePack builds at pack_, so this must be set first.
    pack_ = dir_ / (u"p" + std::u16string(1, static_cast<char16_t>(u'a' + packs_++)) + u".kaz");
    VFileSys& fs = CreatePack();
    AddFile(fs, u"\\f", filter, slice, content);
    Buffer stored;
    uint32_t contentSize = 0;
    EXPECT_TRUE(fs.ReadStoredData(u"\\f", &stored, &contentSize)) << GetLastErrorCode();
    EXPECT_EQ(contentSize, content.size());
    // Equal stored bytes alone would not show that they decode to the content.
    EXPECT_EQ(ReadAll(fs, u"\\f"), content);
    return std::vector<uint8_t>(stored.Data(), stored.Data() + stored.Size());
  }

  int packs_ = 0;
};

TEST_F(ParallelEncodeTest, StoredBytesDoNotDependOnTheThreadCount) {
  // The cases give 38, 2 and 10 slices, the last ones holding 100, 65536 and 1 bytes.
  struct Case {
    const char* name;
    uint8_t filter;
    uint32_t slice;
    uint32_t size;
  } cases[] = {
      {"zlib, many slices and a short last one", kFilterZlib, 4096, 4096 * 37 + 100},
      {"zlib, exactly two slices", kFilterZlib, 65536, 131072},
      {"lzma, slices of 64 KiB", kFilterLzma, 65536, 65536 * 9 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> content = Content(c.size, c.size);
    const std::vector<uint8_t> serial = StoredWith("1", c.filter, c.slice, content);
    // Empty results would compare equal and prove nothing.
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(StoredWith("8", c.filter, c.slice, content), serial);
    // Three threads divide none of the slice counts evenly.
    EXPECT_EQ(StoredWith("3", c.filter, c.slice, content), serial);
  }
}

}  // namespace
}  // namespace kaz::vfstest
