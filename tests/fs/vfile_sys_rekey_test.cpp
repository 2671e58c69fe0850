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

// Values stay in 0 to 12, so the data is repetitive enough to compress, and the same n and seed
// give the same bytes. ExpectContent relies on that to rebuild each file's content instead of
// keeping a copy.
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
// A file's index here is also its content seed, in SetUp and in ExpectContent. At 4096 bytes a
// slice, the 20000 bytes of the sliced file make five slices, the last of 3616 bytes.
const FileSpec kFiles[] = {
    {u"\\aes", 3, 0, 5000},          {u"\\aes_sliced", 3, 4096, 20000},
    {u"\\zlib", 1, 0, 7000},         {u"\\plain", 0, 0, 300},
    {u"\\aes_empty", 3, 0, 0},
};

const uint8_t kOld[] = "old key text";
const uint8_t kNew[] = "a different, longer key text!";

// The content of the file at `path`, read whole through a handle (more is asked for than it holds,
// so that a longer file shows); *ok false when it cannot be opened or read.
std::vector<uint8_t> ReadWhole(VFileSys& fs, const char16_t* path, uint32_t size, bool* ok) {
  *ok = false;
  const uint32_t h = fs.OpenFile(path);
  if (h == 0) return {};
  std::vector<uint8_t> got(size + 10);
  uint32_t read = 0;
  *ok = fs.ReadFile(h, got.data(), static_cast<uint32_t>(got.size()), &read);
  got.resize(read);
  fs.CloseFile(h);
  return got;
}

class RekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    pack_ = dir_ / u"p.kaz";
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    PackCreateParams params{};
    params.unitSize = 512;
    // The array ends in a terminating null, so one is taken off here and in each Load and
    // UpdateKey call.
    std::memcpy(params.keyText, kOld, sizeof kOld - 1);
    params.keyLength = sizeof kOld - 1;
    ASSERT_NE(fs.CreateAndLoad(pack_, params), 0u);
    for (size_t i = 0; i < std::size(kFiles); ++i) {
      ASSERT_TRUE(fs.CreateFile(kFiles[i].path, false, kFiles[i].filter, kFiles[i].slice));
      // The empty file is created but never written, so re-keying also meets an entry without
      // content.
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
      bool ok = false;
      const std::vector<uint8_t> got = ReadWhole(fs, kFiles[i].path, kFiles[i].size, &ok);
      ASSERT_TRUE(ok) << i;
      EXPECT_EQ(got, Bytes(kFiles[i].size, static_cast<uint32_t>(i))) << i;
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

// Unsliced AES files are re-encrypted in runs of this many bytes here.
constexpr uint32_t kRun = 4096;

// A pack of every kind of file, unsliced AES ones of sizes around the 16-byte block and one of
// several re-encryption runs; one AES file's stored padding is not zeros (a writer that left
// garbage there), which an encryption of its content under the new key does not keep.
struct MixedFile {
  const char16_t* path;
  uint8_t filter;
  uint32_t slice;
  uint32_t size;
};
const MixedFile kMixed[] = {
    {u"\\a1", 3, 0, 1},         {u"\\a16", 3, 0, 16},          {u"\\a17", 3, 0, 17},
    {u"\\zlib", 1, 0, 3000},    {u"\\a_big", 3, 0, 3 * kRun + 7},
    {u"\\sliced", 3, 4096, 10000}, {u"\\plain", 0, 0, 300},    {u"\\a_empty", 3, 0, 0},
    {u"\\a_dirty", 3, 0, 5003},
};
const char16_t kDirty[] = u"\\a_dirty";

// A Buffer holding a copy of some bytes.
struct Held {
  explicit Held(const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(b.SetBufferSize(static_cast<uint32_t>(bytes.size())));
    std::memcpy(b.Data(), bytes.data(), bytes.size());
    b.SetSize(static_cast<uint32_t>(bytes.size()));
  }
  Buffer b;
};

std::vector<uint8_t> ToVector(const Buffer& b) { return {b.Data(), b.Data() + b.Size()}; }

std::vector<uint8_t> Content(size_t i) { return Bytes(kMixed[i].size, static_cast<uint32_t>(100 + i)); }

// AES-encrypted content as the filter encodes it, but with `fill` in the padding of the last block.
std::vector<uint8_t> EncryptWithPadding(const uint8_t* key, uint32_t keyLength, std::vector<uint8_t> content,
                                        uint8_t fill) {
  AESFilter aes;
  EXPECT_TRUE(aes.SetKey(key, keyLength));
  const size_t n = content.size();
  content.resize((n + 15) / 16 * 16, fill);
  EXPECT_TRUE(aes.EncryptBlocks(content.data(), content.data(), static_cast<uint32_t>(content.size())));
  content.push_back(static_cast<uint8_t>(content.size() - n));
  return content;
}

class MixedRekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    pack_ = dir_ / u"p.kaz";
    VFileSys::SetReencryptRunForTesting(kRun);
  }
  void TearDown() override { VFileSys::SetReencryptRunForTesting(0); }

  // A pack at `path` under `key` holding kMixed; the dirty-padding file is stored with garbage
  // padding when `dirty`, else written as any other file.
  void MakeMixed(const std::u16string& path, const uint8_t* key, uint32_t keyLength, bool dirty) {
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    PackCreateParams params{};
    params.unitSize = 512;
    std::memcpy(params.keyText, key, keyLength);
    params.keyLength = keyLength;
    ASSERT_NE(fs.CreateAndLoad(path, params), 0u);
    for (size_t i = 0; i < std::size(kMixed); ++i) {
      ASSERT_TRUE(fs.CreateFile(kMixed[i].path, false, kMixed[i].filter, kMixed[i].slice));
      if (kMixed[i].size == 0) continue;
      if (dirty && std::u16string(kMixed[i].path) == kDirty) {
        ASSERT_TRUE(fs.WriteStoredData(kMixed[i].path, Held(EncryptWithPadding(key, keyLength, Content(i), 0xA5)).b,
                                       kMixed[i].size));
      } else {
        ASSERT_TRUE(fs.WriteFile(kMixed[i].path, Held(Content(i)).b));
      }
    }
    ASSERT_TRUE(fs.Unload());
  }

  void ExpectMixedContent(VFileSys& fs) {
    for (size_t i = 0; i < std::size(kMixed); ++i) {
      bool ok = false;
      const std::vector<uint8_t> got = ReadWhole(fs, kMixed[i].path, kMixed[i].size, &ok);
      ASSERT_TRUE(ok) << i;
      EXPECT_EQ(got, Content(i)) << i;
    }
  }

  support::TempDir dir_;
  std::u16string pack_;
  IdAllocator ids_, handles_;
  FileDataCache cache_{1 << 20};
  ReadStatistics stats_;
};

