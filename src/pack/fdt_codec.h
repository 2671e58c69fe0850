// Descriptor records of the FDT: {encodedSize:2, crc:4, AES form of the 45-byte plaintext}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/rw_filter.h"
#include "foundation/buffer.h"
#include "pack/pack_format.h"

namespace kaz {

enum class FdtDecodeResult {
  kOk,
  kBadSize,       // encodedSize 0 or above 506, a record past the end, a plaintext under 29 bytes
  kDecryptFailed, // the filter's Decode failed (its code is set)
  kBadCrc,        // the CRC-32 of the decoded bytes differs from the record's
  kNoMemory,      // a scratch buffer could not be had (code 28)
};

// Encodes and decodes records with the pack's AES filter (not owned). Keeps two scratch buffers
// between calls, so one codec serves a whole table without allocating per record. Not copyable.
class FdtCodec {
 public:
  explicit FdtCodec(IRWFilter* aes) : aes_(aes) {}
  FdtCodec(const FdtCodec&) = delete;
  FdtCodec& operator=(const FdtCodec&) = delete;

  // Writes the record of `fields` to out[0..kFdtRecordSize). False when the filter fails (its
  // code is set) or does not produce the 49 bytes a record holds (code 18).
  bool Encode(const EntryFields& fields, uint8_t out[kFdtRecordSize]);

  // Decodes the record at data[pos..size) into `fields`; on kOk `next` is the position of the
  // following record. Sets no code for kBadSize and kBadCrc (the caller chooses).
  FdtDecodeResult Decode(const uint8_t* data, size_t size, size_t pos, EntryFields* fields, size_t* next);

 private:
  IRWFilter* aes_;
  Buffer in_;
  Buffer out_;
};

}  // namespace kaz
