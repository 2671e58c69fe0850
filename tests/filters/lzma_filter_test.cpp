#include "filters/lzma_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "LzmaEnc.h"

#include "filter_test_util.h"
#include "filters/x86_filter.h"
#include "foundation/error.h"
#include "support/os.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

uint32_t LoadLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The length is little-endian, so the loop goes from the top byte at 13 down to 6. For 3000 the
// bytes B8 0B 00 ... give 0x0BB8. The caller must pass at least 14 bytes, as nothing here checks
// the size.
uint64_t AnnouncedSize(const Buffer& b) {
  uint64_t v = 0;
  for (int i = 13; i >= 6; --i) v = (v << 8) | b.Data()[i];
  return v;
}

Bytes Encoded(const Bytes& data) {
  LZMAFilter filter;
  Buffer in, out;
  Fill(in, data);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns Bytes.
  EXPECT_TRUE(filter.Encode(in, out));
  return ToBytes(out);
}

// A copy of an encoded stream with another announced length or another byte at `at`.
Bytes WithAnnounced(Bytes b, uint64_t v) {
  // After a failed encode the stream can be shorter than the header; it then comes back unchanged
  // and the calling test reports the mismatch.
  if (b.size() >= 14)
    for (size_t i = 0; i < 8; ++i) b.at(6 + i) = static_cast<uint8_t>(v >> (8 * i));
  return b;
}
Bytes WithByte(Bytes b, size_t at, uint8_t v) {
  if (at < b.size()) b[at] = v;
  return b;
}

TEST(LZMAFilter, RoundTripsWithTheHeaderLayout) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t dictionary;  // the smallest SDK size (2 or 3 << i, i >= 11) holding the input
  } cases[] = {
      {"one byte", Bytes{0xE8}, 4u << 10},
      {"five bytes", Bytes{0xE8, 0, 0, 0, 0}, 4u << 10},
      {"text of 40000 bytes", testing::TextBytes(40000, 16), 48u << 10},
      {"text", testing::TextBytes(200000, 5), 256u << 10},
      {"random", testing::RandomBytes(50000, 6), 64u << 10},
      {"code", support::CallHeavyCode(120000, 7), 128u << 10},
      {"just above 64 KiB", testing::TextBytes(65537, 12), 96u << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LZMAFilter filter;
    Buffer in, packed, out;
    Fill(in, c.data);
    ASSERT_TRUE(filter.Encode(in, packed));
    ASSERT_GT(packed.Size(), LZMAFilter::kHeaderSize);
    EXPECT_EQ(packed.Capacity(), LZMAFilter::EncodeBound(in.Size()));
    EXPECT_LE(packed.Data()[0], 1);
    EXPECT_EQ(packed.Data()[1], (2 * 5 + 0) * 9 + 3);  // lc 3, lp 0, pb 2
    EXPECT_EQ(LoadLe32(packed.Data() + 2), c.dictionary);
    EXPECT_EQ(AnnouncedSize(packed), c.data.size());

    ASSERT_TRUE(filter.Decode(packed, out, in.Size()));
    EXPECT_EQ(ToBytes(out), c.data);
  }
}

// The flag records which input was compressed: branch-heavy code compresses better converted,
// random bytes never do (a tie keeps the unconverted stream).
TEST(LZMAFilter, ChoosesTheConvertedInputOnlyWhenItIsSmaller) {
  EXPECT_EQ(Encoded(support::CallHeavyCode(200000, 8))[0], 1);
  EXPECT_EQ(Encoded(testing::TextBytes(200000, 9))[0], 0);
  EXPECT_EQ(Encoded(Bytes{1, 2, 3})[0], 0);  // too short to convert: both passes are equal
}

// Each pass done directly with a new SDK encoder, the dictionary reduced to the input as the
// filter does unless `fullDictionary`: the filter's stream must be the smaller one byte for byte,
// the unconverted one on a tie.
Bytes SdkPass(const Bytes& data, bool fullDictionary = false) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  props.dictSize = 1u << 24;
  if (!fullDictionary) props.reduceSize = static_cast<uint32_t>(data.size());
  Bytes out(data.size() + data.size() / 2 + 4096);
  SizeT outLen = out.size();
  uint8_t encodedProps[5];
  SizeT propsLen = 5;
  ISzAlloc alloc = {[](ISzAllocPtr, size_t n) { return std::malloc(n); },
                    [](ISzAllocPtr, void* p) { std::free(p); }};
  EXPECT_EQ(LzmaEncode(out.data(), &outLen, data.data(), data.size(), &props, encodedProps,
                       &propsLen, 0, nullptr, &alloc, &alloc),
            SZ_OK);
  out.resize(outLen);
  return out;
}

