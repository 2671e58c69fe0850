/*
 * Drives WinFileSys against a real directory on the host. Each fixture test gets a fresh temporary
 * directory with a 10000-byte data.bin, a nested sub and an empty directory, mounted as fs_. Calls
 * go through fs_ with paths relative to that root, and their effects on disk are checked from
 * outside through dir_ or the standard library. Where a test mounts a second file system, it
 * shares the ID and handle allocators, so the numbers handed out are predictable. Failures are
 * judged by the last error code, which is usually cleared before the call.
 */
#include "fs/win_file_sys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "support/host_text.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

using support::TempDir;

void MakeDir(const TempDir& dir, const std::string& relative) {
  std::filesystem::create_directories(dir.native() + "/" + relative);
}

// False when the file could not be opened for appending or the write failed.
bool AppendTo(const TempDir& dir, const std::string& relative, const std::vector<uint8_t>& bytes) {
  std::ofstream out(dir.native() + "/" + relative, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes, so a write that fails at this late point also makes the result false. If the
  // file did not open, write does nothing and the stream stays failed.
  out.close();
  return static_cast<bool>(out);
}

// A linear congruential generator, reduced modulo 2^32 by unsigned overflow: the same n and seed
// give the same bytes on every run. Bits 16 to 23 are used because the low bits of such a
// generator repeat after short cycles. Seed 3 gives x = 3310558080 and so a first byte of 0x53.
std::vector<uint8_t> Bytes(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

std::u16string Name(const FileInfo& info) { return support::FromHost(info.name); }

// Members are destroyed in reverse order, so fs_ goes before the cache, the allocators and the
// directory it works with. Its destructor unloads and returns its numbers to the allocators, so
// fs_ must stay declared after them.
class WinFileSysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    content_ = Bytes(10000, 3);
    dir_.WriteFile("data.bin", content_);
    MakeDir(dir_, "sub/deeper");
    dir_.WriteFile("sub/small.txt", {'h', 'i'});
    MakeDir(dir_, "empty");
    // The fourth argument is true, yet the tests below create, write and delete files through fs_:
    // the native file system does not refuse changes on its account.
    fsId_ = fs_.Load(dir_.path(), nullptr, 0, true, nullptr);
    ASSERT_NE(0u, fsId_);
  }

  void ExpectCode(int32_t code) { EXPECT_EQ(code, GetLastErrorCode()); }

  TempDir dir_;
  IdAllocator fsIds_;
  IdAllocator handles_;
  FileDataCache cache_{1u << 20};
  WinFileSys fs_{&fsIds_, &handles_, &cache_};
  uint32_t fsId_ = 0;
  std::vector<uint8_t> content_;
};

TEST_F(WinFileSysTest, LoadChecksTheRootAndUnloadGivesEverythingBack) {
  EXPECT_EQ(1u, fsId_);
  EXPECT_TRUE(fs_.IsLoaded());
  EXPECT_EQ(kNativeFileSys, fs_.GetType());
  const uint32_t h = fs_.OpenFile(u"\\data.bin");
  EXPECT_NE(0u, h);

  WinFileSys other(&fsIds_, &handles_, &cache_);
  struct Case {
    std::u16string path;
    int32_t code;
  };
  // An existing file is told apart from a path that does not exist; the empty path counts as the
  // latter. A refused Load leaves the caller's count alone, hence the marker 77.
  const Case cases[] = {{dir_.path() + u"\\missing", NotFound},
                        {dir_.path() + u"\\data.bin", NotADirectory},
                        {u"", NotFound}};
  for (const Case& c : cases) {
    SetLastErrorCode(0);
    uint32_t count = 77;
    EXPECT_EQ(0u, other.Load(c.path, nullptr, 0, true, &count));
    ExpectCode(c.code);
    EXPECT_FALSE(other.IsLoaded());
    EXPECT_EQ(77u, count) << "file count is not written";
  }

  EXPECT_TRUE(fs_.Unload());
  EXPECT_FALSE(fs_.IsLoaded());
  EXPECT_TRUE(fs_.RootPath().empty());
  EXPECT_EQ(1u, fsIds_.Next());
  EXPECT_EQ(1u, handles_.Next());
  EXPECT_EQ(1u, fs_.Load(dir_.path(), nullptr, 0, false, nullptr));
}

