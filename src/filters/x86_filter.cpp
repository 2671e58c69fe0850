#include "filters/x86_filter.h"

namespace kaz {

namespace {

// A byte that can be the most significant byte of a plausible near branch offset.
inline bool IsOffsetHighByte(uint8_t b) { return b == 0x00 || b == 0xFF; }

// Indexed by the 3-bit history of recent E8/E9 bytes that were not converted (bit 0 = one byte
// back, bit 2 = three bytes back): whether a conversion may still happen, and which byte of the
// current offset overlaps the most recent of them (counted from the high byte).
constexpr bool kHistoryAllowsConversion[8] = {true, true, true, false, true, false, false, false};
constexpr uint32_t kHistoryOverlapByte[8] = {0, 1, 2, 2, 3, 3, 3, 3};

}  // namespace

void X86Convert(uint8_t* data, size_t size, bool encoding) {
  if (size < 5) return;
  // Addresses are those of the byte after the 5-byte instruction, the stream starting at 0.
  const uint32_t ipBase = 5;
  const size_t limit = size - 4;  // an opcode needs its 4 offset bytes inside the data
  size_t pos = 0;
  size_t prevPos = static_cast<size_t>(0) - 1;  // position of the last opcode looked at
  uint32_t history = 0;

  for (;;) {
    while (pos < limit && (data[pos] & 0xFE) != 0xE8) ++pos;
    if (pos >= limit) break;
    uint8_t* p = data + pos;

    const size_t distance = pos - prevPos;
    if (distance > 3) {
      history = 0;
    } else {
      history = (history << (distance - 1)) & 7;
      if (history != 0) {
        const uint8_t overlap = p[4 - kHistoryOverlapByte[history]];
        if (!kHistoryAllowsConversion[history] || IsOffsetHighByte(overlap)) {
          prevPos = pos;
          history = ((history << 1) & 7) | 1;
          ++pos;
          continue;
        }
      }
    }
    prevPos = pos;

    if (!IsOffsetHighByte(p[4])) {
      history = ((history << 1) & 7) | 1;
      ++pos;
      continue;
    }

    uint32_t src = static_cast<uint32_t>(p[1]) | (static_cast<uint32_t>(p[2]) << 8) |
                   (static_cast<uint32_t>(p[3]) << 16) | (static_cast<uint32_t>(p[4]) << 24);
    const uint32_t ip = ipBase + static_cast<uint32_t>(pos);
    uint32_t dest;
    for (;;) {
      dest = encoding ? src + ip : src - ip;
      if (history == 0) break;
      const uint32_t shift = kHistoryOverlapByte[history] * 8;
      const uint8_t b = static_cast<uint8_t>(dest >> (24 - shift));
      if (!IsOffsetHighByte(b)) break;
      src = dest ^ ((1u << (32 - shift)) - 1);
    }
    // Bit 24 of the result decides the sign-extended high byte.
    p[4] = static_cast<uint8_t>(~(((dest >> 24) & 1) - 1));
    p[3] = static_cast<uint8_t>(dest >> 16);
    p[2] = static_cast<uint8_t>(dest >> 8);
    p[1] = static_cast<uint8_t>(dest);
    pos += 5;
  }
}

}  // namespace kaz
