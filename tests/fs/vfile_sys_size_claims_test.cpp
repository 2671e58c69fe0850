// Entries whose sizes claim far more than their stored bytes can decode to (a content or slice
// size near 4 GiB behind a few KiB): the read fails with the filter's code and its log line, and
// no fetch obtains room for the claim.
#include "fs/vfile_sys_fixture.h"
#include "foundation/log_capture.h"
#include "pack/v1_pack_builder.h"

namespace kaz {
namespace {

using namespace vfstest;

// No fetch may obtain more than this for a file whose stored bytes are a few KiB (zlib's 1032:1
// makes a few MiB the most they could decode to).
constexpr uint32_t kMaxRoom = 8u << 20;

std::vector<uint8_t> EncodedBy(RWFilterMgr& mgr, uint8_t filter, const std::vector<uint8_t>& plain) {
  Held in(plain);
  Buffer out;
  EXPECT_TRUE(mgr.GetFilter(filter)->Encode(in.buffer, out));
  return std::vector<uint8_t>(out.Data(), out.Data() + out.Size());
}

// An LZMA stream whose header announces `announced` bytes.
std::vector<uint8_t> Announcing(std::vector<uint8_t> stream, uint64_t announced) {
  for (int i = 0; i < 8; ++i) stream.at(6 + i) = static_cast<uint8_t>(announced >> (8 * i));
  return stream;
}

// The stored form of a sliced file: the table of the slices' lengths, then the slices.
std::vector<uint8_t> Sliced(const std::vector<std::vector<uint8_t>>& slices) {
  std::vector<uint8_t> out(4 * slices.size());
  for (size_t i = 0; i < slices.size(); ++i) StoreU32(out.data() + 4 * i, static_cast<uint32_t>(slices[i].size()));
  for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool Logged(test::LogCapture& log, const std::u16string& text) {
  for (const auto& line : log.Lines()) {
    if (line.find(text) != std::u16string::npos) return true;
  }
  return false;
}

struct ClaimCase {
  const char* name;
  uint8_t filter;
  uint32_t slice;
  uint32_t claimedSize;
  uint32_t readAt;  // where 10 bytes are read
  int32_t code;
};

std::vector<uint8_t> StoredForm(RWFilterMgr& mgr, const ClaimCase& c) {
  const auto piece = Content(3000, 7);
  std::vector<uint8_t> one = EncodedBy(mgr, c.filter, piece);
  if (c.filter == kFilterLzma) one = Announcing(one, c.slice != 0 ? c.slice : c.claimedSize);
  if (c.slice == 0) return one;
  const uint64_t k = (static_cast<uint64_t>(c.claimedSize) + c.slice - 1) / c.slice;
  return Sliced(std::vector<std::vector<uint8_t>>(k, one));
}

TEST_F(VFileSysTest, SizesTheStoredBytesCannotProduceFailBeforeTheirRoomIsAllocated) {
  const ClaimCase cases[] = {
      {"unsliced zlib claiming near 4 GiB", kFilterZlib, 0, 0xFFFFF000u, 0, ZlibDecodeFailed},
      {"unsliced LZMA announcing near 4 GiB", kFilterLzma, 0, 0xFFFFF000u, 0, LzmaDecodeFailed},
      {"unsliced AES claiming near 4 GiB", kFilterAes, 0, 0xFFFFF000u, 0, ReadFailed},
      // A read across the boundary of two slices of 2 GiB needs both.
      {"zlib sliced at 2 GiB, read across a boundary", kFilterZlib, 0x7FFFF001u, 0xFFFFF000u,
       0x7FFFF001u - 5, ZlibDecodeFailed},
      {"AES sliced at 2 GiB, read across a boundary", kFilterAes, 0x7FFFF001u, 0xFFFFF000u,
       0x7FFFF001u - 5, ReadFailed},
      {"LZMA sliced at 256 MiB announcing its slice size", kFilterLzma, 0x10000000u, 0xF0000000u,
       0, LzmaDecodeFailed},
  };
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(KeyBytes(), KeyLength()));
  for (const ClaimCase& c : cases) {
    for (const bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readOnly ? ", read-only" : ", writable"));
      pack_ = dir_ / (std::u16string(u"claims") + (readOnly ? u"r" : u"w") +
                      static_cast<char16_t>(u'a' + (&c - cases)) + u".kaz");
      {
        CountingVFileSys& writer = CreatePack();
        ASSERT_TRUE(writer.CreateFile(u"\\f", false, c.filter, c.slice));
        ASSERT_TRUE(writer.WriteStoredData(u"\\f", Held(StoredForm(mgr, c)).buffer, c.claimedSize))
            << GetLastErrorCode();
      }
      UnmountAll();
      CountingVFileSys& fs = Mount(readOnly);
      const uint32_t h = fs.OpenFile(u"\\f");
      ASSERT_NE(h, 0u);
      ASSERT_EQ(fs.GetFileSize(h), c.claimedSize);
      test::LogCapture log;
      bool ok = true;
      SetLastErrorCode(Success);
      const auto got = ReadAt(fs, h, c.readAt, 10, &ok);
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastErrorCode(), c.code);
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(Logged(log, u"VFileSys::InternalReadFile() 解压"));
      // Unsliced files of that size are read as a stream (AES block by block), never decoded whole.
      const bool streamed = c.slice == 0;
      EXPECT_EQ(fs.calls.empty(), streamed);
      for (const auto& call : fs.calls) EXPECT_LE(call.capacity, kMaxRoom);
      UnmountAll();
    }
  }
}

// A version-1 pack whose entry claims near 4 GiB reads, once upgraded, through the same decoders
// (as a stream, at that size).
TEST_F(VFileSysTest, AnUpgradedPackClaimingNear4GiBFailsItsReadWithoutTheRoom) {
  v1test::V1Options options;
  options.compression = 0;  // zlib
  v1test::V1PackBuilder builder(options);
  const int file = builder.AddFile(u"big.bin", -1, Content(3000, 9));
  builder.SetContentSize(file, 0xFFFFF000u);
  pack_ = dir_ / u"old.kaz";
  ASSERT_TRUE(support::WriteWholeFile(pack_, builder.Build()));
  {
    {
      VFileSys upgrader(&fsIds_, &handles_, nullptr, nullptr);
      ASSERT_TRUE(upgrader.UpgradeToVer2(nullptr, pack_, false, KeyBytes(), KeyLength()))
          << GetLastErrorCode();
    }
    auto fs = NewFs();
    uint32_t count = 0;
    ASSERT_NE(fs->Load(pack_, nullptr, 0, true, &count), 0u) << GetLastErrorCode();
    const uint32_t h = fs->OpenFile(u"\\big.bin");
    ASSERT_NE(h, 0u);
    ASSERT_EQ(fs->GetFileSize(h), 0xFFFFF000u);
    bool ok = true;
    SetLastErrorCode(Success);
    EXPECT_TRUE(ReadAt(*fs, h, 0, 10, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastErrorCode(), ZlibDecodeFailed);
    EXPECT_TRUE(fs->calls.empty()) << "decoded whole instead of as a stream";
    EXPECT_TRUE(fs->Unload());
  }
}

}  // namespace
}  // namespace kaz