TEST(LZMAFilter, KeepsTheSmallerPassByteForByte) {
  // Tables of small numbers: the converter changes bytes, and the converted stream is larger.
  Bytes table(120000);
  for (size_t j = 0; j < table.size(); ++j) table[j] = static_cast<uint8_t>(j / 64 + (j % 16) * (j % 3));
  for (const Bytes& data : {support::CallHeavyCode(150000, 10), testing::TextBytes(150000, 14),
                            testing::RandomBytes(3000, 15), table}) {
    Bytes converted = data;
    X86Convert(converted.data(), converted.size(), true);
    const Bytes plainPass = SdkPass(data);
    const Bytes convertedPass = SdkPass(converted);
    const bool convertedWins = convertedPass.size() < plainPass.size();
    const Bytes stream = Encoded(data);
    ASSERT_GT(stream.size(), 14u);
    EXPECT_EQ(stream[0], convertedWins ? 1 : 0);
    EXPECT_EQ(Bytes(stream.begin() + 14, stream.end()), convertedWins ? convertedPass : plainPass);
  }
}

// KAZ_LZMA_X86=off encodes the input as it is only: the stream is the plain pass byte for byte,
// with flag 0, also where the converted pass would have won; anything but "off" keeps the choice.
TEST(LZMAFilter, TheConverterSettingOffEncodesThePlainPassOnly) {
  const Bytes code = support::CallHeavyCode(150000, 16);
  const struct {
    const char* value;  // null: unset
    uint8_t flag;
  } cases[] = {{nullptr, 1}, {"auto", 1}, {"AUTO", 1}, {"off", 0}, {"Off", 0}, {"of", 1}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    support::ScopedEnvironment setting("KAZ_LZMA_X86", c.value);
    LZMAFilter filter;
    Buffer in, packed, out;
    Fill(in, code);
    ASSERT_TRUE(filter.Encode(in, packed));
    EXPECT_EQ(packed.Data()[0], c.flag);
    if (c.flag == 0) {
      EXPECT_EQ(Bytes(packed.Data() + 14, packed.Data() + packed.Size()), SdkPass(code));
    }
    ASSERT_TRUE(filter.Decode(packed, out, in.Size()));
    EXPECT_EQ(ToBytes(out), code);
  }
}

// The filter keeps its encoders between calls: what it wrote before must not change what it
// writes now, whatever dictionary size the earlier inputs needed.
TEST(LZMAFilter, EncodingDoesNotDependOnEarlierCalls) {
  const Bytes small = support::CallHeavyCode(5000, 16);
  const Bytes medium = testing::TextBytes(300000, 17);
  const Bytes first = Encoded(small);
  const Bytes firstMedium = Encoded(medium);
  for (const Bytes& other : {testing::RandomBytes(40000, 18), support::CallHeavyCode(60000, 19), medium}) {
    Encoded(other);
    EXPECT_EQ(Encoded(small), first);
  }
  Encoded(small);
  EXPECT_EQ(Encoded(medium), firstMedium);
  EXPECT_EQ(Bytes(first.begin() + 14, first.end()), SdkPass(first[0] ? [&] {
    Bytes c = small;
    X86Convert(c.data(), c.size(), true);
    return c;
  }() : small));
}

// From 16 MiB on, the dictionary is not reduced: such files are stored exactly as a full-size
// encoder writes them.
TEST(LZMAFilter, LargeInputsUseTheFullDictionary) {
  // A random block repeated: long matches keep the encoder quick on 16 MiB.
  const Bytes block = testing::RandomBytes(256u << 10, 20);
  Bytes data;
  while (data.size() < (16u << 20)) data.insert(data.end(), block.begin(), block.end());
  const Bytes stream = Encoded(data);
  ASSERT_GT(stream.size(), 14u);
  EXPECT_EQ(LoadLe32(stream.data() + 2), 1u << 24);
  Bytes input = data;
  if (stream[0] == 1) X86Convert(input.data(), input.size(), true);
  EXPECT_EQ(Bytes(stream.begin() + 14, stream.end()), SdkPass(input, true));
}

