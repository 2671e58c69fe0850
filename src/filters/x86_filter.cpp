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

// Where a conversion run stands: the next position to look at, the position of the last opcode
// looked at and the history of recent opcodes that were not converted.
struct ConvertState {
  uint64_t pos = 0;
  uint64_t prevPos = UINT64_MAX;
  uint32_t history = 0;
};

// Converts the opcodes from state->pos on. data[0] is the stream's byte at position `base`, bytes
// up to position `avail` are present, and no conversion starts at or past `limit`. Stops there, or
// at an opcode whose offset bytes have not all arrived. Addresses are those of the byte after the
// 5-byte instruction, the stream starting at 0.
void ConvertRun(uint8_t* data, uint64_t base, uint64_t avail, uint64_t limit, bool encoding,
                ConvertState* state) {
  uint64_t pos = state->pos, prevPos = state->prevPos;
  uint32_t history = state->history;
  for (;;) {
    while (pos < limit && pos < avail && (data[pos - base] & 0xFE) != 0xE8) ++pos;
    if (pos >= limit || pos + 4 >= avail) break;
    uint8_t* p = data + (pos - base);

    const uint64_t distance = pos - prevPos;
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
    const uint32_t ip = 5 + static_cast<uint32_t>(pos);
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
  state->pos = pos;
  state->prevPos = prevPos;
  state->history = history;
}

}  // namespace

void X86Convert(uint8_t* data, size_t size, bool encoding) {
  if (size < 5) return;
  ConvertState state;
  // An opcode needs its 4 offset bytes inside the data.
  ConvertRun(data, 0, size, size - 4, encoding, &state);
}

void X86StreamEncoder::Feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out) {
  held_.insert(held_.end(), bytes, bytes + count);
  Run(false, out);
}

void X86StreamEncoder::Finish(std::vector<uint8_t>* out) { Run(true, out); }

// X86Convert's run over positions relative to the whole data, stopping where an opcode's offset
// bytes have not all arrived yet.
void X86StreamEncoder::Run(bool last, std::vector<uint8_t>* out) {
  const uint64_t avail = base_ + held_.size();
  ConvertState state{pos_, prevPos_, history_};
  ConvertRun(held_.data(), base_, avail, limit_, true, &state);
  pos_ = state.pos;
  prevPos_ = state.prevPos;
  history_ = state.history;
  // Bytes before the next position to look at are final; past the last possible opcode, all are.
  const uint64_t final = last || pos_ >= limit_ ? avail : pos_;
  const size_t n = static_cast<size_t>(final - base_);
  out->insert(out->end(), held_.begin(), held_.begin() + n);
  held_.erase(held_.begin(), held_.begin() + n);
  base_ = final;
}

uint64_t X86StreamConverter::Run(uint8_t* data, uint64_t base, uint64_t avail) {
  ConvertState state{pos_, prevPos_, history_};
  ConvertRun(data, base, avail, limit_, encoding_, &state);
  pos_ = state.pos;
  prevPos_ = state.prevPos;
  history_ = state.history;
  return pos_ >= limit_ ? avail : pos_;
}

}  // namespace kaz
