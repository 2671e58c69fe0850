// Encoding in pieces: the x86 converter and the LZMA encoder give, byte for byte, what they give
// when the whole input is at hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// Text with the same call now and then: the converter turns its one offset into many addresses.
Bytes TextWithOneCall(size_t n, uint32_t seed) {
  Bytes b = testing::TextBytes(n, seed);
  for (size_t at = 100; at + 5 <= n; at += 97) {
    const uint8_t call[5] = {0xE8, 0x10, 0x00, 0x00, 0x00};
    std::copy(call, call + 5, b.begin() + static_cast<std::ptrdiff_t>(at));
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
      {"machine code", support::CallHeavyCode(70000, 3)},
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

// A sink in memory that records its calls and fails the one numbered `failAt` (from 1; 0: none).
struct MemorySink : StoredSink {
  enum Kind { kAppend, kRead, kPatch, kTruncate };
  Bytes bytes;
  uint64_t mostHeld = 0;  // the most bytes held at once
  std::vector<Kind> calls;
  size_t failAt = 0;
  bool failed = false;

  bool Step(Kind kind) {
    EXPECT_FALSE(failed) << "the sink is called after it failed";
    calls.push_back(kind);
    if (calls.size() != failAt) return true;
    failed = true;
    SetLastErrorCode(WriteFailed);
    return false;
  }
  bool Append(const uint8_t* from, uint32_t count) override {
    if (!Step(kAppend)) return false;
    bytes.insert(bytes.end(), from, from + count);
    mostHeld = std::max<uint64_t>(mostHeld, bytes.size());
    return true;
  }
  bool Read(uint32_t offset, uint8_t* dest, uint32_t count) override {
    EXPECT_LE(uint64_t{offset} + count, bytes.size());
    if (!Step(kRead) || uint64_t{offset} + count > bytes.size()) return false;
    std::memcpy(dest, bytes.data() + offset, count);
    return true;
  }
  bool Patch(uint32_t offset, const uint8_t* from, uint32_t count) override {
    EXPECT_LE(uint64_t{offset} + count, bytes.size());
    if (!Step(kPatch) || uint64_t{offset} + count > bytes.size()) return false;
    std::memcpy(bytes.data() + offset, from, count);
    return true;
  }
  bool Truncate(uint32_t size) override {
    EXPECT_LE(size, bytes.size());
    if (!Step(kTruncate)) return false;
    bytes.resize(std::min<size_t>(size, bytes.size()));
    return true;
  }
};

// Sets the converted pass's result held in memory at most, for its lifetime.
struct HeldLimit {
  explicit HeldLimit(uint32_t bytes) { LZMAStreamEncoder::SetHeldLimitForTesting(bytes); }
  ~HeldLimit() { LZMAStreamEncoder::SetHeldLimitForTesting(0); }
};

// The stored form the stream encoder leaves in the sink for `data` fed in pieces of `piece` bytes.
Bytes Streamed(const Bytes& data, size_t piece, MemorySink* sink = nullptr) {
  MemorySink own;
  if (sink == nullptr) sink = &own;
  LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
  EXPECT_TRUE(encoder.Start(sink));
  for (size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(encoder.Feed(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at))));
  }
  EXPECT_TRUE(encoder.Finish()) << GetLastErrorCode();
  return sink->bytes;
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
      {"machine code (the converted pass wins)", support::CallHeavyCode(150000, 7)},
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
  for (const Bytes& data : {support::CallHeavyCode(150000, 12), DenseBranches(40000, 13)}) {
    const Bytes expected = OneShot(data);
    ASSERT_GT(expected.size(), 14u);
    EXPECT_EQ(expected[0], 0);
    EXPECT_EQ(Streamed(data, (1u << 16) + 5), expected);
  }
}

// Past the held limit the converted pass is only counted; when it wins it is encoded again from
// the plain stream read back from the sink. Either way the sink ends with the one-shot form.
TEST(LZMAStreamEncoder, PastTheHeldLimitStoresWhatTheOneShotEncodeStores) {
  const struct {
    const char* name;
    Bytes data;
    uint8_t flag;  // the winner's (0xFF: either)
  } cases[] = {
      {"machine code (the converted pass wins)", support::CallHeavyCode(150000, 21), 1},
      {"text (a tie: the converter changes nothing)", testing::TextBytes(150000, 22), 0},
      {"text with one call repeated (the plain pass wins)", TextWithOneCall(150000, 23), 0},
      {"dense branches", DenseBranches(40000, 24), 0xFF},
  };
  for (const auto& c : cases) {
    const Bytes expected = OneShot(c.data);
    ASSERT_GT(expected.size(), 14u + 4096u) << c.name;
    if (c.flag != 0xFF) {
      EXPECT_EQ(c.flag, expected[0]) << c.name;
    }
    // Below the stream (counted, encoded again), just above it (held), and at the default.
    for (uint32_t limit : {4096u, static_cast<uint32_t>(expected.size()), 0u}) {
      const HeldLimit held(limit);
      MemorySink sink;
      EXPECT_EQ(Streamed(c.data, 70001, &sink), expected) << c.name << ", held limit " << limit;
      // Only the plain stream and the converted one after it are ever in the sink.
      EXPECT_LE(sink.mostHeld, 2 * LZMAFilter::EncodeBound(static_cast<uint32_t>(c.data.size())));
    }
  }
}

