#include "filters/coder_filter.h"

#include <cstring>

#include "foundation/error.h"

namespace kaz {

namespace {

constexpr int kSymbols = 16;

// The built-in alphabets of the scramble filter, seed ids 0 to 4. Version-1 packs can only be read
// with the alphabets their writer used, so these never change.
constexpr char kAlphabets[kCoderSeedCount][kSymbols + 1] = {
    "0123456789abcdef",
    "QWERTYUIOPASDFGH",
    "zxcvbnmlkjhgfdsa",
    "K7mP2xR9qL4wT8nB",
    "!#$%&()*+-/:;<=>",
};

constexpr bool AlphabetsAreValid() {
  for (const auto& alphabet : kAlphabets) {
    for (int i = 0; i < kSymbols; ++i) {
      if (alphabet[i] < 0x21 || alphabet[i] > 0x7E) return false;
      for (int j = i + 1; j < kSymbols; ++j)
        if (alphabet[i] == alphabet[j]) return false;
    }
  }
  return true;
}
static_assert(AlphabetsAreValid(), "each alphabet needs 16 distinct printable ASCII symbols");

// The same alphabets as UTF-16 code units, derived from the narrow table.
struct WideAlphabets {
  char16_t symbols[kCoderSeedCount][kSymbols] = {};
  constexpr WideAlphabets() {
    for (int s = 0; s < kCoderSeedCount; ++s)
      for (int i = 0; i < kSymbols; ++i) symbols[s][i] = static_cast<char16_t>(kAlphabets[s][i]);
  }
};
constexpr WideAlphabets kWideAlphabets;

// The position of `symbol` in `alphabet`, the first match, or -1.
template <typename Symbol>
inline int FindSymbol(const Symbol* alphabet, uint32_t symbol) {
  for (int i = 0; i < kSymbols; ++i)
    if (static_cast<uint32_t>(alphabet[i]) == symbol) return i;
  return -1;
}

// A 256-entry reverse table: the byte value of each symbol's position, or -1. Built per call:
// small next to the data it decodes and keeps the filter free of mutable state.
template <typename Symbol>
void BuildReverse(const Symbol* alphabet, int16_t reverse[256]) {
  for (uint32_t c = 0; c < 256; ++c) reverse[c] = static_cast<int16_t>(FindSymbol(alphabet, c));
}

// The encoded form of every byte value, `Width` bytes each: one table lookup and one store per
// input byte instead of two nibble lookups.
template <size_t Width, typename Symbol>
void BuildEncodeTable(const Symbol* alphabet, uint8_t table[256][Width]) {
  for (uint32_t b = 0; b < 256; ++b) {
    const uint32_t high = static_cast<uint32_t>(alphabet[b >> 4]);
    const uint32_t low = static_cast<uint32_t>(alphabet[b & 0x0F]);
    if constexpr (Width == 2) {
      table[b][0] = static_cast<uint8_t>(high);
      table[b][1] = static_cast<uint8_t>(low);
    } else {  // two little-endian UTF-16 code units
      table[b][0] = static_cast<uint8_t>(high);
      table[b][1] = static_cast<uint8_t>(high >> 8);
      table[b][2] = static_cast<uint8_t>(low);
      table[b][3] = static_cast<uint8_t>(low >> 8);
    }
  }
}

template <size_t Width>
void EncodeWithTable(const uint8_t table[256][Width], const uint8_t* in, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; ++i) std::memcpy(out + Width * i, table[in[i]], Width);
}

}  // namespace

const char* CoderAlphabet(uint8_t seed) {
  return seed < kCoderSeedCount ? kAlphabets[seed] : nullptr;
}

// Encodes each byte as `Width` bytes of the alphabet (two symbols, each one byte wide or the low
// byte of a UTF-16 unit); decodes the reverse, where only the low byte of a wide unit counts.
template <int Width, typename Symbol>
bool ScrambleEncode(const Symbol* alphabet, const Buffer& input, Buffer& output) {
  const uint32_t n = input.Size();
  if (n == 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (alphabet == nullptr) {
    SetLastErrorCode(SeedFailed);
    return false;
  }
  if (n > UINT32_MAX / Width) {  // the output would not fit in a Buffer
    SetLastErrorCode(OutOfMemory);
    return false;
  }
  if (!output.SetBufferSize(Width * n)) return false;
  uint8_t table[256][Width];
  BuildEncodeTable<Width>(alphabet, table);
  EncodeWithTable<Width>(table, input.Data(), n, output.Data());
  output.SetSize(Width * n);
  return true;
}

template <int Width, typename Symbol>
bool ScrambleDecode(const Symbol* alphabet, const Buffer& input, Buffer& output) {
  const uint32_t m = input.Size();
  if (m == 0 || m % Width != 0) {
    SetLastErrorCode(EmptyInput);
    return false;
  }
  if (alphabet == nullptr) {
    SetLastErrorCode(SeedFailed);
    return false;
  }
  const uint32_t n = m / Width;
  if (!output.SetBufferSize(n)) return false;
  int16_t reverse[256];
  BuildReverse(alphabet, reverse);
  const uint8_t* in = input.Data();
  uint8_t* out = output.Data();
  for (uint32_t i = 0; i < n; ++i) {
    const int high = reverse[in[Width * i]];
    const int low = reverse[in[Width * i + Width / 2]];
    if (high < 0 || low < 0) {
      SetLastErrorCode(ScrambleDecodeFailed);
      return false;
    }
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  output.SetSize(n);
  return true;
}

bool CoderFilter::SetSeedID(uint8_t seed) {
  if (seed >= kCoderSeedCount) {
    SetLastErrorCode(SeedFailed);
    return false;
  }
  alphabet_ = kAlphabets[seed];
  return true;
}

bool CoderFilter::Encode(const Buffer& input, Buffer& output) {
  return ScrambleEncode<2>(alphabet_, input, output);
}

bool CoderFilter::Decode(const Buffer& input, Buffer& output, uint32_t /*expectedSize*/) {
  return ScrambleDecode<2>(alphabet_, input, output);
}

bool CoderFilterW::SetSeedID(uint8_t seed) {
  if (seed >= kCoderSeedCount) {
    SetLastErrorCode(SeedFailed);
    return false;
  }
  alphabet_ = kWideAlphabets.symbols[seed];
  return true;
}

bool CoderFilterW::Encode(const Buffer& input, Buffer& output) {
  return ScrambleEncode<4>(alphabet_, input, output);
}

bool CoderFilterW::Decode(const Buffer& input, Buffer& output, uint32_t /*expectedSize*/) {
  return ScrambleDecode<4>(alphabet_, input, output);
}

}  // namespace kaz
