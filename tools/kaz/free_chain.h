// The free blocks of a pack, counted from the pack file itself: the header's head of the free
// chain and the 16-byte header of each free block ("data", unit count, offset of the next).
#pragma once

#include <cstdint>
#include <string>

namespace kaztool {

struct FreeChain {
  uint32_t blocks = 0;
  uint64_t payloadBytes = 0;  // the sum of unitCount * unitSize - 16
};

// Walks the free chain of the pack file `path`. Every block must lie in the data area and
// inside the file, on a unit boundary, with the tag "data"; the walk ends after at most as many
// blocks as the file has units. False with a message when the file cannot be read or the chain
// is not sound.
bool ReadFreeChain(const std::string& path, FreeChain* chain, std::string* error);

}  // namespace kaztool
