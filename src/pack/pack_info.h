// The host's summary record of a pack (PackInfo) from its header and free list.
#pragma once

#include <deque>

#include "kaz.h"
#include "pack/pack_format.h"

namespace kaz {

// Fills every field of `info` (zeroing the rest): version and reserved field (low 16 bits),
// pack type, whether the key digest differs from that of the default key text in force, unit
// size, data start, the free payload bytes of `freeBlocks` and the UUID.
void FillPackInfo(const PackHeader& header, const std::deque<FreeBlock>& freeBlocks, PackInfo* info);

}  // namespace kaz