TEST_F(WinFileSysTest, DestructorUnloadsAndClosesOpenFiles) {
  {
    WinFileSys other(&fsIds_, &handles_, &cache_);
    // fs_ already holds ID 1, so this one gets 2; the two opens of the same file take handles 1
    // and 2.
    EXPECT_EQ(2u, other.Load(dir_.path() + u"\\sub", nullptr, 0, true, nullptr));
    EXPECT_NE(0u, other.OpenFile(u"\\small.txt"));
    EXPECT_NE(0u, other.OpenFile(u"\\small.txt"));
  }
  EXPECT_EQ(2u, fsIds_.Next());
  EXPECT_EQ(1u, handles_.Allocate());
  EXPECT_EQ(2u, handles_.Allocate());
  EXPECT_EQ(3u, handles_.Allocate());
}

TEST_F(WinFileSysTest, ReadsInPiecesAndNothingIsCached) {
  const uint32_t h = fs_.OpenFile(u"\\data.bin");
  ASSERT_NE(0u, h);
  std::vector<uint8_t> got;
  uint8_t buf[3000];
  uint32_t n = 0;
  // 10000 bytes in pieces of 3000 arrive as 3000, 3000, 3000 and 1000; the fifth read succeeds
  // with 0, which is how the end is recognised.
  do {
    ASSERT_TRUE(fs_.ReadFile(h, buf, sizeof(buf), &n));
    got.insert(got.end(), buf, buf + n);
  } while (n != 0);
  EXPECT_EQ(content_, got);
  // fs_ was given this cache but reads without it: no bytes are held and no pages looked up.
  EXPECT_EQ(0u, cache_.UsedBytes());
  EXPECT_EQ(0u, cache_.LookupPages());
  EXPECT_EQ(10000u, fs_.GetFileSize(h));
}

TEST_F(WinFileSysTest, SeekMovesTheReadPosition) {
  const uint32_t h = fs_.OpenFile(u"/data.bin");  // forward slash accepted
  ASSERT_NE(0u, h);
  struct Case {
    int32_t offset;
    uint32_t origin;
    int32_t expect;  // -1: refused, position unchanged
  };
  // The cases run in sequence and depend on each other: 100, then 50 further to 150, then 150 back
  // to 0. Origin 9 counts like the start: from the 9990 reached before, 7 further would be 9997.
  // 20000 lies beyond the end and is still accepted.
  const Case cases[] = {
      {100, kFromStart, 100},  {50, kFromCurrent, 150}, {-150, kFromCurrent, 0},
      {0, kFromEnd, 10000},    {-10, kFromEnd, 9990},   {-10001, kFromEnd, -1},
      {-1, kFromStart, -1},    {7, 9, 7},               {20000, kFromStart, 20000},
      {4095, kFromStart, 4095},
  };
  int32_t position = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " from " << c.origin);
    SetLastErrorCode(0);
    EXPECT_EQ(c.expect, fs_.SeekFile(h, c.offset, c.origin));
    // A refused seek on a valid handle returns -1 without setting an error code, unlike a seek on
    // an unknown handle.
    ExpectCode(0);
    if (c.expect >= 0) position = c.expect;
    uint8_t buf[64];
    uint32_t n = 99;
    ASSERT_TRUE(fs_.ReadFile(h, buf, sizeof(buf), &n));
    // At 9990 there are 10 bytes left, so 10 are expected instead of 64; at 20000 none.
    const uint32_t want =
        position >= 10000 ? 0 : std::min<uint32_t>(64, 10000 - static_cast<uint32_t>(position));
    ASSERT_EQ(want, n);
    EXPECT_EQ(0, std::memcmp(buf, content_.data() + std::min(position, 10000), n));
    // The read advanced the position by n; step back so the next case starts from the seek.
    EXPECT_EQ(position + static_cast<int32_t>(n), fs_.SeekFile(h, 0, kFromCurrent));
    EXPECT_EQ(position, fs_.SeekFile(h, -static_cast<int32_t>(n), kFromCurrent));
  }
}

