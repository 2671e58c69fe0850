// The legacy scramble filter of version-1 packs: each nibble becomes one symbol of an alphabet.
#pragma once

#include <cstdint>

#include "filters/rw_filter.h"

namespace kaz {

// The number of built-in alphabets; seed ids run from 0 to kCoderSeedCount - 1.
constexpr uint8_t kCoderSeedCount = 5;

// The built-in alphabet of `seed` (16 distinct printable ASCII symbols, not terminated), or null
// above 4. The wide variant uses the same symbols as UTF-16 code units.
const char* CoderAlphabet(uint8_t seed);

// Scramble filter over 8-bit symbols ("CoderFilterA" in log lines). Each input byte b becomes the
// symbols at positions b / 16 and b % 16 of the selected alphabet, so the output is twice as
// long. Not registered in RWFilterMgr; the version-1 reader creates it directly. Encode and
// Decode fail with error 57 until SetSeedID has succeeded.
class CoderFilter : public IRWFilter {
 public:
  // Selects built-in alphabet `seed`. An id above 4: error 57, false, the alphabet unchanged.
  bool SetSeedID(uint8_t seed);

  // n bytes become 2n symbol bytes. Errors: 48 empty input, 28 no memory.
  bool Encode(const Buffer& input, Buffer& output) override;

  // m symbol bytes become m / 2 bytes (`expectedSize` ignored). Errors: 48 when m is 0 or odd,
  // 59 a symbol outside the alphabet, 28 no memory.
  bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) override;

 private:
  const char* alphabet_ = nullptr;  // points into the built-in table
};

// The wide variant ("CoderFilterW"): the same alphabets as 16-bit little-endian code units, so
// each input byte becomes four output bytes. Decoding looks only at the low byte of each code
// unit (the high bytes are ignored). Without a selected alphabet Encode and Decode fail with
// error 57.
class CoderFilterW : public IRWFilter {
 public:
  // Selects built-in alphabet `seed`. An id above 4: error 57, false, the alphabet unchanged.
  bool SetSeedID(uint8_t seed);

  // n bytes become 4n bytes (2n code units). Errors: 48 empty input, 28 no memory.
  bool Encode(const Buffer& input, Buffer& output) override;

  // m bytes become m / 4 bytes (`expectedSize` ignored). Errors: 48 when m is 0 or not a multiple
  // of 4, 59 a symbol outside the alphabet, 28 no memory.
  bool Decode(const Buffer& input, Buffer& output, uint32_t expectedSize) override;

 private:
  const char16_t* alphabet_ = nullptr;  // points into the built-in table
};

// The narrow variant under the name the log lines use.
using CoderFilterA = CoderFilter;

}  // namespace kaz
