// Field-by-field encoding of the pack records.
#include "pack/pack_format.h"

#include <cstring>

#include "foundation/error.h"
#include "pack/byte_order.h"

namespace kaz {

namespace {
const uint8_t kMagic[4] = {'k', 'a', 'z', ' '};
const uint8_t kDataTag[4] = {'d', 'a', 't', 'a'};
}  // namespace

// Fields are placed by explicit offset because the struct cannot be copied as a whole: the record
// has no padding and puts 64-bit values at unaligned offsets such as 44. The last field ends at 90
// + 66 = 156.
void EncodePackHeader(const PackHeader& h, uint8_t out[kPackHeaderSize]) {
  std::memcpy(out, h.magic, 4);
  StoreU32(out + 4, h.version);
  StoreU32(out + 8, h.unitSize);
  StoreU32(out + 12, h.reserved12);
  StoreU64(out + 16, h.dataStart);
  StoreU64(out + 24, h.fblHead);
  StoreU64(out + 32, h.fdtOffset);
  StoreU32(out + 40, h.fdtSize);
  StoreU64(out + 44, h.nameTableOffset);
  StoreU32(out + 52, h.nameTableSize);
  out[56] = h.packType;
  std::memcpy(out + 57, h.keyDigest, 16);
  std::memcpy(out + 73, h.uuid, 16);
  out[kDirtyByteOffset] = h.dirty;
  std::memcpy(out + 90, h.reserved90, 66);
}

// The offsets must mirror EncodePackHeader. Nothing is validated here; CheckPackHeaderIdentity
// does that on the decoded result.
void DecodePackHeader(const uint8_t in[kPackHeaderSize], PackHeader* h) {
  std::memcpy(h->magic, in, 4);
  h->version = LoadU32(in + 4);
  h->unitSize = LoadU32(in + 8);
  h->reserved12 = LoadU32(in + 12);
  h->dataStart = LoadU64(in + 16);
  h->fblHead = LoadU64(in + 24);
  h->fdtOffset = LoadU64(in + 32);
  h->fdtSize = LoadU32(in + 40);
  h->nameTableOffset = LoadU64(in + 44);
  h->nameTableSize = LoadU32(in + 52);
  h->packType = in[56];
  std::memcpy(h->keyDigest, in + 57, 16);
  std::memcpy(h->uuid, in + 73, 16);
  h->dirty = in[kDirtyByteOffset];
  std::memcpy(h->reserved90, in + 90, 66);
}

int32_t CheckPackHeaderIdentity(const PackHeader& h) {
  if (std::memcmp(h.magic, kMagic, 4) != 0) return BadMagic;
  // Only versions below 2 are refused; a higher one passes.
  if (h.version < kPackVersion) return WrongVersion;
  return Success;
}

void InitNewPackHeader(PackHeader* h, uint32_t unitSize, uint64_t dataStart, uint8_t packType) {
  *h = PackHeader();
  std::memcpy(h->magic, kMagic, 4);
  h->version = kPackVersion;
  h->unitSize = unitSize;
  h->dataStart = dataStart;
  // Both tables are empty, so they can share one offset; their sizes and the free list head stay 0
  // from the reset above.
  h->fdtOffset = dataStart;
  h->nameTableOffset = dataStart;
  h->packType = packType;
}

void EncodeBlockHeader(uint32_t unitCount, uint64_t next, uint8_t out[kBlockHeaderSize]) {
  std::memcpy(out, kDataTag, 4);
  StoreU32(out + 4, unitCount);
  StoreU64(out + 8, next);
}

bool DecodeBlockHeader(const uint8_t in[kBlockHeaderSize], uint32_t* unitCount, uint64_t* next) {
  *unitCount = LoadU32(in + 4);
  *next = LoadU64(in + 8);
  // The tag is compared last, so the outputs hold whatever the bytes contained even when the
  // result is false.
  return std::memcmp(in, kDataTag, 4) == 0;
}

void EncodeEntryPlain(const EntryFields& f, uint8_t out[kEntryPlainSize]) {
  StoreU32(out + 0, f.index);
  StoreU32(out + 4, f.contentSize);
  StoreU32(out + 8, f.storedSize);
  StoreU32(out + 12, f.flags);
  StoreU64(out + 16, f.firstBlock);
  out[24] = f.filterType;
  // filterType takes a single byte, which leaves sliceSize at the unaligned offset 25 and ends the
  // fields at byte 28.
  StoreU32(out + 25, f.sliceSize);
  // Clears the 16 reserved bytes, so that no leftover buffer contents reach the CRC or the
  // encrypted record.
  std::memset(out + 29, 0, kEntryPlainSize - 29);
}

void DecodeEntryPlain(const uint8_t* in, EntryFields* f) {
  f->index = LoadU32(in + 0);
  f->contentSize = LoadU32(in + 4);
  f->storedSize = LoadU32(in + 8);
  f->flags = LoadU32(in + 12);
  f->firstBlock = LoadU64(in + 16);
  f->filterType = in[24];
  f->sliceSize = LoadU32(in + 25);
}

void EncodeBackupFreeRecord(const FreeBlock& block, uint8_t out[kBackupFreeRecordSize]) {
  StoreU64(out, block.offset);
  StoreU32(out + 8, block.unitCount);
}

FreeBlock DecodeBackupFreeRecord(const uint8_t in[kBackupFreeRecordSize]) {
  FreeBlock block;
  block.offset = LoadU64(in);
  block.unitCount = LoadU32(in + 8);
  return block;
}

std::u16string BackupPathOf(const std::u16string& packPath) {
  size_t separator = packPath.rfind(u'\\');
  // A forward slash counts only when the path has no backslash at all.
  if (separator == std::u16string::npos) separator = packPath.rfind(u'/');
  size_t dot = packPath.rfind(u'.');
  std::u16string base = packPath;
  // A dot before the separator belongs to a directory. In D:\v1.2\data the dot is at 5 and the
  // separator at 7, so nothing is cut and the result is D:\v1.2\data_KAZ_BAK.tmp.
  if (dot != std::u16string::npos && (separator == std::u16string::npos || dot > separator)) {
    base.resize(dot);
  }
  return base + u"_KAZ_BAK.tmp";
}

std::u16string SessionBackupPathOf(const std::u16string& packPath) { return packPath + u".KAZ_BAK.tmp"; }

bool BackupBelongsTo(const PackHeader& backup, const PackHeader& pack) {
  return std::memcmp(backup.uuid, pack.uuid, sizeof(backup.uuid)) == 0 && backup.unitSize == pack.unitSize &&
         backup.dataStart == pack.dataStart;
}

}  // namespace kaz