TEST_F(WinFileSysTest, ReadMeasuresAFileThatGrows) {
  const uint32_t h = fs_.OpenFile(u"\\sub\\small.txt");
  ASSERT_NE(0u, h);
  uint8_t buf[16];
  uint32_t n = 0;
  ASSERT_TRUE(fs_.ReadFile(h, buf, sizeof(buf), &n));
  EXPECT_EQ(2u, n);
  ASSERT_TRUE(fs_.ReadFile(h, buf, sizeof(buf), &n));
  // The handle now stands at the old end. Where the platform allows another opener to append, the
  // new bytes must be found from here without a new open.
  EXPECT_EQ(0u, n);
#if defined(_WIN32)
  // Windows shares an open file for reading only: nobody writes to it behind the reader.
  EXPECT_FALSE(AppendTo(dir_, "sub/small.txt", {'!', '?'}));
  ASSERT_TRUE(fs_.ReadFile(h, buf, sizeof(buf), &n));
  EXPECT_EQ(0u, n);
  ASSERT_TRUE(fs_.CloseFile(h));
  // Grown between two opens, the file is measured anew.
  ASSERT_TRUE(AppendTo(dir_, "sub/small.txt", {'!', '?'}));
  const uint32_t again = fs_.OpenFile(u"\\sub\\small.txt");
  ASSERT_NE(0u, again);
  // Skips the old "hi" so that this branch ends, like the other, with the two new bytes in buf for
  // the common checks below.
  ASSERT_EQ(2, fs_.SeekFile(again, 2, kFromStart));
  ASSERT_TRUE(fs_.ReadFile(again, buf, sizeof(buf), &n));
  EXPECT_TRUE(fs_.CloseFile(again));
#else
  ASSERT_TRUE(AppendTo(dir_, "sub/small.txt", {'!', '?'}));
  ASSERT_TRUE(fs_.ReadFile(h, buf, sizeof(buf), &n));
#endif
  ASSERT_EQ(2u, n);
  EXPECT_EQ('!', buf[0]);
  EXPECT_EQ('?', buf[1]);
}

TEST_F(WinFileSysTest, UnknownHandlesFailWithCode1) {
  const uint32_t h = fs_.OpenFile(u"\\data.bin");
  ASSERT_TRUE(fs_.CloseFile(h));
  for (uint32_t bad : {h, 0u, 999u}) {
    SCOPED_TRACE(bad);
    uint8_t buf[4];
    uint32_t n = 5;
    SetLastErrorCode(0);
    EXPECT_FALSE(fs_.CloseFile(bad));
    ExpectCode(InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_FALSE(fs_.ReadFile(bad, buf, 4, &n));
    EXPECT_EQ(0u, n);
    ExpectCode(InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_EQ(-1, fs_.SeekFile(bad, 0, kFromStart));
    ExpectCode(InvalidArgument);
    SetLastErrorCode(0);
    EXPECT_EQ(kInvalidFileSize, fs_.GetFileSize(bad));
    ExpectCode(InvalidArgument);
  }
}

TEST_F(WinFileSysTest, OpenFailsForDirectoriesAndMissingFiles) {
  for (const char16_t* path : {u"\\sub", u"\\", u"\\nothing.bin"}) {
    SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)).c_str());
    SetLastErrorCode(0);
    EXPECT_EQ(0u, fs_.OpenFile(path));
    ExpectCode(OpenFailed);
  }
  // Failed opens must not use up a handle number.
  EXPECT_EQ(1u, handles_.Next());
}

TEST_F(WinFileSysTest, HandlesComeFromTheSharedAllocator) {
  WinFileSys other(&fsIds_, &handles_, &cache_);
  ASSERT_EQ(2u, other.Load(dir_.path() + u"\\sub", nullptr, 0, true, nullptr));
  const uint32_t a = fs_.OpenFile(u"\\data.bin");
  const uint32_t b = other.OpenFile(u"\\small.txt");
  const uint32_t c = fs_.OpenFile(u"\\sub\\small.txt");
  EXPECT_EQ((std::set<uint32_t>{1, 2, 3}), (std::set<uint32_t>{a, b, c}));
  // a is open, but in fs_: sharing the allocator makes numbers unique across both file systems and
  // does not make a handle usable in the other one.
  EXPECT_FALSE(other.CloseFile(a));  // not open there
  EXPECT_TRUE(other.CloseFile(b));
  // The number that other gave back is the lowest free one, and fs_ may take it over.
  EXPECT_EQ(b, fs_.OpenFile(u"\\data.bin"));
}

