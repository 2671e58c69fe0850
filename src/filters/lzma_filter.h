// LZMA compression filter (filter type 2).
#pragma once

#include <cstdint>

#include "filters/rw_filter.h"

namespace kaz {

// Stores data in a 14-byte-header LZMA layout:
//   byte 0      1 when the x86 branch converter ran over the data before compression, else 0
//   bytes 1-5   LZMA properties: ((pb * 5 + lp) * 9 + lc), dictionary size (32-bit LE)
//   bytes 6-13  uncompressed length (64-bit LE)
//   bytes 14-   raw LZMA stream without end marker
// The encoder uses level 5 and a 16 MiB dictionary and keeps the smaller of the converted and
// unconverted encodings (the unconverted one on a tie). Stateless.
class LZMAFilter : public IRWFilter {
 public:
  static constexpr uint32_t kHeaderSize = 14;
  static constexpr int kLevel = 5;
  static constexpr uint32_t kDictionarySize = 1u << 24;

  // Compresses the input into an output of at most EncodeBound(n) bytes. Errors: 48 empty input,
  // 49 the encoder failed (or no pass fit the bound), 28 no memory.
  bool Encode(const Buffer& input, Buffer& output) override;

  // Decodes a stream announcing u bytes, 0 < u <= expectedSize, into u bytes of room; an end
  // marker may end it earlier (the output size is the decoded length). Errors: 48 empty input,
  // 51 expectedSize 0, 53 input shorter than the header or announcing 0 bytes, 52 announcing more
  // than expectedSize (or 4 GiB and more), 50 corrupt or truncated stream or a flag above 1,
  // 28 no memory.
  bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) override;

  // The output room Encode asks for: (n / 20) * 21 + 65536, in 32-bit arithmetic.
  static uint32_t EncodeBound(uint32_t n);
};

}  // namespace kaz
