// LZMA compression filter (filter type 2).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "filters/rw_filter.h"

namespace kaz {

// Stores data in a 14-byte-header LZMA layout:
//   byte 0      1 when the x86 branch converter ran over the data before compression, else 0
//   bytes 1-5   LZMA properties: ((pb * 5 + lp) * 9 + lc), dictionary size (32-bit LE)
//   bytes 6-13  uncompressed length (64-bit LE)
//   bytes 14-   raw LZMA stream without end marker
// The encoder uses level 5 and a 16 MiB dictionary, or for a smaller input the smallest dictionary
// size of the SDK (2 or 3 times a power of two, at least 4 KiB) that holds the whole input; it
// keeps the smaller of the converted and unconverted encodings (the unconverted one on a tie).
// The filter has no state of its own; encoders for small dictionaries are kept between calls.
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
  // than expectedSize (or 4 GiB and more), 50 corrupt or truncated stream (also one announcing
  // more than DecodeBound of the input, refused before anything is allocated) or a flag above 1,
  // 28 no memory.
  bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) override;

  // The most that an input of n bytes (header included) can decode to. The range coder keeps
  // every probability between 31/2048 and 2017/2048, so each coded decision costs at least
  // log2(2048/2017) bits, about 0.022. The cheapest output is a repeat of the last distance at
  // the longest length: 273 bytes for 14 decisions, about 7090 bytes per stream byte; 7200 leaves
  // a margin.
  static constexpr uint64_t kMaxExpansion = 7200;
  static uint64_t DecodeBound(uint32_t n);

  // The output room Encode asks for: (n / 20) * 21 + 65536, in 32-bit arithmetic.
  static uint32_t EncodeBound(uint32_t n);
};

// LZMAFilter::Encode for an input of a known size that arrives in pieces, holding the encoded
// results and never the input: both of Encode's passes (over the input converted by the x86
// branch converter and over the input as it is) run at once on two threads of their own, each
// reading the pieces as they arrive, and Finish hands out the stored form Encode makes of the
// same input, byte for byte. Feed waits while the passes are more than a few MiB behind. Used by
// one thread; the threads live from Start to Finish or the destructor.
class LZMAStreamEncoder {
 public:
  // Receives the stored form in pieces; false stops Finish (with the sink's code).
  using Sink = std::function<bool(const uint8_t* bytes, uint32_t count)>;

  // REQUIRES: size >= 1.
  explicit LZMAStreamEncoder(uint32_t size);
  ~LZMAStreamEncoder();
  LZMAStreamEncoder(const LZMAStreamEncoder&) = delete;
  LZMAStreamEncoder& operator=(const LZMAStreamEncoder&) = delete;

  // Sets both encoders up and starts their threads. False with 49 (encoder set-up) or 28 (no
  // memory, or no thread could be started); nothing runs then.
  bool Start();
  // The next bytes of the input. REQUIRES: Start succeeded; no more than `size` bytes in all.
  void Feed(const uint8_t* bytes, uint32_t count);
  // After the last byte: waits for both passes and gives the stored form to `sink`. False with
  // Encode's codes (49 when no pass fits its bound, or the encoder failed; 1 when fewer than
  // `size` bytes were fed), or the sink's.
  bool Finish(const Sink& sink);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kaz
