// Descriptor record encoding: plaintext, CRC-32, AES.
#include "pack/fdt_codec.h"

#include <cstring>

#include "filters/crc32.h"
#include "foundation/error.h"
#include "pack/byte_order.h"

namespace kaz {

bool FdtCodec::Encode(const EntryFields& fields, uint8_t out[kFdtRecordSize]) {
  if (!in_.SetBufferSize(kEntryPlainSize)) return false;
  EncodeEntryPlain(fields, in_.Data());
  in_.SetSize(kEntryPlainSize);
  // The CRC covers the plaintext, so Decode can compare it only after decrypting.
  const uint32_t crc = Crc32(in_.Data(), kEntryPlainSize);
  if (!aes_->Encode(in_, out_)) return false;
  // The caller's array has room for 55 - 6 = 49 encrypted bytes, so any other length must be
  // refused before the copy.
  if (out_.Size() != kFdtRecordSize - kFdtRecordPrefix) {
    SetLastErrorCode(BadFdtEntrySize);
    return false;
  }
  StoreU16(out, static_cast<uint16_t>(out_.Size()));
  StoreU32(out + 2, crc);
  std::memcpy(out + kFdtRecordPrefix, out_.Data(), out_.Size());
  return true;
}

FdtDecodeResult FdtCodec::Decode(const uint8_t* data, size_t size, size_t pos, EntryFields* fields,
                                 size_t* next) {
  // Testing pos > size first keeps the unsigned subtraction from wrapping.
  if (pos > size || size - pos < kFdtRecordPrefix) return FdtDecodeResult::kBadSize;
  const uint32_t encodedSize = LoadU16(data + pos);
  // With size 110 and pos 55, 49 bytes remain after the prefix: an encodedSize of 49 passes, 50 is
  // refused.
  if (encodedSize == 0 || encodedSize > kMaxEncodedEntrySize ||
      size - pos - kFdtRecordPrefix < encodedSize) {
    return FdtDecodeResult::kBadSize;
  }
  const uint32_t crc = LoadU32(data + pos + 2);
  if (!in_.SetBufferSize(encodedSize)) return FdtDecodeResult::kNoMemory;
  std::memcpy(in_.Data(), data + pos + kFdtRecordPrefix, encodedSize);
  in_.SetSize(encodedSize);
  if (!aes_->Decode(in_, out_, kEntryPlainSize)) {
    // The filter reports every failure as false; only the error code tells a lack of memory from
    // data that does not decrypt.
    return GetLastErrorCode() == OutOfMemory ? FdtDecodeResult::kNoMemory
                                             : FdtDecodeResult::kDecryptFailed;
  }
  if (Crc32(out_.Data(), out_.Size()) != crc) return FdtDecodeResult::kBadCrc;
  // DecodeEntryPlain checks no length and reads bytes 0 to 28, so shorter plaintext must stop
  // here.
  if (out_.Size() < kEntryMinPlainSize) return FdtDecodeResult::kBadSize;
  DecodeEntryPlain(out_.Data(), fields);
  *next = pos + kFdtRecordPrefix + encodedSize;
  return FdtDecodeResult::kOk;
}

}  // namespace kaz