TEST_F(WinFileSysTest, SizesAndExistence) {
  EXPECT_EQ(10000u, fs_.GetFileSize(u"\\data.bin"));
  EXPECT_EQ(2u, fs_.GetFileSize(u"\\sub\\small.txt"));
  EXPECT_EQ(kInvalidFileSize, fs_.GetFileSize(u"\\sub"));
  SetLastErrorCode(0);
  EXPECT_EQ(kInvalidFileSize, fs_.GetFileSize(u"\\missing"));
  ExpectCode(OpenFailed);

  // Cleared once for the whole group: asking for a path that does not exist, even one below a
  // file, is an ordinary question and must not set a code.
  SetLastErrorCode(0);
  EXPECT_TRUE(fs_.FileExists(u"\\data.bin"));
  EXPECT_TRUE(fs_.FileExists(u"\\sub\\deeper"));
  EXPECT_TRUE(fs_.FileExists(u"\\"));
  EXPECT_FALSE(fs_.FileExists(u"\\missing"));
  EXPECT_FALSE(fs_.FileExists(u"\\sub\\small.txt\\x"));
  ExpectCode(0);
}

TEST_F(WinFileSysTest, FileInfoOfFilesDirectoriesAndTheRoot) {
  FileInfo info;
  // Filling info with 0xCD exposes a field that GetFileInfo leaves unwritten: the zeros expected
  // below have to be stored by the call.
  std::memset(&info, 0xCD, sizeof(info));
  ASSERT_TRUE(fs_.GetFileInfo(u"\\sub\\small.txt", &info));
  EXPECT_EQ(u"small.txt", Name(info));
  EXPECT_EQ(2u, info.size);
  EXPECT_EQ(0u, info.attributes & kAttrDirectory);
  EXPECT_EQ(0u, info.fileIndex);
  EXPECT_EQ(0u, info.sliceSize);
  EXPECT_EQ(0u, info.filterType);

  std::memset(&info, 0xCD, sizeof(info));
  ASSERT_TRUE(fs_.GetFileInfo(u"\\sub\\deeper", &info));
  EXPECT_EQ(u"deeper", Name(info));
  EXPECT_EQ(0u, info.size);
  EXPECT_NE(0u, info.attributes & kAttrDirectory);

  ASSERT_TRUE(fs_.GetFileInfo(u"\\", &info));
  EXPECT_EQ(u"", Name(info));
  EXPECT_NE(0u, info.attributes & kAttrDirectory);

  SetLastErrorCode(0);
  EXPECT_FALSE(fs_.GetFileInfo(u"\\nope", &info));
  ExpectCode(NotFound);
}

TEST_F(WinFileSysTest, EnumerationListsChildrenWithoutDotEntries) {
  // x lies one level deeper, so it must be absent from the listing of \sub: enumeration does not
  // descend.
  dir_.WriteFile("sub/deeper/x", Bytes(5000, 9));
  FileInfo info;
  IFileIterator* it = fs_.FindFirstChild(u"\\sub", &info);
  ASSERT_NE(nullptr, it);
  // A set, because the order of native directory entries is not fixed; "." or ".." would appear
  // here as extra names.
  std::set<std::u16string> names;
  do {
    names.insert(Name(info));
    if (Name(info) == u"deeper") {
      EXPECT_NE(0u, info.attributes & kAttrDirectory);
      EXPECT_EQ(0u, info.size);
    } else {
      EXPECT_EQ(0u, info.attributes & kAttrDirectory);
      EXPECT_EQ(2u, info.size);
    }
    EXPECT_EQ(0u, info.fileIndex);
    EXPECT_EQ(0u, info.sliceSize);
    EXPECT_EQ(0u, info.filterType);
  } while (fs_.FindNextChild(it, &info));
  EXPECT_EQ((std::set<std::u16string>{u"deeper", u"small.txt"}), names);
  EXPECT_FALSE(fs_.FindNextChild(it, &info));
  EXPECT_TRUE(fs_.FindClose(it));

  it = fs_.FindFirstChild(u"\\sub\\deeper", &info);
  ASSERT_NE(nullptr, it);
  EXPECT_EQ(u"x", Name(info));
  EXPECT_EQ(5000u, info.size);
  EXPECT_FALSE(fs_.FindNextChild(it, &info));
  EXPECT_TRUE(fs_.FindClose(it));

  // An empty directory, a path that does not exist and a file as the parent all give null. A null
  // iterator is then accepted by the other two calls: no further child, and a successful close.
  EXPECT_EQ(nullptr, fs_.FindFirstChild(u"\\empty", &info));
  EXPECT_EQ(nullptr, fs_.FindFirstChild(u"\\missing", &info));
  EXPECT_EQ(nullptr, fs_.FindFirstChild(u"\\data.bin", &info));
  EXPECT_FALSE(fs_.FindNextChild(nullptr, &info));
  EXPECT_TRUE(fs_.FindClose(nullptr));
}

