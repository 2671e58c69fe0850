// Every decoder fed random, truncated and mutated inputs: it either succeeds within its bounds or
// fails with one of its own codes. Output blocks come from the heap at their exact size (the pool
// is off) so that the sanitizer build catches any write or read past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "filter_test_util.h"
#include "filters/aes_filter.h"
#include "filters/coder_filter.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "foundation/error.h"
#include "foundation/mem_pool.h"

namespace kaz {
namespace {

using testing::Bytes;

constexpr int kRandomInputs = 2000;
constexpr int kMutatedInputs = 2000;

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    poolWasOn_ = IsMemPoolOn();
    SetUseMemPoolSwitch(0);
  }
  void TearDown() override { SetUseMemPoolSwitch(poolWasOn_ ? 1 : 0); }

  // Decodes `input` with a fresh output buffer and checks the outcome.
  void Check(IRWFilter& filter, const Bytes& input, uint32_t expected, uint32_t maxOutput,
             const std::set<int32_t>& allowed) {
    Buffer in, out;
    if (!input.empty()) {
      // Exactly sized input block, so reads past the end are caught too.
      ASSERT_TRUE(in.SetBufferSize(static_cast<uint32_t>(input.size())));
      std::memcpy(in.Data(), input.data(), input.size());
      in.SetSize(static_cast<uint32_t>(input.size()));
    }
    SetLastErrorCode(Success);
    if (filter.Decode(in, out, expected)) {
      ++successes_;
      EXPECT_LE(out.Size(), out.Capacity());
      EXPECT_LE(out.Size(), maxOutput);
    } else {
      EXPECT_EQ(allowed.count(GetLastErrorCode()), 1u) << "code " << GetLastErrorCode();
    }
  }

