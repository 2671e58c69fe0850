// The x86 branch converter (BCJ) applied before LZMA compression of executable-like data: the
// LZMA SDK's (Bra86.c), run over whole buffers or over data that arrives in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kaz {

// Converts the 32-bit relative targets of E8/E9 (call/jmp) instructions in data[0..size) in
// place: to absolute addresses when `encoding`, back to relative ones otherwise, with start
// position 0 and a fresh state. The last 4 bytes are never the start of a conversion; inputs
// shorter than 5 bytes are left alone. Decoding undoes encoding exactly.
void X86Convert(uint8_t* data, size_t size, bool encoding);

// The encoding direction of X86Convert over data of a known total size that arrives in pieces:
// the bytes come out exactly as X86Convert(data, total, true) leaves them, each once no later
// conversion can change it (at most the last few bytes of what arrived are held back).
class X86StreamEncoder {
 public:
  explicit X86StreamEncoder(uint64_t total) : total_(total) {}

  // Takes the next `count` bytes and appends to *out the converted bytes now final.
  void Feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>* out);
  // After the last byte: appends the rest.
  void Finish(std::vector<uint8_t>* out);

 private:
  void Run(bool last, std::vector<uint8_t>* out);

  uint64_t total_;
  std::vector<uint8_t> held_;  // bytes from position base_ on, not yet final
  uint64_t base_ = 0;
  uint64_t pos_ = 0;           // the next position the converter looks at
  uint32_t state_ = 0;         // the converter's record of the opcodes before pos_
};

// X86Convert in either direction over data of a known total size that arrives in pieces, in
// place: the bytes come out exactly as X86Convert(data, total, encoding) leaves them. Each Run
// converts what it can of the bytes present and tells how far they are final; the bytes from
// there on must be presented again, with those that follow, to the next Run.
class X86StreamConverter {
 public:
  X86StreamConverter(uint64_t total, bool encoding) : total_(total), encoding_(encoding) {}

  // data[0 .. avail - base) holds the stream's bytes from position `base` on (base at or before
  // the position the previous Run returned). Returns the position before which the bytes are
  // final: all of them once the whole data has arrived.
  uint64_t Run(uint8_t* data, uint64_t base, uint64_t avail);

 private:
  uint64_t total_;
  bool encoding_;
  uint64_t pos_ = 0;    // the next position the converter looks at
  uint32_t state_ = 0;  // the converter's record of the opcodes before pos_
};

}  // namespace kaz