// A sink failing at any step of the rewrite (the converted stream appended, the plain one read
// back, the move to the front, the cut) fails Finish with the sink's code, without a call after.
TEST(LZMAStreamEncoder, FailsWhenTheSinkFailsWhileTheConvertedStreamIsWrittenAgain) {
  const Bytes data = support::CallHeavyCode(150000, 25);
  ASSERT_EQ(1, OneShot(data)[0]);
  const HeldLimit held(4096);
  MemorySink probe;
  Streamed(data, 1u << 20, &probe);
  const std::vector<MemorySink::Kind>& log = probe.calls;
  const auto firstOf = [&log](MemorySink::Kind kind) {
    return static_cast<size_t>(std::find(log.begin(), log.end(), kind) - log.begin()) + 1;
  };
  const auto lastOf = [&log](MemorySink::Kind kind) {
    return static_cast<size_t>(log.rend() - std::find(log.rbegin(), log.rend(), kind));
  };
  // The converted stream's header is appended just before the plain stream is first read back.
  const size_t firstRead = firstOf(MemorySink::kRead);
  ASSERT_LT(firstRead, log.size());
  ASSERT_GT(firstRead, 1u);
  ASSERT_EQ(MemorySink::kAppend, log[firstRead - 2]);
  ASSERT_LT(firstRead, lastOf(MemorySink::kAppend));  // the converted stream's bytes follow
  const struct {
    const char* name;
    size_t at;
  } cases[] = {
      {"the converted stream's header", firstRead - 1},
      {"the converted stream's last bytes", lastOf(MemorySink::kAppend)},
      {"reading the plain stream back", firstRead},
      {"reading the converted stream back", lastOf(MemorySink::kRead)},
      {"moving it to the front", firstOf(MemorySink::kPatch)},
      {"the cut", firstOf(MemorySink::kTruncate)},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.at, log.size()) << c.name;
    MemorySink sink;
    sink.failAt = c.at;
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start(&sink));
    EXPECT_TRUE(encoder.Feed(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_FALSE(encoder.Finish()) << c.name;
    EXPECT_EQ(WriteFailed, GetLastErrorCode()) << c.name;
    EXPECT_TRUE(sink.failed) << c.name;
  }
}

TEST(LZMAStreamEncoder, FailsWithoutAllItsInputOrWhenTheSinkFails) {
  const Bytes data = testing::TextBytes(50000, 11);
  {
    MemorySink sink;
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start(&sink));
    EXPECT_TRUE(encoder.Feed(data.data(), 20000));
    EXPECT_FALSE(encoder.Finish());
    EXPECT_EQ(InvalidArgument, GetLastErrorCode());
  }
  // The first append fails (the header, in the first Feed): nothing more reaches the sink.
  {
    MemorySink sink;
    sink.failAt = 1;
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start(&sink));
    EXPECT_FALSE(encoder.Feed(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_EQ(WriteFailed, GetLastErrorCode());
    EXPECT_FALSE(encoder.Feed(data.data(), 1));
    EXPECT_FALSE(encoder.Finish());
    EXPECT_EQ(1u, sink.calls.size());
    EXPECT_EQ(WriteFailed, GetLastErrorCode());
  }
  // The plain stream's last bytes fail to go in, at Finish.
  {
    MemorySink probe;
    Streamed(data, data.size(), &probe);
    MemorySink sink;
    sink.failAt = probe.calls.size();
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start(&sink));
    encoder.Feed(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_FALSE(encoder.Finish());
    EXPECT_TRUE(sink.failed);
    EXPECT_EQ(WriteFailed, GetLastErrorCode());
  }
  // Given up before any input or half-way: the passes stop and the destructor returns.
  for (uint32_t fed : {0u, 30000u}) {
    MemorySink sink;
    LZMAStreamEncoder encoder(static_cast<uint32_t>(data.size()));
    ASSERT_TRUE(encoder.Start(&sink));
    encoder.Feed(data.data(), fed);
  }
}

}  // namespace
}  // namespace kaz