TEST(LZMAFilter, DecodeChecksTheHeader) {
  const Bytes good = Encoded(testing::TextBytes(3000, 11));
  // The limits are tried from just outside. 13 bytes is one short of the header, 2999 one below
  // the announced 3000, and 225 one above the largest property byte, (4 * 5 + 4) * 9 + 8 = 224.
  // The 4 GiB case needs a 64-bit comparison: cut to 32 bits, 1 << 32 would be 0 and give
  // LzmaBadHeader instead of LzmaSizeMismatch.
  struct Case {
    const char* name;
    Bytes input;
    uint32_t expected;
    int32_t code;
  } cases[] = {
      {"empty", Bytes{}, 3000, EmptyInput},
      {"expected size 0", good, 0, ZeroOutputSize},
      {"13 bytes", Bytes(good.begin(), good.begin() + 13), 3000, LzmaBadHeader},
      {"announces 0", WithAnnounced(good, 0), 3000, LzmaBadHeader},
      {"announces 4 GiB", WithAnnounced(good, 1ull << 32), 0xFFFFFFFFu, LzmaSizeMismatch},
      {"announces 2^64-1", WithAnnounced(good, ~0ull), 0xFFFFFFFFu, LzmaSizeMismatch},
      {"more than expected", good, 2999, LzmaSizeMismatch},
      {"flag 2", WithByte(good, 0, 2), 3000, LzmaDecodeFailed},
      {"truncated stream", Bytes(good.begin(), good.end() - 8), 3000, LzmaDecodeFailed},
      {"header only", Bytes(good.begin(), good.begin() + 14), 3000, LzmaDecodeFailed},
      {"bad properties", WithByte(good, 1, 225), 3000, LzmaDecodeFailed},
  };
  LZMAFilter filter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer in, out;
    if (!c.input.empty()) Fill(in, c.input);
    SetLastErrorCode(Success);
    EXPECT_FALSE(filter.Decode(in, out, c.expected));
    EXPECT_EQ(GetLastErrorCode(), c.code);
  }

  // Exactly the expected size, and a larger expectation, both decode.
  Buffer in, out;
  Fill(in, good);
  EXPECT_TRUE(filter.Decode(in, out, 3000));
  EXPECT_TRUE(filter.Decode(in, out, 100000));
  // The size comes from the stream and not from the expectation of 100000, which is only an upper
  // limit.
  EXPECT_EQ(out.Size(), 3000u);
}

TEST(LZMAFilter, DecodeUndoesTheConverterOnlyWhenFlagged) {
  const Bytes code = support::CallHeavyCode(60000, 12);
  Bytes stream = Encoded(code);
  ASSERT_EQ(stream[0], 1);
  LZMAFilter filter;
  Buffer in, out;
  stream[0] = 0;  // the same stream read as unconverted gives the converted bytes
  Fill(in, stream);
  ASSERT_TRUE(filter.Decode(in, out, 60000));
  Bytes converted = code;
  X86Convert(converted.data(), converted.size(), true);
  EXPECT_EQ(ToBytes(out), converted);
}

TEST(LZMAFilter, EncodeRefusesEmptyInput) {
  LZMAFilter filter;
  Buffer in, out;
  SetLastErrorCode(Success);
  EXPECT_FALSE(filter.Encode(in, out));
  EXPECT_EQ(GetLastErrorCode(), EmptyInput);
}

TEST(X86Convert, DecodingUndoesEncoding) {
  for (size_t n : {0, 4, 5, 6, 9, 100, 4096, 65537}) {
    SCOPED_TRACE(n);
    for (uint32_t seed = 0; seed < 3; ++seed) {
      const Bytes data = seed == 0   ? support::CallHeavyCode(n, 13)
                         : seed == 1 ? testing::RandomBytes(n, seed)
                                     : testing::BranchDenseBytes(n, seed);
      Bytes work = data;
      X86Convert(work.data(), work.size(), true);
      X86Convert(work.data(), work.size(), false);
      EXPECT_EQ(work, data);
    }
  }
}

TEST(X86Convert, ConvertsRelativeCallTargetsToAbsolute) {
  // call +0x10 at offset 3: target = 3 + 5 + 0x10 = 0x18.
  Bytes data = {0x90, 0x90, 0x90, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90};
  X86Convert(data.data(), data.size(), true);
  EXPECT_EQ(data, (Bytes{0x90, 0x90, 0x90, 0xE8, 0x18, 0x00, 0x00, 0x00, 0x90, 0x90}));
  // An offset whose high byte is neither 00 nor FF is left alone, as is an opcode within the
  // last four bytes.
  Bytes other = {0xE8, 0x10, 0x00, 0x00, 0x12, 0x90, 0xE8, 0x01, 0x00, 0x00};
  // In these ten bytes the first E8 has 0x12 as the high byte of its offset, and the second, at
  // index 6, has only three bytes after it, so neither may change.
  const Bytes before = other;
  X86Convert(other.data(), other.size(), true);
  EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace kaz