TEST_F(MixedRekeyTest, StoredBytesAreThoseOfAPackWrittenUnderTheNewKey) {
  MakeMixed(pack_, kOld, sizeof kOld - 1, true);
  const std::u16string fresh = dir_ / u"fresh.kaz";
  MakeMixed(fresh, kNew, sizeof kNew - 1, false);
  {
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr), 0u);
    ASSERT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
    ExpectMixedContent(fs);
    ASSERT_TRUE(fs.Unload());
  }
  VFileSys fs(&ids_, &handles_, &cache_, &stats_);
  ASSERT_NE(fs.Load(pack_, kNew, sizeof kNew - 1, true, nullptr), 0u);
  ExpectMixedContent(fs);
  VFileSys other(&ids_, &handles_, &cache_, &stats_);
  ASSERT_NE(other.Load(fresh, kNew, sizeof kNew - 1, true, nullptr), 0u);
  AESFilter aes;
  ASSERT_TRUE(aes.SetKey(kNew, sizeof kNew - 1));
  for (size_t i = 0; i < std::size(kMixed); ++i) {
    SCOPED_TRACE(i);
    Buffer got, expected;
    uint32_t gotSize = 0, expectedSize = 0;
    ASSERT_TRUE(fs.ReadStoredData(kMixed[i].path, &got, &gotSize));
    ASSERT_TRUE(other.ReadStoredData(kMixed[i].path, &expected, &expectedSize));
    EXPECT_EQ(ToVector(expected), ToVector(got));
    EXPECT_EQ(expectedSize, gotSize);
    if (kMixed[i].filter == 3 && kMixed[i].slice == 0 && kMixed[i].size != 0) {
      // An unsliced file is its whole content encrypted under the new key.
      Buffer encoded;
      ASSERT_TRUE(aes.Encode(Held(Content(i)).b, encoded));
      EXPECT_EQ(ToVector(encoded), ToVector(got));
    }
  }
}

