// The on-disk records of a pack (format version 2): header, block header, descriptor entry
// plaintext, backup free-block record. Pure encoding and decoding over byte buffers.
#pragma once

#include <cstdint>
#include <string>

namespace kaz {

constexpr uint32_t kPackHeaderSize = 156;
constexpr uint32_t kDirtyByteOffset = 89;
constexpr uint32_t kPackVersion = 2;
constexpr uint64_t kDefaultDataStart = 4096;

constexpr uint32_t kBlockHeaderSize = 16;

// A descriptor record is {encodedSize:2, crc:4, encrypted:encodedSize}; as written the 45-byte
// plaintext encrypts to 49 bytes, so each record is 55 bytes.
constexpr uint32_t kEntryPlainSize = 45;
constexpr uint32_t kEntryMinPlainSize = 29;  // the fields up to and including sliceSize
constexpr uint32_t kFdtRecordPrefix = 6;
constexpr uint32_t kFdtRecordSize = 55;
constexpr uint32_t kMaxEncodedEntrySize = 506;

// Name records: {length:2, UTF-8 bytes}. Readers accept up to 511 bytes; this library writes at
// most 510 so that every name it writes is readable by any reader of the format.
constexpr uint32_t kNameRecordPrefix = 2;
constexpr uint32_t kMaxNameBytes = 511;
constexpr uint32_t kMaxWrittenNameBytes = 510;

constexpr uint32_t kBackupFreeRecordSize = 12;

// Entry flags (the Windows attribute values, reported as the entry's attributes).
enum : uint32_t {
  kEntryDirectory = 0x10,
  kEntryPlain = 0x80,
  kEntryFiltered = 0x800,
};

// The 156-byte header at offset 0 of a pack ("KAZ_HEAD"). Reserved bytes are kept so that a
// header read and written back is unchanged byte for byte.
struct PackHeader {
  uint8_t magic[4] = {0, 0, 0, 0};
  uint32_t version = 0;
  uint32_t unitSize = 0;
  uint32_t reserved12 = 0;
  uint64_t dataStart = 0;
  uint64_t fblHead = 0;
  uint64_t fdtOffset = 0;
  uint32_t fdtSize = 0;
  uint64_t nameTableOffset = 0;
  uint32_t nameTableSize = 0;
  uint8_t packType = 0;
  uint8_t keyDigest[16] = {};
  uint8_t uuid[16] = {};
  uint8_t dirty = 0;
  uint8_t reserved90[66] = {};
};

void EncodePackHeader(const PackHeader& header, uint8_t out[kPackHeaderSize]);
void DecodePackHeader(const uint8_t in[kPackHeaderSize], PackHeader* header);

// The identity check every reader of a version-2 header makes: 0 when the magic is "kaz " and the
// version 2 or more, else the code to report (16 bad magic, 34 wrong version).
int32_t CheckPackHeaderIdentity(const PackHeader& header);

// Fills `header` as a new, empty pack: magic, version 2, the given geometry, tables at dataStart,
// everything else zero. The caller sets keyDigest and uuid.
void InitNewPackHeader(PackHeader* header, uint32_t unitSize, uint64_t dataStart, uint8_t packType);

// Block header {"data", unitCount, next}.
void EncodeBlockHeader(uint32_t unitCount, uint64_t next, uint8_t out[kBlockHeaderSize]);
// False when the tag is not "data" (the fields are set in any case).
bool DecodeBlockHeader(const uint8_t in[kBlockHeaderSize], uint32_t* unitCount, uint64_t* next);

// Payload bytes of a block of `unitCount` units: unitCount * unitSize - 16 (64-bit, so that no
// product overflows). REQUIRES: unitCount >= 1 and unitSize > 16.
inline uint64_t BlockCapacity(uint32_t unitCount, uint32_t unitSize) {
  return static_cast<uint64_t>(unitCount) * unitSize - kBlockHeaderSize;
}

// The smallest unit count whose block holds `bytes` payload bytes: (bytes + u + 15) / u.
inline uint64_t UnitsForBytes(uint64_t bytes, uint32_t unitSize) {
  return (bytes + unitSize + kBlockHeaderSize - 1) / unitSize;
}

// The seven fields of a descriptor entry ("KAZ_FDT_ENTRY").
struct EntryFields {
  uint32_t index = 0;
  uint32_t contentSize = 0;
  uint32_t storedSize = 0;
  uint32_t flags = 0;
  uint64_t firstBlock = 0;
  uint8_t filterType = 0;
  uint32_t sliceSize = 0;
};

// The 45-byte plaintext, reserved bytes zero.
void EncodeEntryPlain(const EntryFields& fields, uint8_t out[kEntryPlainSize]);
// REQUIRES: `in` holds at least kEntryMinPlainSize bytes; bytes after sliceSize are ignored.
void DecodeEntryPlain(const uint8_t* in, EntryFields* fields);

// A free block of the pack: where it starts and how many units it has.
struct FreeBlock {
  uint64_t offset = 0;
  uint32_t unitCount = 0;
};

// The 12-byte record of a free block in the backup file {offset:8, unitCount:4}.
void EncodeBackupFreeRecord(const FreeBlock& block, uint8_t out[kBackupFreeRecordSize]);
FreeBlock DecodeBackupFreeRecord(const uint8_t in[kBackupFreeRecordSize]);

// The backup file of a pack: the pack path without its extension (the text from the last dot on,
// when that dot follows the last backslash, or the last slash if there is no backslash) followed
// by "_KAZ_BAK.tmp". D:\game\data.kaz gives D:\game\data_KAZ_BAK.tmp.
std::u16string BackupPathOf(const std::u16string& packPath);

// The backup file this engine writes: the whole pack path followed by ".KAZ_BAK.tmp"
// (D:\game\data.kaz gives D:\game\data.kaz.KAZ_BAK.tmp). Packs that differ only in their
// extension get backups of their own, and no such name can be the BackupPathOf name of any pack
// (those end in "_KAZ_BAK.tmp"). A repair reads this name first, then the BackupPathOf name that
// other writers use, and only a backup whose identity matches the pack (BackupBelongsTo).
std::u16string SessionBackupPathOf(const std::u16string& packPath);

// Whether a backup's header copy was made of the pack whose header is `pack`: the same UUID,
// unit size and data start. None of them changes while a pack exists.
bool BackupBelongsTo(const PackHeader& backup, const PackHeader& pack);

}  // namespace kaz
