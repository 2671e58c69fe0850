// Native files larger than the interface's 2 GiB - 1 bytes, made sparse: the root refuses to
// open, measure, describe or copy them (naming them in a line), lists them with a size no file
// can have, and still replaces and deletes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "support/os.h"

namespace kaz {
namespace {

using support::ToHost;
using test::Content;

// Mounts the native directory src writable at \n, puts an oversized big.bin in it, and runs
// lookups, listings, deletions and copies against it. Each test creates the file through MakeBig
// and skips itself when the system cannot keep one. A LogCapture searched with AnyLineNames shows
// that a refusal named the file, and CountingProgress shows how far a copy got and how it ended.
// The tests that go through both sizes delete big.bin at the end of each pass, so that the next
// size starts without it.
constexpr uint64_t kGiB = 1ull << 30;

// The two sizes a 32-bit size misreads differently: as a negative size, and as 100 bytes.
struct Oversize {
  const char* what;
  uint64_t size;
};
// 2.5 GiB is 2684354560, which a signed 32-bit size reads as -1610612736. 4 GiB + 100 keeps only
// its low 32 bits, 100, and would pass for a small valid file. The products need the 64-bit type
// of kGiB.
const Oversize kOversizes[] = {{"2.5 GiB", 5 * kGiB / 2}, {"4 GiB + 100", 4 * kGiB + 100}};

// Looks for the name anywhere in a line, so a line that gives the full path matches too.
bool AnyLineNames(const std::vector<std::u16string>& lines, const std::u16string& name) {
  for (const std::u16string& line : lines) {
    if (line.find(name) != std::u16string::npos) return true;
  }
  return false;
}

class CountingProgress : public CopyProgress {
 public:
  void OnCopyBegin(int32_t) override {}
  void OnCopyFile(int32_t, const KAZ_WCHAR*, uint32_t) override { ++files; }
  void OnCopyEnd(bool result) override { ended = result ? 1 : 0; }
  int files = 0;
  // Stays -1 until OnCopyEnd is called, so a value of 0 proves that the end was reported, and
  // reported as a failure.
  int ended = -1;
};

class RootNativeSizeTest : public test::RootFixture {
 protected:
  void SetUp() override {
    test::RootFixture::SetUp();
    std::filesystem::create_directories(std::filesystem::path(dir_.native()) / "src");
    // An ordinary neighbour, which must still be listed with its true size beside the oversized
    // file.
    ASSERT_TRUE(dir_.WriteFile("src/a.txt", Content(300, 1)));
    // Writable, because the tests delete and replace files through this mount.
    native_ = root_.Mount(KAZ_TEXT("src"), KAZ_TEXT("\\n"), nullptr, 0, false);
    ASSERT_NE(0u, native_);
  }

  // A sparse file of `size` bytes at src/<name>; false (the test to be skipped) when the
  // system cannot keep one, with the reason in *why.
  bool MakeBig(const std::u16string& name, uint64_t size, std::string* why) {
    return support::MakeSparseFile(dir_ / (u"src\\" + name), size, why);
  }