// A stored form that no read of the file accepts fails the re-key with the read's code, and the
// files re-encrypted before it keep their old bytes.
TEST_F(MixedRekeyTest, AMalformedAesFileFailsTheRekeyAsItsReadFails) {
  const std::vector<uint8_t> good = EncryptWithPadding(kOld, sizeof kOld - 1, Bytes(5000, 7), 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    uint32_t contentSize;
    int32_t code;
  };
  std::vector<uint8_t> wrongPadding = good;
  wrongPadding.back() = 16;
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  const Case cases[] = {
      {"not 16n + 1 bytes", cut, 5000, EmptyInput},
      {"padding count 16", wrongPadding, 5000, EmptyInput},
      {"padding count against the content size", good, 4999, ReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string pack = dir_ / (u"m" + std::u16string(1, static_cast<char16_t>(u'0' + (&c - cases))) + u".kaz");
    {
      VFileSys fs(&ids_, &handles_, &cache_, &stats_);
      PackCreateParams params{};
      params.unitSize = 512;
      std::memcpy(params.keyText, kOld, sizeof kOld - 1);
      params.keyLength = sizeof kOld - 1;
      ASSERT_NE(fs.CreateAndLoad(pack, params), 0u);
      ASSERT_TRUE(fs.CreateFile(u"\\good", false, 3, 0));
      ASSERT_TRUE(fs.WriteFile(u"\\good", Held(Bytes(3000, 8)).b));
      ASSERT_TRUE(fs.CreateFile(u"\\bad", false, 3, 0));
      ASSERT_TRUE(fs.WriteStoredData(u"\\bad", Held(c.stored).b, c.contentSize));
      SetLastErrorCode(Success);
      EXPECT_FALSE(fs.UpdateKey(kNew, sizeof kNew - 1));
      EXPECT_EQ(c.code, GetLastErrorCode());
      ASSERT_TRUE(fs.Unload());
    }
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_NE(fs.Load(pack, kOld, sizeof kOld - 1, true, nullptr), 0u);
    Buffer stored;
    uint32_t contentSize = 0;
    ASSERT_TRUE(fs.ReadStoredData(u"\\bad", &stored, &contentSize));
    EXPECT_EQ(c.stored, ToVector(stored));
    const uint32_t h = fs.OpenFile(u"\\good");
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got(3010);
    uint32_t read = 0;
    ASSERT_TRUE(fs.ReadFile(h, got.data(), static_cast<uint32_t>(got.size()), &read));
    got.resize(read);
    EXPECT_EQ(Bytes(3000, 8), got);
    fs.CloseFile(h);
  }
}

// The disk fills up at points spread over the re-encryption (inside the runs of the large file
// too): the re-key fails, the files keep their content under the old key, and the pack loads.
TEST_F(MixedRekeyTest, ADiskThatFillsUpKeepsTheOldKeyAndEveryFile) {
  MakeMixed(pack_, kOld, sizeof kOld - 1, true);
  const std::vector<uint8_t> clean = support::ReadWholeFile(pack_);
  const auto load = [&](const std::shared_ptr<support::SpacePlan>& plan, VFileSys& fs) {
    fs.EngineForTesting().SetNativeIOFactory([plan] {
      return std::make_unique<support::OutOfSpaceIO>(std::make_unique<WindowsIO>(), plan);
    });
    return fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr) != 0;
  };
  uint64_t total = 0;
  {
    auto plan = std::make_shared<support::SpacePlan>();
    plan->flush = false;
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_TRUE(load(plan, fs));
    const uint64_t before = plan->written;
    ASSERT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
    total = plan->written - before;
    fs.Unload();
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
  }
  ASSERT_GT(total, static_cast<uint64_t>(kMixed[4].size));
  for (uint64_t room = 0; room < total; room += total / 30 + 1) {
    SCOPED_TRACE(room);
    auto plan = std::make_shared<support::SpacePlan>();
    plan->flush = false;
    {
      VFileSys fs(&ids_, &handles_, &cache_, &stats_);
      ASSERT_TRUE(load(plan, fs));
      plan->budget = plan->written + room;
      EXPECT_FALSE(fs.UpdateKey(kNew, sizeof kNew - 1));
      plan->budget = UINT64_MAX;
      plan->refused = 0;
      ExpectMixedContent(fs);
      EXPECT_TRUE(fs.Unload());
    }
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, true, nullptr), 0u);
    ExpectMixedContent(fs);
  }
}

