// CopyFiles into a native directory over files that exist there: the old file stays whole until
// its replacement is complete, so a copy that fails part-way (here: the source pack's reads
// fail) leaves it as it was, and no spare file is left beside it either way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/root_test_util.h"
#include "foundation/error.h"
#include "io/windows_io.h"
#include "platform/file_lock.h"
#include "support/host_text.h"
#include "support/io_wrappers.h"

namespace kaz {
namespace {

using support::ToHost;
using test::Content;

class CopyIntoNativeTest : public test::RootFixture {
 protected:
  void SetUp() override {
    test::RootFixture::SetUp();
    root_.SetPackIOFactoryForTesting(
        [plan = reads_] { return std::make_unique<support::FailingReadIO>(std::make_unique<WindowsIO>(), plan); });
    const uint32_t pack = CreatePack(u"src.kaz", u"\\src", std::string(), 1);
    ASSERT_NE(pack, 0u);
    ASSERT_TRUE(AddFile(pack, u"\\a.bin", kNewA));
    ASSERT_TRUE(AddFile(pack, u"\\t\\b.bin", kNewB, 1, 65536));
    ASSERT_TRUE(root_.Unmount(pack));
    source_ = root_.Mount(ToHost(dir_ / u"src.kaz"), KAZ_TEXT("\\src"), nullptr, 0, true);
    ASSERT_NE(source_, 0u);

    std::filesystem::create_directories(Out() / "t");
    WriteNative(Out() / "a.bin", kOldA);
    WriteNative(Out() / "t" / "b.bin", kOldB);
    out_ = root_.Mount(KAZ_TEXT("out"), KAZ_TEXT("\\out"), nullptr, 0, false);
    ASSERT_NE(out_, 0u);
  }

  void TearDown() override {
    root_.SetPackIOFactoryForTesting({});
    test::RootFixture::TearDown();
  }

  std::filesystem::path Out() const { return std::filesystem::path(dir_.native()) / "out"; }

  static void WriteNative(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    std::fclose(f);
    ASSERT_TRUE(written);
  }

  // Every file below the native destination: relative path -> content.
  std::map<std::string, std::vector<uint8_t>> NativeFiles() const {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Out())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[std::filesystem::relative(e.path(), Out()).generic_string()] =
          std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  const std::vector<uint8_t> kNewA = Content(300000, 1);
  const std::vector<uint8_t> kNewB = Content(200000, 2);
  const std::vector<uint8_t> kOldA = Content(5000, 3);
  const std::vector<uint8_t> kOldB = Content(7000, 4);
  // Reads of the source pack fail from the read numbered failAt on (0: none fail).
  std::shared_ptr<support::ReadFaultPlan> reads_ = std::make_shared<support::ReadFaultPlan>();
  uint32_t source_ = 0;
  uint32_t out_ = 0;
};

TEST_F(CopyIntoNativeTest, ReplacedFilesStayWholeUntilTheCopyIsComplete) {
  struct Case {
    const char* name;
    const KAZ_WCHAR* source;
    const KAZ_WCHAR* dest;
  };
  const Case cases[] = {
      {"a file over a file", KAZ_TEXT("\\a.bin"), KAZ_TEXT("\\a.bin")},
      {"a directory over a directory", KAZ_TEXT("\\t"), KAZ_TEXT("\\t")},
  };
  const std::map<std::string, std::vector<uint8_t>> before = {{"a.bin", kOldA}, {"t/b.bin", kOldB}};
  for (const Case& c : cases) {
    reads_->failAt = reads_->reads + 1;
    EXPECT_FALSE(root_.CopyFiles(source_, c.source, out_, c.dest, nullptr)) << c.name;
    EXPECT_EQ(root_.GetLastError(), ReadFailed) << c.name;
    reads_->failAt = 0;
    EXPECT_EQ(NativeFiles(), before) << c.name << ": the old files stay, nothing beside them";
  }

  ASSERT_TRUE(root_.CopyFiles(source_, KAZ_TEXT("\\a.bin"), out_, KAZ_TEXT("\\a.bin"), nullptr))
      << root_.GetLastError();
  ASSERT_TRUE(root_.CopyFiles(source_, KAZ_TEXT("\\t"), out_, KAZ_TEXT("\\t"), nullptr))
      << root_.GetLastError();
  const std::map<std::string, std::vector<uint8_t>> after = {{"a.bin", kNewA}, {"t/b.bin", kNewB}};
  EXPECT_EQ(NativeFiles(), after) << "replaced, nothing left beside them";
}

// A copy killed between writing its spare and the replace leaves the old file whole and the
// spare beside it; the next copy over that file removes such spares (whatever they hold), but
// not one a live writer holds locked, nor files that are only named alike.
TEST_F(CopyIntoNativeTest, SparesLeftByAKilledCopyGoAtTheNextCopyOverTheFile) {
  const std::vector<uint8_t> partial(kNewA.begin(), kNewA.begin() + 1000);
  WriteNative(Out() / "a.bin.0123abcd.kaztmp", {});
  WriteNative(Out() / "a.bin.89efcdab.kaztmp", partial);
  const std::map<std::string, std::vector<uint8_t>> alike = {
      {"a.bin.live1234.kaztmp", partial},  // not hex: not a spare
      {"b.bin.0123abcd.kaztmp", partial},  // another file's
      {"a.bin.0123abc.kaztmp", partial},   // too short
      {"a.bin.00000000.tmp", partial},
  };
  for (const auto& [name, bytes] : alike) WriteNative(Out() / name, bytes);
  WriteNative(Out() / "a.bin.0badf00d.kaztmp", partial);
  platform::FileLock live;  // a copy in progress elsewhere holds its spare
  ASSERT_EQ(live.TryLock(dir_ / u"out\\a.bin.0badf00d.kaztmp"), platform::FileLockResult::kAcquired);

  ASSERT_TRUE(root_.CopyFiles(source_, KAZ_TEXT("\\a.bin"), out_, KAZ_TEXT("\\a.bin"), nullptr))
      << root_.GetLastError();
  std::map<std::string, std::vector<uint8_t>> expected = alike;
  expected["a.bin"] = kNewA;
  expected["a.bin.0badf00d.kaztmp"] = partial;
  expected["t/b.bin"] = kOldB;
  EXPECT_EQ(NativeFiles(), expected);
}

}  // namespace
}  // namespace kaz