TEST_F(WinFileSysTest, IteratorOutlivesUnload) {
  FileInfo info;
  IFileIterator* it = fs_.FindFirstChild(u"\\", &info);
  ASSERT_NE(nullptr, it);
  fs_.Unload();
  // Closing does not depend on the file system still being loaded, so the caller can release the
  // iterator after Unload.
  EXPECT_TRUE(fs_.FindClose(it));
}

TEST_F(WinFileSysTest, CreateMakesEmptyFilesAndDirectoriesOnce) {
  // Filter type and slice size are accepted, and the result is still an ordinary empty file.
  EXPECT_TRUE(fs_.CreateFile(u"\\new.txt", false, 3, 65536));
  EXPECT_TRUE(dir_.Exists("new.txt"));
  EXPECT_TRUE(dir_.ReadFile("new.txt").empty());
  EXPECT_TRUE(fs_.CreateFile(u"\\newdir", true, 0, 0));
  EXPECT_TRUE(fs_.FileExists(u"\\newdir"));

  struct Case {
    const char16_t* path;
    bool isDirectory;
    int32_t code;
  };
  const Case cases[] = {
      {u"\\data.bin", false, AlreadyExists},
      {u"\\data.bin", true, AlreadyExists},
      {u"\\sub", true, AlreadyExists},
      {u"\\no\\parent.txt", false, CreateFailed},
      {u"\\no\\parent", true, CreateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.isDirectory);
    SetLastErrorCode(0);
    EXPECT_FALSE(fs_.CreateFile(c.path, c.isDirectory, 0, 0));
    ExpectCode(c.code);
  }
  EXPECT_EQ(content_, dir_.ReadFile("data.bin"));
  // A failed create must not make the parent directory on the way.
  EXPECT_FALSE(dir_.Exists("no"));
}

TEST_F(WinFileSysTest, WriteFillsAnEmptyFileOnlyOnce) {
  ASSERT_TRUE(fs_.CreateFile(u"\\out.bin", false, 0, 0));
  const std::vector<uint8_t> bytes = Bytes(70000, 5);
  Buffer data;
  ASSERT_TRUE(data.SetBufferSize(70000));
  std::memcpy(data.Data(), bytes.data(), bytes.size());
  data.SetSize(70000);
  EXPECT_TRUE(fs_.WriteFile(u"\\out.bin", data));
  EXPECT_EQ(bytes, dir_.ReadFile("out.bin"));

  struct Case {
    const char16_t* path;
    int32_t code;
  };
  // A file that holds bytes is refused whether fs_ wrote them or not, and a file that does not
  // exist is not created by writing.
  const Case cases[] = {{u"\\out.bin", AlreadyAllocated},
                        {u"\\data.bin", AlreadyAllocated},
                        {u"\\missing.bin", OpenFailed},
                        {u"\\sub", OpenFailed}};
  for (const Case& c : cases) {
    SetLastErrorCode(0);
    EXPECT_FALSE(fs_.WriteFile(c.path, data));
    ExpectCode(c.code);
  }
  EXPECT_EQ(bytes, dir_.ReadFile("out.bin"));
  EXPECT_EQ(content_, dir_.ReadFile("data.bin"));
  EXPECT_FALSE(dir_.Exists("missing.bin"));

  // An empty buffer leaves an empty file, which can then still be filled.
  ASSERT_TRUE(fs_.CreateFile(u"\\zero.bin", false, 0, 0));
  Buffer empty;
  EXPECT_TRUE(fs_.WriteFile(u"\\zero.bin", empty));
  EXPECT_TRUE(fs_.WriteFile(u"\\zero.bin", data));
  EXPECT_EQ(bytes, dir_.ReadFile("zero.bin"));
}

