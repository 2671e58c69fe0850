/*
 * Checks the filters that turn each byte into two printable symbols, high nibble first, using one
 * of five 16-symbol alphabets picked by a seed. The narrow filters write one byte per symbol; the
 * wide one writes two, with the second byte zero, so output grows to two or four times the input.
 * SetSeedID has to succeed once before data can be encoded. Decode looks the symbols up again and
 * tells inputs of impossible length from inputs with foreign symbols by the error code.
 */
#include "filters/coder_filter.h"

#include <gtest/gtest.h>

#include <set>

#include "filter_test_util.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

TEST(CoderFilter, AlphabetsAreSixteenDistinctPrintableSymbols) {
  for (uint8_t seed = 0; seed < kCoderSeedCount; ++seed) {
    const char* a = CoderAlphabet(seed);
    ASSERT_NE(a, nullptr);
    // A repeated symbol would shrink the set, and decoding could not tell its two nibbles apart.
    std::set<char> symbols(a, a + 16);
    EXPECT_EQ(symbols.size(), 16u) << int(seed);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(a[i] > 0x20 && a[i] < 0x7F);
  }
  // Valid seeds are 0 to 4, so 5 is the first one without an alphabet.
  EXPECT_EQ(CoderAlphabet(5), nullptr);
}

TEST(CoderFilter, EncodesEachNibbleAsOneSymbol) {
  for (uint8_t seed = 0; seed < kCoderSeedCount; ++seed) {
    SCOPED_TRACE(int(seed));
    const char* a = CoderAlphabet(seed);
    Buffer in, narrow, wide;
    Fill(in, Bytes{0x3C});

    CoderFilter n;
    ASSERT_TRUE(n.SetSeedID(seed));
    ASSERT_TRUE(n.Encode(in, narrow));
    // 0x3C splits into nibbles 3 and 12. The extra parentheses keep the macro from taking the
    // commas inside the braces as argument separators.
    EXPECT_EQ(ToBytes(narrow), (Bytes{uint8_t(a[3]), uint8_t(a[12])}));

    CoderFilterW w;
    ASSERT_TRUE(w.SetSeedID(seed));
    ASSERT_TRUE(w.Encode(in, wide));
    EXPECT_EQ(ToBytes(wide), (Bytes{uint8_t(a[3]), 0, uint8_t(a[12]), 0}));
  }
}

TEST(CoderFilter, RoundTripsAllByteValuesInBothWidths) {
  // All 256 values cover every pair of high and low nibble.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  for (uint8_t seed = 0; seed < kCoderSeedCount; ++seed) {
    SCOPED_TRACE(int(seed));
    Buffer in, enc, dec;
    Fill(in, all);
    CoderFilterA n;
    ASSERT_TRUE(n.SetSeedID(seed));
    ASSERT_TRUE(n.Encode(in, enc));
    EXPECT_EQ(enc.Size(), 512u);
    ASSERT_TRUE(n.Decode(enc, dec, 0));
    EXPECT_EQ(ToBytes(dec), all);

    CoderFilterW w;
    ASSERT_TRUE(w.SetSeedID(seed));
    ASSERT_TRUE(w.Encode(in, enc));
    // 256 bytes * 2 symbols * 2 bytes per symbol.
    EXPECT_EQ(enc.Size(), 1024u);
    ASSERT_TRUE(w.Decode(enc, dec, 0));
    EXPECT_EQ(ToBytes(dec), all);
  }
}

TEST(CoderFilter, WideDecodingIgnoresHighBytes) {
  const char* a = CoderAlphabet(2);
  CoderFilterW w;
  ASSERT_TRUE(w.SetSeedID(2));
  Buffer in, out;
  // The low bytes select nibbles 15 and 1, which give 0xF1. The high bytes 0x7F and 0xFF must have
  // no effect.
  Fill(in, Bytes{uint8_t(a[15]), 0x7F, uint8_t(a[1]), 0xFF});
  ASSERT_TRUE(w.Decode(in, out, 0));
  EXPECT_EQ(ToBytes(out), Bytes{0xF1});
}

TEST(CoderFilter, RefusesImpossibleInputs) {
  const char* a = CoderAlphabet(0);
  CoderFilter n;
  CoderFilterW w;
  ASSERT_TRUE(n.SetSeedID(0));
  ASSERT_TRUE(w.SetSeedID(0));
  const uint8_t outside = '~';  // not in alphabet 0
  // Empty input or a broken length gives EmptyInput: narrow data needs a multiple of 2 bytes, wide
  // data a multiple of 4, so 6 wide bytes are refused. A symbol outside the alphabet gives
  // ScrambleDecodeFailed. In the last case the valid symbol sits in the ignored high byte, and the
  // zero low byte is what counts.
  struct Case {
    const char* name;
    // The shared base type lets one loop drive both widths.
    IRWFilter* filter;
    Bytes input;
    int32_t code;
  } cases[] = {
      {"narrow empty", &n, Bytes{}, EmptyInput},
      {"narrow odd", &n, Bytes{uint8_t(a[0]), uint8_t(a[1]), uint8_t(a[2])}, EmptyInput},
      {"narrow outside", &n, Bytes{uint8_t(a[0]), outside}, ScrambleDecodeFailed},
      {"wide empty", &w, Bytes{}, EmptyInput},
      {"wide 6 bytes", &w, Bytes{uint8_t(a[0]), 0, uint8_t(a[1]), 0, uint8_t(a[2]), 0}, EmptyInput},
      {"wide outside", &w, Bytes{outside, 0, uint8_t(a[1]), 0}, ScrambleDecodeFailed},
      {"wide outside in high unit", &w, Bytes{uint8_t(a[1]), 0, 0x00, uint8_t(a[1])},
       ScrambleDecodeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer in, out;
    if (!c.input.empty()) Fill(in, c.input);
    // Reset in every pass, so that a code left by the previous case cannot satisfy the check.
    SetLastErrorCode(Success);
    EXPECT_FALSE(c.filter->Decode(in, out, 0));
    EXPECT_EQ(GetLastErrorCode(), c.code);
  }
  Buffer empty, out;
  SetLastErrorCode(Success);
  EXPECT_FALSE(n.Encode(empty, out));
  EXPECT_EQ(GetLastErrorCode(), EmptyInput);
  SetLastErrorCode(Success);
  EXPECT_FALSE(w.Encode(empty, out));
  EXPECT_EQ(GetLastErrorCode(), EmptyInput);
}

TEST(CoderFilter, BadSeedKeepsTheAlphabetAndNoSeedFails) {
  CoderFilter n;
  Buffer in, out;
  Fill(in, Bytes{0x12});
  SetLastErrorCode(Success);
  EXPECT_FALSE(n.Encode(in, out));  // no alphabet yet
  EXPECT_EQ(GetLastErrorCode(), SeedFailed);

  ASSERT_TRUE(n.SetSeedID(4));
  SetLastErrorCode(Success);
  // A refused seed must leave alphabet 4 in place. The Encode below proves it: 0x12 still becomes
  // symbols 1 and 2 of that alphabet.
  EXPECT_FALSE(n.SetSeedID(5));
  EXPECT_EQ(GetLastErrorCode(), SeedFailed);
  CoderFilterW w;
  EXPECT_FALSE(w.SetSeedID(255));
  ASSERT_TRUE(n.Encode(in, out));
  const char* a = CoderAlphabet(4);
  EXPECT_EQ(ToBytes(out), (Bytes{uint8_t(a[1]), uint8_t(a[2])}));
}

}  // namespace
}  // namespace kaz