  // Mutations of a valid stream: flipped bytes, overwritten runs, truncation, appended garbage.
  static Bytes Mutate(const Bytes& base, std::mt19937& rng, size_t protectPrefix = 0) {
    Bytes b = base;
    switch (rng() % 4) {
      case 0:
        for (int k = 1 + rng() % 4; k > 0; --k) {
          const size_t at = protectPrefix + rng() % (b.size() - protectPrefix);
          b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        break;
      case 1: {
        const size_t at = protectPrefix + rng() % (b.size() - protectPrefix);
        for (size_t i = at; i < b.size() && i < at + 1 + rng() % 32; ++i) b[i] = static_cast<uint8_t>(rng());
        break;
      }
      case 2:
        b.resize(rng() % b.size());
        break;
      default:
        for (int k = 1 + rng() % 64; k > 0; --k) b.push_back(static_cast<uint8_t>(rng()));
    }
    return b;
  }

  static Bytes RandomInput(std::mt19937& rng, size_t maxLen) {
    return testing::RandomBytes(rng() % (maxLen + 1), rng());
  }

  bool poolWasOn_ = false;
  int successes_ = 0;  // decodes that succeeded, to see that mutations reach the decoder proper
};

TEST_F(HostileInput, Zlib) {
  ZlibFilter filter;
  const std::set<int32_t> codes = {EmptyInput, ZeroOutputSize, ZlibDecodeFailed};
  std::mt19937 rng(1);
  for (int i = 0; i < kRandomInputs; ++i) {
    Bytes input = RandomInput(rng, 300);
    if (input.size() >= 2 && i % 2 == 0) {  // a valid zlib header gets the inflater further
      input[0] = 0x78;
      input[1] = 0x9C;
    }
    const uint32_t expected = rng() % 5000;
    Check(filter, input, expected, expected, codes);
  }
  const Bytes plain = testing::TextBytes(6000, 2);
  Buffer in, packed;
  testing::Fill(in, plain);
  ASSERT_TRUE(filter.Encode(in, packed));
  const Bytes base = testing::ToBytes(packed);
  for (int i = 0; i < kMutatedInputs; ++i) {
    const uint32_t expected = i % 3 == 0 ? 6000 : 1 + rng() % 8000;
    Check(filter, Mutate(base, rng), expected, expected, codes);
  }
  EXPECT_GT(successes_, 0);
}

TEST_F(HostileInput, Lzma) {
  LZMAFilter filter;
  const std::set<int32_t> codes = {EmptyInput, ZeroOutputSize, LzmaDecodeFailed, LzmaSizeMismatch,
                                   LzmaBadHeader};
  std::mt19937 rng(3);
  for (int i = 0; i < kRandomInputs; ++i) {
    Bytes input = RandomInput(rng, 400);
    const uint32_t expected = 1 + rng() % 20000;
    if (input.size() >= 14 && i % 2 == 0) {  // plausible header: flag, lc/lp/pb, a size in range
      input[0] = static_cast<uint8_t>(rng() % 2);
      input[1] = static_cast<uint8_t>(rng() % 225);
      const uint32_t u = 1 + rng() % expected;
      for (int k = 0; k < 8; ++k) input[6 + k] = k < 4 ? static_cast<uint8_t>(u >> (8 * k)) : 0;
    }
    Check(filter, input, expected, expected, codes);
  }
  for (const Bytes& plain : {testing::TextBytes(8000, 4), support::CallHeavyCode(8000, 5)}) {
    Buffer in, packed;
    testing::Fill(in, plain);
    ASSERT_TRUE(filter.Encode(in, packed));
    const Bytes base = testing::ToBytes(packed);
    for (int i = 0; i < kMutatedInputs / 2; ++i) {
      // Half of the mutations spare the header so that the stream itself is attacked.
      const Bytes input = Mutate(base, rng, i % 2 == 0 ? 14 : 0);
      const uint32_t expected = i % 3 == 0 ? 8000 : 1 + rng() % 12000;
      Check(filter, input, expected, expected, codes);
    }
  }
  EXPECT_GT(successes_, 0);
}

Bytes EncodedBy(IRWFilter& filter, const Bytes& plain) {
  Buffer in, out;
  testing::Fill(in, plain);
  EXPECT_TRUE(filter.Encode(in, out));
  return testing::ToBytes(out);
}

// An LZMA input of the 14-byte header (flag 0, lc 3 lp 0 pb 2, 64 KiB dictionary, `announced`)
// and `stream`.
Bytes LzmaInput(uint64_t announced, const Bytes& stream) {
  Bytes b = {0, 0x5D, 0, 0, 1, 0};
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(announced >> (8 * i)));
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

Bytes WithAnnounced(Bytes b, uint64_t announced) {
  for (int i = 0; i < 8; ++i) b.at(6 + i) = static_cast<uint8_t>(announced >> (8 * i));
  return b;
}

// A size that the input cannot produce (a content size near 4 GiB behind a few bytes) is refused
// with the filter's own code before room for it is obtained: the output block stays within what
// the input could fill.
TEST_F(HostileInput, ClaimsTheInputCannotMeetFailBeforeTheirRoomIsAllocated) {
  ZlibFilter zlib;
  LZMAFilter lzma;
  const Bytes text = testing::TextBytes(3000, 8);
  const Bytes zlibStream = EncodedBy(zlib, text);
  const Bytes lzmaStream = EncodedBy(lzma, text);
  Bytes zlibGarbage = testing::RandomBytes(40, 9);
  zlibGarbage[0] = 0x78;
  zlibGarbage[1] = 0x9C;
  const Bytes lzmaGarbage = LzmaInput(0xFFFFFFF0u, testing::RandomBytes(40, 10));
  const uint64_t zlibBound = ZlibFilter::DecodeBound(static_cast<uint32_t>(zlibStream.size()));
  const uint64_t lzmaBound = LZMAFilter::DecodeBound(static_cast<uint32_t>(lzmaStream.size()));
  ASSERT_LT(zlibBound, 0xFFFFFFF0u);
  ASSERT_LT(lzmaBound, 0xFFFFFFF0u);
  struct Case {
    const char* name;
    IRWFilter* filter;
    Bytes input;
    uint32_t expected;
    int32_t code;
    uint64_t maxRoom;  // the largest output block the attempt may obtain
  } cases[] = {
      {"zlib: a sound stream, expected near 4 GiB", &zlib, zlibStream, 0xFFFFFFF0u,
       ZlibDecodeFailed, 0},
      {"zlib: garbage, expected near 4 GiB", &zlib, zlibGarbage, 0xFFFFFFF0u, ZlibDecodeFailed, 0},
      {"zlib: expected one byte past the bound", &zlib, zlibStream,
       static_cast<uint32_t>(zlibBound + 1), ZlibDecodeFailed, 0},
      {"zlib: garbage, expected within the bound", &zlib, zlibGarbage,
       static_cast<uint32_t>(ZlibFilter::DecodeBound(40)), ZlibDecodeFailed,
       ZlibFilter::DecodeBound(40)},
      {"lzma: a sound stream announcing near 4 GiB", &lzma, WithAnnounced(lzmaStream, 0xFFFFFFF0u),
       0xFFFFFFFFu, LzmaDecodeFailed, 0},
      {"lzma: garbage announcing near 4 GiB", &lzma, lzmaGarbage, 0xFFFFFFFFu, LzmaDecodeFailed, 0},
      {"lzma: announcing one byte past the bound", &lzma,
       WithAnnounced(lzmaStream, lzmaBound + 1), 0xFFFFFFFFu, LzmaDecodeFailed, 0},
      {"lzma: the header alone announcing one byte", &lzma, LzmaInput(1, {}), 1, LzmaDecodeFailed,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer in, out;
    testing::Fill(in, c.input);
    SetLastErrorCode(Success);
    EXPECT_FALSE(c.filter->Decode(in, out, c.expected));
    EXPECT_EQ(GetLastErrorCode(), c.code);
    EXPECT_LE(out.Capacity(), c.maxRoom);
  }
}

// The bounds hold for the most compressible input there is: a long run of one byte decodes in
// full with its exact size, and zlib takes the largest expectation its bound allows.
TEST_F(HostileInput, TheMostCompressibleInputsStillDecode) {
  ZlibFilter zlib;
  LZMAFilter lzma;
  const Bytes zeros(16u << 20, 0);
  struct Case {
    const char* name;
    IRWFilter* filter;
  } cases[] = {{"zlib", &zlib}, {"lzma", &lzma}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer in, packed, out;
    testing::Fill(in, zeros);
    ASSERT_TRUE(c.filter->Encode(in, packed));
    ASSERT_TRUE(c.filter->Decode(packed, out, in.Size())) << GetLastErrorCode();
    EXPECT_EQ(out.Size(), in.Size());
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), out.Data()));
  }
  Buffer in, packed, out;
  testing::Fill(in, zeros);
  ASSERT_TRUE(zlib.Encode(in, packed));
  const uint64_t bound = ZlibFilter::DecodeBound(packed.Size());
  ASSERT_LT(bound, 0xFFFFFFFFu);
  ASSERT_TRUE(zlib.Decode(packed, out, static_cast<uint32_t>(bound)));
  EXPECT_EQ(out.Size(), in.Size());
}

