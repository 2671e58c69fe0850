// A host's session with packs and native directories through the root object.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/kaz_helper.h"
#include "foundation/error.h"
#include "foundation/log_capture.h"
#include "support/content.h"
#include "support/host_text.h"
#include "support/temp_dir.h"

namespace kaz {

using support::ToHost;

namespace {

using support::Content;

// One file of the sample pack. The filter and slice go to CreateFile as given, and the size is the
// length of the content before any filter.
struct FileSpec {
  const char16_t* path;
  int32_t filter;
  uint32_t slice;
  size_t size;
};

// An entry's index is also its Content seed, so tests rebuild the expected bytes from the table;
// moving an entry breaks the hard-coded seed in the cache check. The sizes leave partial last
// slices: 100000 bytes in slices of 4096 make 24 full ones and one of 1696. The last entry is
// smaller than its single slice.
const FileSpec kFiles[] = {
    {u"plain.bin", -1, 0, 10000},
    {u"empty.bin", -1, 0, 0},
    {u"dir\\zlib.bin", 1, 0, 70000},
    {u"dir\\lzma.bin", 2, 0, 33333},
    {u"dir\\aes.bin", 3, 0, 4097},
    {u"dir\\sub\\zlib_sliced.bin", 1, 4096, 100000},
    {u"dir\\sub\\lzma_sliced.bin", 2, 65536, 200001},
    {u"dir\\sub\\aes_sliced.bin", 3, 8192, 50000},
    {u"big_slice.bin", 1, 1 << 20, 5000},
};

class RootPackTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but gtest still runs TearDown, so Uninit is also
  // reached after a failed Init.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(root_.Init(KAZHelper::kDefaultCacheLimit));
    ASSERT_TRUE(root_.SetWorkDirectory(ToHost(dir_.path())));
    pack_ = dir_ / u"data.kaz";
  }
  void TearDown() override { root_.Uninit(); }

  // Leaves the new pack mounted at \game and returns its id, 0 on failure. The caller keeps
  // keyLength within keyText.
  uint32_t CreatePack(const uint8_t* key = nullptr, uint32_t keyLength = 0, uint8_t packType = 0) {
    PackCreateParams params{};
    params.unitSize = 512;
    params.packType = packType;
    if (key != nullptr) {
      std::memcpy(params.keyText, key, keyLength);
      params.keyLength = keyLength;
    }
    return root_.CreateKAZFile(ToHost(pack_), &params, KAZ_TEXT("\\game"));
  }

  // Paths are relative to the pack's root, without the mount point. A failed assertion returns
  // from this helper only; the calling test runs on.
  void FillAll(uint32_t id) {
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      const FileSpec& f = kFiles[i];
      ASSERT_TRUE(root_.CreateFile(id, ToHost(f.path), false, f.filter, f.slice)) << i;
      // An empty file is only created and never filled, so it covers reading a file without
      // content.
      if (f.size != 0) {
        const auto data = Content(f.size, static_cast<uint32_t>(i));
        ASSERT_TRUE(root_.FillFile(id, ToHost(f.path), data.data(), static_cast<uint32_t>(data.size()))) << i;
      }
    }
  }

  // A failed open returns an empty vector, which equals the content of an empty file; the
  // expectation on the handle tells the two apart.
  std::vector<uint8_t> ReadAll(const std::u16string& path) {
    const uint32_t h = root_.OpenFile(ToHost(path));
    EXPECT_NE(h, 0u) << std::string(path.begin(), path.end());
    if (h == 0) return {};
    const int32_t size = root_.GetFileSize(h);
    // A negative size is clamped, since the cast would turn it into a huge allocation.
    std::vector<uint8_t> out(static_cast<size_t>(size > 0 ? size : 0));
    uint32_t read = 0;
    if (!out.empty()) {
      EXPECT_TRUE(root_.ReadFile(h, out.data(), static_cast<uint32_t>(out.size()), &read));
      EXPECT_EQ(read, out.size());
    }
    EXPECT_TRUE(root_.CloseFile(h));
    return out;
  }

  support::TempDir dir_;
  KAZHelper root_;
  std::u16string pack_;
};

TEST_F(RootPackTest, FilesOfEveryKindReadBackThroughAReadOnlyMount) {
  const uint32_t id = CreatePack();
  ASSERT_NE(id, 0u);
  FillAll(id);
  ASSERT_TRUE(root_.Unmount(id));

  const uint32_t ro = root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true);
  ASSERT_NE(ro, 0u);
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const auto expected = Content(kFiles[i].size, static_cast<uint32_t>(i));
    EXPECT_EQ(ReadAll(std::u16string(u"\\game\\") + kFiles[i].path), expected) << i;
  }
  // Second pass is served from the cache.
  const uint32_t hits = root_.CacheForTesting().HitPages();
  // Seed 2 is the index of this file in kFiles.
  EXPECT_EQ(ReadAll(u"\\game\\dir\\zlib.bin"), Content(70000, 2));
  EXPECT_GT(root_.CacheForTesting().HitPages(), hits);
}

TEST_F(RootPackTest, SeeksAndPartialReadsAcrossSliceBoundaries) {
  const uint32_t id = CreatePack();
  ASSERT_NE(id, 0u);
  FillAll(id);
  ASSERT_TRUE(root_.Unmount(id));
  ASSERT_NE(root_.Mount(ToHost(pack_), KAZ_TEXT("\\game"), nullptr, 0, true), 0u);
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    if (kFiles[i].size == 0) continue;
    const auto expected = Content(kFiles[i].size, static_cast<uint32_t>(i));
    const uint32_t h = root_.OpenFile(ToHost(std::u16string(u"\\game\\") + kFiles[i].path));
    ASSERT_NE(h, 0u);
    // Seeding with the index repeats the same offsets on each run, so a failure can be reproduced.
    std::mt19937 rng(static_cast<uint32_t>(i));
    for (int n = 0; n < 40; ++n) {
      const uint32_t at = rng() % expected.size();
      const uint32_t count = 1 + rng() % 9000;
      ASSERT_EQ(root_.SeekFile(h, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
      std::vector<uint8_t> got(count);
      uint32_t read = 0;
      ASSERT_TRUE(root_.ReadFile(h, got.data(), count, &read));
      // A read past the end is cut short, not refused: in the 4097-byte file, 500 bytes asked at
      // 4000 give 97.
      const uint32_t want = std::min<uint32_t>(count, static_cast<uint32_t>(expected.size() - at));
      ASSERT_EQ(read, want);
      ASSERT_EQ(0, std::memcmp(got.data(), expected.data() + at, want)) << i << " at " << at;
    }
    EXPECT_EQ(root_.SeekFile(h, 0, 2), static_cast<int32_t>(expected.size()));
    uint8_t byte;
    // Starts nonzero to show that a read at the end succeeds and still sets the count to 0.
    uint32_t read = 7;
    EXPECT_TRUE(root_.ReadFile(h, &byte, 1, &read));
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(root_.SeekFile(h, -1, 0), -1);
    EXPECT_TRUE(root_.CloseFile(h));
  }
}

}  // namespace
}  // namespace kaz
