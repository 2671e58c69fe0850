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

// Where a stream encoder puts a stored form as it is made: bytes appended in order, which can be
// read back, overwritten and cut back to a length while the write is open. Each call that fails
// sets the last-error code; the encoder then calls nothing more.
class StoredSink {
 public:
  virtual ~StoredSink() = default;
  virtual bool Append(const uint8_t* bytes, uint32_t count) = 0;
  // Bytes already appended: read back, or overwritten in place.
  virtual bool Read(uint32_t offset, uint8_t* dest, uint32_t count) = 0;
  virtual bool Patch(uint32_t offset, const uint8_t* bytes, uint32_t count) = 0;
  // Keeps only the first `size` bytes appended.
  virtual bool Truncate(uint32_t size) = 0;
};

// LZMAFilter::Encode for an input of a known size that arrives in pieces, never holding the
// input, and leaving in the sink the stored form Encode makes of the same input, byte for byte.
// Both of Encode's passes (over the input as it is and over the input converted by the x86
// branch converter) run at once on two threads of their own, each reading the pieces as they
// arrive. The stored form of the pass as it is goes into the sink as it is made; the converted
// pass's result is held up to HeldLimit bytes and from there on only counted. When the converted
// pass wins, Finish writes its held result over the sink's bytes, or, when it was only counted,
// encodes it again from the stream in the sink (decoded as it is read back and converted again),
// appends it after that stream, moves it to the front and cuts the rest. Feed waits while the
// passes are more than a few MiB behind. Used by one thread; the passes' threads live from Start
// to Finish or the destructor, and only the caller's thread calls the sink.
class LZMAStreamEncoder {
 public:
  static constexpr uint32_t kHeldLimit = 32u << 20;

  // REQUIRES: size >= 1.
  explicit LZMAStreamEncoder(uint32_t size);
  ~LZMAStreamEncoder();
  LZMAStreamEncoder(const LZMAStreamEncoder&) = delete;
  LZMAStreamEncoder& operator=(const LZMAStreamEncoder&) = delete;

  // Sets the encoders up and starts their threads; the stored form goes to `sink` (not owned,
  // empty, alive until Finish or the destructor). False with 49 (encoder set-up) or 28 (no memory,
  // or no thread could be started); nothing runs and nothing reached the sink then.
  bool Start(StoredSink* sink);
  // The next bytes of the input; what is ready of the stored form goes to the sink. False with
  // the sink's code when it failed, or 28 when there is no memory for the input; nothing more is
  // to be fed then. REQUIRES: Start succeeded; no more than `size` bytes in all.
  bool Feed(const uint8_t* bytes, uint32_t count);
  // After the last byte: waits for both passes and completes the stored form in the sink. False
  // with Encode's codes (49 when no pass fits its bound, or the encoder failed; 1 when fewer than
  // `size` bytes were fed), 28, the sink's, or a code of reading the sink's stream back (its
  // decoder's when it does not decode to the input); the sink's bytes are then of no use.
  bool Finish();

  // The converted pass's result held in memory at most (0: back to kHeldLimit), for encoders
  // made from then on.
  static void SetHeldLimitForTesting(uint32_t bytes);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kaz
