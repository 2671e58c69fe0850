/*
 * Counts a pack's free blocks and their payload bytes by following the linked list on disk from
 * the offset in the pack's header. Each block's position is checked before it is read, and its
 * header before the next offset is followed; offset 0 ends the walk. On failure, chain keeps what
 * was counted so far.
 */
#include "free_chain.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "system.h"

namespace kaztool {

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

constexpr size_t kHeaderSize = 156;
constexpr size_t kBlockHeaderSize = 16;

}  // namespace

bool ReadFreeChain(const std::string& path, FreeChain* chain, std::string* error) {
  *chain = FreeChain();
  sys::PathStatus st;
  if (!sys::Status(path, true, &st, error)) return false;
  const uint64_t fileSize = st.size;
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) {
    *error = "cannot open the file";
    return false;
  }
  uint8_t header[kHeaderSize];
  if (!in.read(reinterpret_cast<char*>(header), kHeaderSize) || std::memcmp(header, "kaz ", 4) != 0 ||
      Le32(header + 4) < 2) {
    *error = "not a pack of version 2";
    return false;
  }
  const uint32_t unitSize = Le32(header + 8);
  const uint64_t dataStart = Le64(header + 16);
  uint64_t at = Le64(header + 24);
  // The lower bound on unitSize also rules out division by zero below.
  if (unitSize < 512 || dataStart < kHeaderSize) {
    *error = "the header's geometry is not sound";
    return false;
  }
  // Blocks start on unit boundaries, so a chain with more entries than this must repeat one.
  const uint64_t maxBlocks = fileSize / unitSize + 1;
  std::set<uint64_t> seen;
  while (at != 0) {
    if (seen.size() >= maxBlocks || !seen.insert(at).second) {
      *error = "the free chain runs in a loop";
      return false;
    }
    // The order matters: the offsets are unsigned, so each subtraction would wrap if the
    // comparison before it had not passed.
    if (at < dataStart || (at - dataStart) % unitSize != 0 || at > fileSize || fileSize - at < kBlockHeaderSize) {
      *error = "a free block lies outside the data area";
      return false;
    }
    uint8_t block[kBlockHeaderSize];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(block), kBlockHeaderSize)) {
      *error = "cannot read a free block";
      return false;
    }
    const uint32_t units = Le32(block + 4);
    // The product is taken in 64 bits because two 32-bit factors can overflow 32.
    if (std::memcmp(block, "data", 4) != 0 || units == 0 ||
        static_cast<uint64_t>(units) * unitSize > fileSize - at) {
      *error = "a free block's header is damaged";
      return false;
    }
    ++chain->blocks;
    // A block of 3 units of 512 bytes adds 1536 - 16 = 1520.
    chain->payloadBytes += static_cast<uint64_t>(units) * unitSize - kBlockHeaderSize;
    at = Le64(block + 8);
  }
  return true;
}

}  // namespace kaztool