TEST_F(HostileInput, Aes) {
  AESFilter filter;
  ASSERT_TRUE(filter.SetKey(reinterpret_cast<const uint8_t*>("hostile"), 7));
  const std::set<int32_t> codes = {EmptyInput};
  std::mt19937 rng(6);
  for (int i = 0; i < kRandomInputs + kMutatedInputs; ++i) {
    Bytes input = RandomInput(rng, 200);
    if (i % 2 == 0) input.resize(input.size() / 16 * 16 + 1);  // a possible length
    Check(filter, input, 0, input.empty() ? 0 : static_cast<uint32_t>(input.size()) - 1, codes);
  }
}

TEST_F(HostileInput, Scramble) {
  const std::set<int32_t> codes = {EmptyInput, ScrambleDecodeFailed};
  std::mt19937 rng(7);
  for (uint8_t seed = 0; seed < kCoderSeedCount; ++seed) {
    CoderFilter narrow;
    CoderFilterW wide;
    ASSERT_TRUE(narrow.SetSeedID(seed));
    ASSERT_TRUE(wide.SetSeedID(seed));
    const char* a = CoderAlphabet(seed);
    for (int i = 0; i < (kRandomInputs + kMutatedInputs) / kCoderSeedCount; ++i) {
      Bytes input = RandomInput(rng, 64);
      if (i % 2 == 0)  // mostly alphabet symbols, now and then an outsider
        for (auto& b : input) b = rng() % 50 == 0 ? static_cast<uint8_t>(rng()) : a[rng() % 16];
      Check(narrow, input, 0, static_cast<uint32_t>(input.size() / 2), codes);
      Check(wide, input, 0, static_cast<uint32_t>(input.size() / 4), codes);
    }
  }
}

}  // namespace
}  // namespace kaz