  // DeleteFile and CopyFiles take this id with a path inside the mount, \big.bin, while OpenFile
  // and the other lookups take the full \n\big.bin.
  uint32_t native_ = 0;
};

TEST_F(RootNativeSizeTest, ReadingRefusesTheFileAndListingMarksIt) {
  for (const Oversize& o : kOversizes) {
    SCOPED_TRACE(o.what);
    std::string why;
    // GTEST_SKIP returns from the function it stands in, so it has to be here in the test body;
    // MakeBig only reports the reason.
    if (!MakeBig(u"big.bin", o.size, &why)) GTEST_SKIP() << "no sparse files: " << why;
    {
      // Each block has its own capture, so the line has to come from that block's call and not
      // from an earlier one.
      test::LogCapture log;
      SetLastErrorCode(Success);
      EXPECT_EQ(0u, root_.OpenFile(KAZ_TEXT("\\n\\big.bin")));
      EXPECT_EQ(OpenFailed, GetLastErrorCode());
      EXPECT_TRUE(AnyLineNames(log.Lines(), u"big.bin"));
    }
    {
      test::LogCapture log;
      SetLastErrorCode(Success);
      EXPECT_EQ(-1, root_.GetFileSize(KAZ_TEXT("\\n\\big.bin")));
      EXPECT_EQ(OpenFailed, GetLastErrorCode());
      EXPECT_TRUE(AnyLineNames(log.Lines(), u"big.bin"));
    }
    {
      test::LogCapture log;
      FileInfo info{};
      SetLastErrorCode(Success);
      EXPECT_FALSE(root_.GetFileInfo(KAZ_TEXT("\\n\\big.bin"), &info));
      EXPECT_EQ(OpenFailed, GetLastErrorCode());
      EXPECT_TRUE(AnyLineNames(log.Lines(), u"big.bin"));
    }
    // Existence does not depend on the size, so the file is found although it cannot be opened.
    EXPECT_TRUE(root_.FileExists(KAZ_TEXT("\\n\\big.bin")));

    FileInfo info{};
    KAZFindHandle find = root_.FindFirstChild(KAZ_TEXT("\\n"), &info);
    ASSERT_NE(nullptr, find);
    int seen = 0;
    // FindFirstChild has already filled info with the first entry, so the body runs before
    // FindNextChild is asked.
    do {
      const std::u16string name = support::FromHost(info.name);
      if (name == u"big.bin") {
        EXPECT_EQ(0xFFFFFFFFu, info.size) << "no real size: above KazLimit::MaxFileSize";
        EXPECT_EQ(0u, info.attributes & KazAttribute::Directory);
        ++seen;
      } else if (name == u"a.txt") {
        EXPECT_EQ(300u, info.size);
        ++seen;
      }
    } while (root_.FindNextChild(find, &info));
    EXPECT_TRUE(root_.FindClose(find));
    EXPECT_EQ(2, seen);
    ASSERT_TRUE(root_.DeleteFile(native_, KAZ_TEXT("\\big.bin"))) << root_.GetLastError();
  }
}

TEST_F(RootNativeSizeTest, CopyStopsAtTheFileAndLeavesThePackAlone) {
  struct Route {
    const char* what;
    uint8_t packType;
    const char* threads;
  };
  // Into an unfiltered pack file by file; into a zlib pack through the encoding pipeline.
  const Route kRoutes[] = {{"plain, one thread", 0, "1"}, {"zlib, pipelined", 1, "2"}};
  const std::vector<uint8_t> old = Content(50, 9);
  int made = 0;
  for (const Oversize& o : kOversizes) {
    std::string why;
    if (!MakeBig(u"big.bin", o.size, &why)) GTEST_SKIP() << "no sparse files: " << why;
    for (const Route& r : kRoutes) {
      SCOPED_TRACE(std::string(o.what) + ", " + r.what);
      // Set before the pack is created and held in scope while the copies run.
      support::ScopedEnvironment threads("KAZ_ENCODE_THREADS", r.threads);
      // made runs on across both loops, so the 2 sizes and 2 routes use p0.kaz to p3.kaz and no
      // pass meets an earlier pack.
      const std::u16string pack = u"p" + std::u16string(1, static_cast<char16_t>(u'0' + made++)) + u".kaz";
      const uint32_t id = CreatePack(pack, u"\\p", "", r.packType);
      ASSERT_NE(0u, id);
      // Old content sits at both places the copies would write to, so a target emptied or replaced
      // before the source was refused would show.
      ASSERT_TRUE(AddFile(id, u"\\big.bin", old));
      ASSERT_TRUE(AddFile(id, u"\\d\\big.bin", old));

      // The first target copies the single file; the second copies the whole tree into \d, where
      // big.bin would land on \d\big.bin.
      for (const char16_t* target : {u"\\big.bin", u"\\d"}) {
        const bool file = target[1] == u'b';
        test::LogCapture log;
        CountingProgress progress;
        SetLastErrorCode(Success);
        EXPECT_FALSE(root_.CopyFiles(native_, file ? KAZ_TEXT("\\big.bin") : KAZ_TEXT("\\"), id,
                                     ToHost(target), &progress));
        EXPECT_EQ(OpenFailed, GetLastErrorCode());
        EXPECT_EQ(0, progress.ended);
        // A tree copy may report a.txt before it reaches big.bin, so the count is fixed only for
        // the single file.
        if (file) {
          EXPECT_EQ(0, progress.files);
        }
        EXPECT_TRUE(AnyLineNames(log.Lines(), u"\\big.bin"));
      }
      bool ok = false;
      EXPECT_EQ(old, ReadAll(u"\\p\\big.bin", &ok));
      EXPECT_TRUE(ok);
      EXPECT_EQ(old, ReadAll(u"\\p\\d\\big.bin", &ok));
      EXPECT_TRUE(ok);
      // Frees the point \p, which the next pass mounts its own pack on.
      ASSERT_TRUE(root_.Unmount(id));
    }
    ASSERT_TRUE(root_.DeleteFile(native_, KAZ_TEXT("\\big.bin")));
  }
}

TEST_F(RootNativeSizeTest, CopyFromAPackReplacesTheFile) {
  std::string why;
  if (!MakeBig(u"big.bin", 4 * kGiB + 100, &why)) GTEST_SKIP() << "no sparse files: " << why;
  const uint32_t id = CreatePack(u"p.kaz", u"\\p");
  ASSERT_NE(0u, id);
  const std::vector<uint8_t> content = Content(1000, 4);
  ASSERT_TRUE(AddFile(id, u"\\new.bin", content));
  ASSERT_TRUE(root_.CopyFiles(id, KAZ_TEXT("\\new.bin"), native_, KAZ_TEXT("\\big.bin"), nullptr))
      << root_.GetLastError();
  // Read directly from disk, past the root. Comparing the whole content also shows that the file
  // shrank from over 4 GiB to 1000 bytes and was not just overwritten at its start.
  EXPECT_EQ(content, dir_.ReadFile("src/big.bin"));
}

}  // namespace
}  // namespace kaz