TEST_F(WinFileSysTest, DeleteRemovesFilesAndEmptyDirectories) {
  EXPECT_TRUE(fs_.DeleteFile(u"\\data.bin"));
  EXPECT_FALSE(dir_.Exists("data.bin"));
  EXPECT_TRUE(fs_.DeleteFile(u"\\empty"));
  EXPECT_FALSE(dir_.Exists("empty"));

  struct Case {
    const char16_t* path;
    int32_t code;
  };
  // data.bin was deleted above, so deleting it again gives NotFound; a directory with content is
  // refused instead of being emptied.
  const Case cases[] = {{u"\\data.bin", NotFound},
                        {u"\\sub", DeleteFailed},  // not empty
                        {u"\\", DeleteRoot}};
  for (const Case& c : cases) {
    SetLastErrorCode(0);
    EXPECT_FALSE(fs_.DeleteFile(c.path));
    ExpectCode(c.code);
  }
  EXPECT_TRUE(dir_.Exists("sub/small.txt"));

  // Emptied, the root directory itself still stays.
  ASSERT_TRUE(fs_.DeleteFile(u"\\sub\\small.txt"));
  ASSERT_TRUE(fs_.DeleteFile(u"\\sub\\deeper"));
  ASSERT_TRUE(fs_.DeleteFile(u"\\sub"));
  EXPECT_FALSE(fs_.DeleteFile(u"\\"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.native()));
}

TEST_F(WinFileSysTest, PathsThatLeaveTheRootAreRefused) {
  // A sibling of the root that a ".." step would reach.
  MakeDir(dir_, "root");
  dir_.WriteFile("outside.txt", {'o'});
  WinFileSys fs(&fsIds_, &handles_, nullptr);
  ASSERT_NE(0u, fs.Load(dir_.path() + u"\\root", nullptr, 0, false, nullptr));
  // The paths climb directly, after a step down, without a leading separator and with forward
  // slashes. \.\x would stay inside the root and is refused all the same, so a single dot is no
  // valid step either.
  const char16_t* paths[] = {u"\\..\\outside.txt", u"\\..", u"..\\outside.txt",
                             u"\\a\\..\\..\\outside.txt", u"/../outside.txt", u"\\.\\x",
                             u"\\..\\escape.txt"};
  for (const char16_t* p : paths) {
    const std::u16string path(p);
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    FileInfo info;
    Buffer data;
    ASSERT_TRUE(data.SetBufferSize(1));
    data.SetSize(1);
    SetLastErrorCode(0);
    EXPECT_EQ(0u, fs.OpenFile(path));
    ExpectCode(InvalidArgument);
    EXPECT_FALSE(fs.FileExists(path));
    EXPECT_EQ(kInvalidFileSize, fs.GetFileSize(path));
    EXPECT_FALSE(fs.GetFileInfo(path, &info));
    EXPECT_EQ(nullptr, fs.FindFirstChild(path, &info));
    SetLastErrorCode(0);
    EXPECT_FALSE(fs.CreateFile(path, false, 0, 0));
    ExpectCode(InvalidArgument);
    EXPECT_FALSE(fs.CreateFile(path, true, 0, 0));
    EXPECT_FALSE(fs.WriteFile(path, data));
    EXPECT_FALSE(fs.DeleteFile(path));
  }
  EXPECT_EQ(std::vector<uint8_t>{'o'}, dir_.ReadFile("outside.txt"));
  EXPECT_FALSE(dir_.Exists("escape.txt"));
  EXPECT_TRUE(dir_.Exists("root"));

  // A zero unit would cut the native name short.
  const std::u16string withZero(u"\\outside.txt\0x", 14);
  // withZero has 14 units: the 12 of \outside.txt, the zero and x. Its length is passed explicitly
  // because a plain literal would end at the zero.
  EXPECT_FALSE(fs.FileExists(withZero));
  // Names that merely begin with dots are ordinary names.
  EXPECT_TRUE(fs.CreateFile(u"\\..hidden", false, 0, 0));
  EXPECT_TRUE(dir_.Exists("root/..hidden"));
#if defined(_WIN32)
  // Windows would drop the trailing dots and create "root" itself: refused.
  EXPECT_FALSE(fs.CreateFile(u"\\...", true, 0, 0));
  ExpectCode(InvalidArgument);
#else
  EXPECT_TRUE(fs.CreateFile(u"\\...", true, 0, 0));
  EXPECT_TRUE(dir_.Exists("root/..."));
#endif
}

}  // namespace
}  // namespace kaz
