// Descriptor records: 55 bytes, CRC over the whole 45-byte plaintext, AES.
#include "filters/aes_filter.h"
#include "filters/crc32.h"
#include "pack/byte_order.h"
#include "pack/fdt_codec.h"
#include "pack_test_util.h"

namespace kaz::packtest {
namespace {

// Tests the codec that turns one entry into an encrypted record and back. The fixture keys an AES
// filter that each test hands to FdtCodec; SetUp must succeed first, as encoding and decoding both
// go through that filter. One test follows a good record through both directions, the other
// damages records to reach each refusal.
class FdtCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(aes_.SetKey(reinterpret_cast<const uint8_t*>(kKey.data()), 13)); }
  AESFilter aes_;
};

TEST_F(FdtCodecTest, RecordLayoutAndRoundTrip) {
  // The first block needs more than 32 bits, so a codec that cut offsets short would fail the
  // round trip.
  EntryFields f{7, 1000, 600, kEntryFiltered, 0x123456789ull, 1, 65536};
  FdtCodec codec(&aes_);
  uint8_t record[kFdtRecordSize];
  ASSERT_TRUE(codec.Encode(f, record));
  // 45 bytes are padded to 48 for AES and followed by one byte holding the padding count, 3. With
  // the 2-byte size and 4-byte CRC in front, the record is 55 bytes.
  EXPECT_EQ(49, LoadU16(record));
  uint8_t plain[kEntryPlainSize];
  EncodeEntryPlain(f, plain);
  EXPECT_EQ(Crc32(plain, sizeof(plain)), LoadU32(record + 2));  // the 16 reserved zeros count
  EXPECT_EQ(3, record[kFdtRecordSize - 1]);                     // padding of the last AES block
  EntryFields back;
  size_t next = 0;
  ASSERT_EQ(FdtDecodeResult::kOk, codec.Decode(record, sizeof(record), 0, &back, &next));
  EXPECT_EQ(55u, next);
  EXPECT_EQ(f.index, back.index);
  EXPECT_EQ(f.firstBlock, back.firstBlock);
  EXPECT_EQ(f.sliceSize, back.sliceSize);
  EXPECT_EQ(f.filterType, back.filterType);
}

TEST_F(FdtCodecTest, DecodingRefusesBadRecords) {
  FdtCodec codec(&aes_);
  uint8_t record[kFdtRecordSize];
  ASSERT_TRUE(codec.Encode(EntryFields{1, 2, 3, kEntryPlain, 4, 0, 0}, record));
  EntryFields f;
  size_t next = 0;
  uint8_t copy[kFdtRecordSize];
  std::memcpy(copy, record, sizeof(copy));
  copy[10] ^= 0x40;  // ciphertext damaged: other plaintext
  EXPECT_EQ(FdtDecodeResult::kBadCrc, codec.Decode(copy, sizeof(copy), 0, &f, &next));
  EXPECT_EQ(FdtDecodeResult::kBadSize, codec.Decode(record, 54, 0, &f, &next));
  // From offset 50 only 5 bytes remain, less than the 6 of size and CRC.
  EXPECT_EQ(FdtDecodeResult::kBadSize, codec.Decode(record, sizeof(record), 50, &f, &next));
  std::memcpy(copy, record, sizeof(copy));
  // 48 leaves no room for the padding count after whole 16-byte blocks; 49 would.
  StoreU16(copy, 48);  // not an AES length
  EXPECT_EQ(FdtDecodeResult::kDecryptFailed, codec.Decode(copy, sizeof(copy), 0, &f, &next));
  // A plaintext of 16 bytes with a matching CRC is still too short for an entry.
  Buffer in, out;
  ASSERT_TRUE(in.SetBufferSize(16));
  std::memset(in.Data(), 0, 16);
  in.SetSize(16);
  ASSERT_TRUE(aes_.Encode(in, out));
  // The size field takes the filter's real output length, so the record is consistent and only the
  // entry's length is wrong.
  std::vector<uint8_t> shortRecord(6 + out.Size());
  StoreU16(shortRecord.data(), static_cast<uint16_t>(out.Size()));
  StoreU32(shortRecord.data() + 2, Crc32(in.Data(), 16));
  std::memcpy(shortRecord.data() + 6, out.Data(), out.Size());
  EXPECT_EQ(FdtDecodeResult::kBadSize, codec.Decode(shortRecord.data(), shortRecord.size(), 0, &f, &next));
}

}  // namespace
}  // namespace kaz::packtest
