/*
 * Condenses a pack's header and free list into the host's fixed record, narrowing wide fields and
 * comparing key digests to tell whether the pack uses the default key.
 */
#include "pack/pack_info.h"

#include <cstring>

#include "filters/md5.h"
#include "pack/default_key.h"

namespace kaz {

void FillPackInfo(const PackHeader& header, const std::deque<FreeBlock>& freeBlocks, PackInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->version = static_cast<uint16_t>(header.version);
  info->reserved12 = static_cast<uint16_t>(header.reserved12);
  info->packType = header.packType;
  uint8_t defaultDigest[kMd5DigestSize];
  ComputeMd5(DefaultKeyText(), DefaultKeyLength(), defaultDigest);
  info->customKey = std::memcmp(defaultDigest, header.keyDigest, kMd5DigestSize) != 0 ? 1 : 0;
  info->unitSize = header.unitSize;
  info->dataStartLow = static_cast<uint32_t>(header.dataStart);
  info->dataStartHigh = static_cast<uint32_t>(header.dataStart >> 32);
  uint32_t freeBytes = 0;
  for (const FreeBlock& b : freeBlocks) {
    // Each block gives up 16 bytes to its header: 2 units of 512 bytes count as 1008. The total is
    // kept modulo 2^32.
    freeBytes += static_cast<uint32_t>(BlockCapacity(b.unitCount, header.unitSize));
  }
  info->freeBytes = freeBytes;
  std::memcpy(info->uuid, header.uuid, sizeof(info->uuid));
}

}  // namespace kaz
