// Copying a native tree into a compressing pack on several threads writes the pack a serial copy
// writes, with the same progress calls.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "root_test_util.h"
#include "support/host_text.h"
#include "support/os.h"

namespace kaz::test {
namespace {

constexpr size_t kUuidOffset = 73;  // 16 bytes of the header differ between any two packs

struct Recorder : CopyProgress {
  void OnCopyBegin(int32_t total) override { calls.push_back("begin " + std::to_string(total)); }
  void OnCopyFile(int32_t copied, const KAZ_WCHAR* path, uint32_t size) override {
    const std::u16string p = support::FromHost(path);
    calls.push_back(std::to_string(copied) + " " + std::string(p.begin(), p.end()) + " " +
                    std::to_string(size));
  }
  void OnCopyEnd(bool result) override { calls.push_back(result ? "end 1" : "end 0"); }
  std::vector<std::string> calls;
};

class CopyParallelTest : public RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    // Files across the 4 MiB slice size, empty ones, nested directories.
    const struct {
      const char* path;
      size_t size;
    } files[] = {{"src/a.bin", 1000},           {"src/empty", 0},
                 {"src/sub/big.bin", 9u << 20},  {"src/sub/deeper/c.txt", 4u << 20},
                 {"src/sub/deeper/d.txt", 123}, {"src/z/e.bin", (4u << 20) + 1},
                 {"src/z/huge.bin", (17u << 20) + 5}};  // copied slice by slice, not read whole
    uint32_t seed = 1;
    for (const auto& f : files) {
      const std::filesystem::path native = std::filesystem::path(dir_.native()) / f.path;
      std::filesystem::create_directories(native.parent_path());
      ASSERT_TRUE(dir_.WriteFile(f.path, Content(f.size, seed++)));
    }
    // Many small files with larger ones among them, which the workers take out of turn.
    std::filesystem::create_directories(std::filesystem::path(dir_.native()) / "src/many");
    for (uint32_t i = 0; i < 150; ++i) {
      const size_t size = i % 50 == 7 ? (1u << 20) + 1000 * i : 100 + (i * 7919) % 20000;
      ASSERT_TRUE(dir_.WriteFile("src/many/f" + std::to_string(i), Content(size, 100 + i)));
    }
    native_ = root_.Mount(support::ToHost(dir_ / u"src"), KAZ_TEXT("\\native"), nullptr, 0, true);
    ASSERT_NE(native_, 0u);
  }

  // Copies `source` (a host path below \native) into a new pack of `packType` with `threads`
  // encoding threads, after making `blocker` (when given) a directory of the pack; the pack's
  // bytes with the identity zeroed, the progress calls and the copy's error code.
  std::vector<uint8_t> CopyInto(const std::u16string& name, uint8_t packType, const char* threads,
                                const std::u16string& source, const char16_t* blocker,
                                std::vector<std::string>* calls, int32_t* code) {
    support::ScopedEnvironment set("KAZ_ENCODE_THREADS", threads);
    const uint32_t id = CreatePack(name, u"\\" + name.substr(0, name.size() - 4), "", packType);
    EXPECT_NE(id, 0u);
    if (blocker != nullptr) {
      EXPECT_TRUE(root_.CreateFile(id, KAZ_TEXT("\\copy"), true, 0, 0));
      EXPECT_TRUE(root_.CreateFile(id, support::ToHost(u"\\copy" + std::u16string(blocker)), true, 0, 0));
    }
    Recorder recorder;
    SetLastErrorCode(Success);
    const bool copied = root_.CopyFiles(native_, support::ToHost(source), id, KAZ_TEXT("\\copy"), &recorder);
    *code = GetLastErrorCode();
    EXPECT_EQ(copied, blocker == nullptr) << root_.GetLastError();
    EXPECT_TRUE(root_.Unmount(id));
    *calls = recorder.calls;
    std::vector<uint8_t> bytes = dir_.ReadFile(std::string(name.begin(), name.end()));
    EXPECT_GT(bytes.size(), kUuidOffset + 16);
    if (bytes.size() > kUuidOffset + 16) std::fill_n(bytes.begin() + kUuidOffset, 16, 0);
    return bytes;
  }

  uint32_t native_ = 0;
};

// A copy that fails half-way (a directory of the destination where a file goes) fails at the
// same file with the same code, leaving the pack a serial copy leaves.
TEST_F(CopyParallelTest, PackAndProgressAreThoseOfASerialCopy) {
  struct Case {
    const char* name;
    uint8_t packType;
    const char16_t* source;
    const char16_t* blocker;
  } cases[] = {
      {"zlib tree", 1, u"\\", nullptr},
      {"lzma tree", 2, u"\\sub", nullptr},
      {"zlib single file of three slices", 1, u"\\sub\\big.bin", nullptr},
      {"lzma, many small files", 2, u"\\many", nullptr},
      {"zlib, failing half-way", 1, u"\\many", u"\\f60"},
      {"lzma, failing at a large file", 2, u"\\many", u"\\f57"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string stem = u"p" + std::u16string(1, static_cast<char16_t>(u'a' + n++));
    std::vector<std::string> serialCalls, parallelCalls;
    int32_t serialCode = 0, parallelCode = 0;
    const std::vector<uint8_t> serial =
        CopyInto(stem + u"1.kaz", c.packType, "1", c.source, c.blocker, &serialCalls, &serialCode);
    const std::vector<uint8_t> parallel =
        CopyInto(stem + u"8.kaz", c.packType, "8", c.source, c.blocker, &parallelCalls, &parallelCode);
    EXPECT_TRUE(serial == parallel) << "the packs differ beyond their identity";
    EXPECT_EQ(parallelCalls, serialCalls);
    EXPECT_EQ(parallelCode, serialCode);
    ASSERT_FALSE(serialCalls.empty());
    EXPECT_EQ(serialCalls.back(), c.blocker == nullptr ? "end 1" : "end 0");
    if (c.blocker != nullptr) {
      EXPECT_EQ(serialCode, TargetIsDirectory);
    }
  }
  // The copies made on several threads read back as their sources.
  ASSERT_NE(root_.Mount(support::ToHost(dir_ / u"pa8.kaz"), KAZ_TEXT("\\a"), nullptr, 0, true), 0u);
  ASSERT_NE(root_.Mount(support::ToHost(dir_ / u"pb8.kaz"), KAZ_TEXT("\\b"), nullptr, 0, true), 0u);
  EXPECT_EQ(ReadAll(u"\\a\\copy\\sub\\big.bin"), Content(9u << 20, 3));
  EXPECT_EQ(ReadAll(u"\\a\\copy\\z\\e.bin"), Content((4u << 20) + 1, 6));
  EXPECT_EQ(ReadAll(u"\\a\\copy\\z\\huge.bin"), Content((17u << 20) + 5, 7));
  EXPECT_EQ(ReadAll(u"\\b\\copy\\deeper\\c.txt"), Content(4u << 20, 4));
}

}  // namespace
}  // namespace kaz::test