// A process killed at any change of a re-key (its writes, the tables at the unload, the backup's
// removal) leaves a pack that the next load opens under the old key with every file as it was,
// or under the new key with every file as it was: never a mix, never a file lost.
TEST_F(MixedRekeyTest, AKillAtEveryChangeLeavesTheOldKeyOrTheNewOne) {
  MakeMixed(pack_, kOld, sizeof kOld - 1, false);
  const std::vector<uint8_t> clean = support::ReadWholeFile(pack_);
  const auto session = [&](const std::shared_ptr<support::CrashPlan>& plan) {
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    fs.EngineForTesting().SetNativeIOFactory([plan] {
      return std::make_unique<support::CrashSimulatingIO>(std::make_unique<WindowsIO>(), plan);
    });
    fs.EngineForTesting().SetFileRemover(
        [plan](const std::u16string& p) { return support::RemoveFileUnlessCrashed(*plan, p); });
    if (fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr) == 0) return false;
    const bool rekeyed = fs.UpdateKey(kNew, sizeof kNew - 1);
    return fs.Unload() && rekeyed;
  };
  auto counting = std::make_shared<support::CrashPlan>();
  ASSERT_TRUE(session(counting));
  const uint32_t total = counting->changes;
  ASSERT_GT(total, 4u);
  uint32_t newKeyed = 0;
  for (uint32_t k = 0; k <= total; ++k) {
    SCOPED_TRACE("kill after change " + std::to_string(k) + " of " + std::to_string(total));
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
    session(std::make_shared<support::CrashPlan>(support::CrashPlan{k}));
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    if (fs.Load(pack_, kOld, sizeof kOld - 1, true, nullptr) == 0) {
      ASSERT_EQ(GetLastErrorCode(), WrongKey);
      ASSERT_NE(fs.Load(pack_, kNew, sizeof kNew - 1, true, nullptr), 0u) << GetLastErrorCode();
      ++newKeyed;
    }
    ExpectMixedContent(fs);
  }
  EXPECT_GE(newKeyed, 1u) << total;  // at least the session that was not killed
  EXPECT_LT(newKeyed, total) << "kills early in the re-key leave the old key";
}

// Every read of the re-encryption fails in turn (the large file's runs are read while its new
// bytes are being written): the re-key fails, nothing changes.
TEST_F(MixedRekeyTest, AFailingReadKeepsTheOldKeyAndEveryFile) {
  MakeMixed(pack_, kOld, sizeof kOld - 1, true);
  const auto load = [&](const std::shared_ptr<support::ReadFaultPlan>& plan, VFileSys& fs) {
    fs.EngineForTesting().SetNativeIOFactory([plan] {
      return std::make_unique<support::FailingReadIO>(std::make_unique<WindowsIO>(), plan);
    });
    return fs.Load(pack_, kOld, sizeof kOld - 1, false, nullptr) != 0;
  };
  const std::vector<uint8_t> clean = support::ReadWholeFile(pack_);
  uint32_t total = 0;
  {
    auto plan = std::make_shared<support::ReadFaultPlan>();
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_TRUE(load(plan, fs));
    const uint32_t before = plan->reads;
    ASSERT_TRUE(fs.UpdateKey(kNew, sizeof kNew - 1));
    total = plan->reads - before;
    fs.Unload();
    ASSERT_TRUE(support::WriteWholeFile(pack_, clean));
  }
  ASSERT_GE(total, 3u);  // at least the two runs of the large file and its padding count
  for (uint32_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    auto plan = std::make_shared<support::ReadFaultPlan>();
    {
      VFileSys fs(&ids_, &handles_, &cache_, &stats_);
      ASSERT_TRUE(load(plan, fs));
      plan->failAt = plan->reads + k;
      EXPECT_FALSE(fs.UpdateKey(kNew, sizeof kNew - 1));
      EXPECT_EQ(ReadFailed, GetLastErrorCode());
      plan->failAt = 0;
      ExpectMixedContent(fs);
      EXPECT_TRUE(fs.Unload());
    }
    VFileSys fs(&ids_, &handles_, &cache_, &stats_);
    ASSERT_NE(fs.Load(pack_, kOld, sizeof kOld - 1, true, nullptr), 0u);
    ExpectMixedContent(fs);
  }
}

}  // namespace
}  // namespace kaz
