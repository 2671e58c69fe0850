// Encoding in pieces: the x86 converter and the LZMA encoder give, byte for byte, what they give
// when the whole input is at hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "filter_test_util.h"
#include "filters/lzma_filter.h"
#include "filters/x86_filter.h"
#include "foundation/error.h"

#include "support/os.h"

namespace kaz {
namespace {

using testing::Bytes;

// Branch opcodes packed as closely as they can be, with offsets whose high bytes are 00 or FF:
// every history state of the converter is reached, and conversions straddle piece boundaries.
Bytes DenseBranches(size_t n, uint32_t seed) {
  Bytes b = testing::RandomBytes(n, seed);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t r = b[i];
    if (r % 3 == 0) b[i] = 0xE8 | (r & 1);
    else if (r % 3 == 1) b[i] = (r & 4) ? 0x00 : 0xFF;
  }
  return b;
}

Bytes ConvertedInPieces(const Bytes& data, size_t piece) {
  X86StreamEncoder encoder(data.size());
  Bytes out;
  for (size_t at = 0; at < data.size(); at += piece) {
    encoder.Feed(data.data() + at, std::min(piece, data.size() - at), &out);
  }
  encoder.Finish(&out);
  return out;
}

// X86StreamConverter run as the streamed decoder runs it: pieces of `piece` bytes appended to the
// bytes not yet final, which move to the front of the room.
Bytes ConvertedInPlace(const Bytes& data, size_t piece, bool encoding) {
  X86StreamConverter converter(data.size(), encoding);
  Bytes out, held;
  uint64_t base = 0;
  for (size_t at = 0; at < data.size(); at += piece) {
    held.insert(held.end(), data.begin() + at, data.begin() + std::min(at + piece, data.size()));
    const uint64_t final = converter.Run(held.data(), base, base + held.size());
    out.insert(out.end(), held.begin(), held.begin() + (final - base));
    held.erase(held.begin(), held.begin() + (final - base));
    base = final;
  }
  EXPECT_TRUE(held.empty()) << "bytes left unfinished at the end";
  out.insert(out.end(), held.begin(), held.end());
  return out;
}

TEST(X86StreamEncoder, ConvertsAsTheWholeDataIsConverted) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"shorter than an instruction", {0xE8, 0, 0, 0}},
      {"one instruction", {0xE8, 1, 2, 3, 0}},
      {"branch opcodes at the end", {1, 2, 3, 0xE8, 0xE9, 0xE8, 0xE8, 0}},
      {"machine code", testing::CodeBytes(70000, 3)},
      {"dense branches", DenseBranches(70000, 4)},
      {"random", testing::RandomBytes(70000, 5)},
  };
  for (const auto& c : cases) {
    Bytes whole = c.data;
    X86Convert(whole.data(), whole.size(), true);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{4093}, std::max<size_t>(c.data.size(), 1)}) {
      EXPECT_EQ(ConvertedInPieces(c.data, piece), whole) << c.name << ", pieces of " << piece;
      EXPECT_EQ(ConvertedInPlace(c.data, piece, true), whole) << c.name << ", in place, pieces of " << piece;
      Bytes back = c.data;
      X86Convert(back.data(), back.size(), false);
      EXPECT_EQ(ConvertedInPlace(c.data, piece, false), back) << c.name << ", decoding, pieces of " << piece;
    }
  }
}

Bytes OneShot(const Bytes& data) {
  LZMAFilter filter;
  Buffer in, out;
  testing::Fill(in, data);
  EXPECT_TRUE(filter.Encode(in, out)) << GetLastErrorCode();
  return testing::ToBytes(out);
}

// The stored form the stream encoder gives for `data` fed in pieces of `piece` bytes.
Bytes Streamed(const Bytes& data, size_t piece) {
  LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
  EXPECT_TRUE(encoder.Start());
  for (size_t at = 0; at < data.size(); at += piece) {
    encoder.Feed(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
  }
  Bytes out;
  EXPECT_TRUE(encoder.Finish([&out](const uint8_t* bytes, uint32_t count) {
    out.insert(out.end(), bytes, bytes + count);
    return true;
  })) << GetLastErrorCode();
  return out;
}

TEST(LZMAStreamEncoder, StoresWhatTheOneShotEncodeStores) {
  // A random block repeated: long matches keep the encoder quick on several MiB.
  const Bytes block = testing::RandomBytes(256u << 10, 6);
  Bytes large;
  while (large.size() < (6u << 20) + 7) large.insert(large.end(), block.begin(), block.end());
  large.resize((6u << 20) + 7);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", {42}},
      {"too short to convert", {0xE8, 1, 2}},
      {"machine code (the converted pass wins)", testing::CodeBytes(150000, 7)},
      {"text (the plain pass wins)", testing::TextBytes(150000, 8)},
      {"dense branches", DenseBranches(40000, 9)},
      {"incompressible", testing::RandomBytes(100000, 10)},
      {"larger than the blocks held ahead", large},
  };
  for (const auto& c : cases) {
    const Bytes expected = OneShot(c.data);
    for (size_t piece : {size_t{1000}, size_t{(1u << 20) + 3}, c.data.size()}) {
      if (c.data.size() > 1000000 && piece == 1000) continue;  // many waits, nothing more to see
      EXPECT_EQ(Streamed(c.data, piece), expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(LZMAStreamEncoder, WithTheConverterOffStoresThePlainStreamOfTheOneShotEncode) {
  support::ScopedEnvironment setting("KAZ_LZMA_X86", "off");
  for (const Bytes& data : {testing::CodeBytes(150000, 12), DenseBranches(40000, 13)}) {
    const Bytes expected = OneShot(data);
    ASSERT_GT(expected.size(), 14u);
    EXPECT_EQ(expected[0], 0);
    EXPECT_EQ(Streamed(data, (1u << 16) + 5), expected);
  }
}

TEST(LZMAStreamEncoder, FailsWithoutAllItsInputOrWhenTheSinkFails) {
  const Bytes data = testing::TextBytes(50000, 11);
  {
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start());
    encoder.Feed(data.data(), 20000);
    EXPECT_FALSE(encoder.Finish([](const uint8_t*, uint32_t) { return true; }));
    EXPECT_EQ(InvalidArgument, GetLastErrorCode());
  }
  {
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start());
    encoder.Feed(data.data(), static_cast<uint32_t>(data.size()));
    int calls = 0;
    EXPECT_FALSE(encoder.Finish([&calls](const uint8_t*, uint32_t) {
      SetLastErrorCode(WriteFailed);
      ++calls;
      return false;
    }));
    EXPECT_EQ(1, calls);  // nothing more after the failed piece
    EXPECT_EQ(WriteFailed, GetLastErrorCode());
  }
  // Given up before any input or half-way: the passes stop and the destructor returns.
  for (uint32_t fed : {0u, 30000u}) {
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start());
    encoder.Feed(data.data(), fed);
  }
}

}  // namespace
}  // namespace kaz
