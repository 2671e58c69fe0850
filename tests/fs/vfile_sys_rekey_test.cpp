// Re-keying a pack: AES-encrypted files are encrypted again under the new key, all or nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters/aes_filter.h"
#include "foundation/error.h"
#include "fs/vfile_sys.h"
#include "io/windows_io.h"
#include "support/io_wrappers.h"
#include "support/temp_dir.h"

namespace kaz {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % 13);
  return out;
}

struct FileSpec {
  const char16_t* path;
  uint8_t filter;
  uint32_t slice;
  size_t size;
};
const FileSpec kFiles[] = {
    {u"\\aes", 3, 0, 5000},          {u"\\aes_sliced", 3, 4096, 20000},
    {u"\\zlib", 1, 0, 7000},         {u"\\plain", 0, 0, 300},
    {u"\\aes_empty", 3, 0, 0},
};

const uint8_t kOld[] = "old key text";
const uint8_t kNew[] = "a different, longer key text!";

class RekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    pack_ = dir_ / u"p.kaz";
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    PackCreateParams params{};
    params.unitSize = 512;
    std::memcpy(params.keyText, kOld, sizeof kOld - 1);
    params.keyLength = sizeof kOld - 1;
    ASSERT_NE(fs.CreateAndLoad(pack_, params), 0u);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      ASSERT_TRUE(fs.CreateFile(kFiles[i].path, false, kFiles[i].filter, kFiles[i].slice));
      if (kFiles[i].size == 0) continue;
      const auto data = Bytes(kFiles[i].size, static_cast<uint32_t>(i));
      Buffer b;
      ASSERT_TRUE(b.SetBufferSize(static_cast<uint32_t>(data.size())));
      std::memcpy(b.Data(), data.data(), data.size());
      b.SetSize(static_cast<uint32_t>(data.size()));
      ASSERT_TRUE(fs.WriteFile(kFiles[i].path, b));
    }
    ASSERT_TRUE(fs.Unload());
  }

  void ExpectContent(VFileSys& fs) {
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      const uint32_t h = fs.OpenFile(kFiles[i].path);
      ASSERT_NE(h, 0u);
      std::vector<uint8_t> got(kFiles[i].size + 10);
      uint32_t read = 0;
      ASSERT_TRUE(fs.ReadFile(h, got.data(), static_cast<uint32_t>(got.size()), &read)) << i;
      got.resize(read);
      EXPECT_EQ(got, Bytes(kFiles[i].size, static_cast<uint32_t>(i))) << i;
      fs.CloseFile(h);
    }
  }

  support::TempDir dir_;
  std::u16string pack_;
  IdAllocator ids_, handles_;
  FileDataCache cache_{1 << 20};
  ReadStatistics stats_;
};

TEST_F(RekeyTest, FilesReadBackUnderTheNewKeyAndTheOldKeyNoLongerOpens) {
  {
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr), 0u);
    ASSERT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
    ExpectContent(fs);  // still loaded
    // The sliced file is stored as its slices encrypted one by one under the new key.
    AESFilter aes;
    ASSERT_TRUE(aes.SetKey(kNew, sizeof kNew - 1));
    const std::vector<uint8_t> content = Bytes(20000, 1);
    std::vector<Buffer> slices(5);
    for (size_t i = 0; i < 5; ++i) {
      Buffer in;
      const size_t n = std::min<size_t>(4096, 20000 - i * 4096);
      ASSERT_TRUE(in.SetBufferSize(static_cast<uint32_t>(n)));
      std::memcpy(in.Data(), content.data() + i * 4096, n);
      in.SetSize(static_cast<uint32_t>(n));
      ASSERT_TRUE(aes.Encode(in, slices[i]));
    }
    Buffer expected, stored;
    uint32_t contentSize = 0;
    ASSERT_TRUE(VFileSys::JoinSlices(slices, &expected));
    ASSERT_TRUE(fs.ReadStoredData(u"\\aes_sliced", &stored, &contentSize));
    EXPECT_EQ(std::vector<uint8_t>(expected.Data(), expected.Data() + expected.Size()),
              std::vector<uint8_t>(stored.Data(), stored.Data() + stored.Size()));
    EXPECT_EQ(20000u, contentSize);
    ASSERT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));  // the same key again changes nothing
    ASSERT_TRUE(fs.Unload());
  }
  VFileSys fs(&ids_, &handles_, &cache_, &stats_);
  SetLastErrorCode(Success);
  EXPECT_EQ(fs.Load(pack_, kOld, sizeof kOld - 1, true, nullptr), 0u);
  EXPECT_EQ(GetLastErrorCode(), WrongKey);
  ASSERT_NE(fs.Load(pack_, kNew, sizeof kNew - 1, true, nullptr), 0u);
  ExpectContent(fs);
}

TEST_F(RekeyTest, AFailedReencryptionKeepsTheOldKeyAndEveryFile) {
  // A run without failure counts the writes of the re-encryption (without the Unload).
  uint32_t total = 0;
  {
    auto counting = std::make_shared<support::FaultPlan>();
    const std::vector<uint8_t> clean = support::ReadWholeFile(pack_);
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    fs.EngineForTesting().SetNativeIOFactory([counting] {
      return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), counting);
    });
    ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr), 0u);
    const uint32_t before = counting->calls;
    ASSERT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
    total = counting->calls - before;
    fs.Unload();
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
  }
  ASSERT_GE(total, 3u);  // at least the mark and the two AES files
  // Fail each write of the re-encryption in turn, from the first on.
  for (uint32_t k = 1; k <= total; ++k) {
    auto plan = std::make_shared<support::FaultPlan>();
    {
      VFileSys fs(&ids_, &handles_, &cache_, &stats_);
      fs.EngineForTesting().SetNativeIOFactory([plan] {
        return std::make_unique<support::FaultInjectingIO>(std::make_unique<WindowsIO>(), plan);
      });
      ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr), 0u);
      plan->failAt = plan->calls + k;
      EXPECT_FALSE(fs.UpdateKey(kNew, sizeof kNew - 1)) << k;
      plan->failAt = 0;
      ExpectContent(fs);
      EXPECT_TRUE(fs.Unload());
    }
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, true, nullptr), 0u) << k;
    ExpectContent(fs);
  }
}

}  // namespace
}  // namespace kaz
