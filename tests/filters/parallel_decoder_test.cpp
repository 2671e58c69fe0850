// Decoding of independent pieces on threads started for the call: every piece lands at its own
// place with the bytes a serial decode gives, and the count of leading pieces that decoded stops
// at the first one that did not.
#include "filters/parallel_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_test_util.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "support/os.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

Bytes Encode(IRWFilter& filter, const Bytes& data) {
  Buffer in, out;
  Fill(in, data);
  EXPECT_TRUE(filter.Encode(in, out));
  return ToBytes(out);
}

// Plain pieces of differing kinds and sizes, their encoded forms, and room for all of them.
struct Batch {
  std::vector<Bytes> plain, encoded;
  Bytes room;
  std::vector<DecodePiece> pieces;

  Batch(IRWFilter& filter, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const size_t n = 3000 + 7919 * i % 70000;
      plain.push_back(i % 3 == 0 ? support::CallHeavyCode(n, i) : i % 3 == 1 ? testing::TextBytes(n, i)
                                                                         : testing::RandomBytes(n, i));
      encoded.push_back(Encode(filter, plain.back()));
    }
    Link();
  }
  // Points the pieces at the encoded forms and at consecutive places of `room`.
  void Link() {
    size_t total = 0;
    for (const Bytes& p : plain) total += p.size();
    room.assign(total, 0xEE);
    pieces.clear();
    size_t at = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
      pieces.push_back(DecodePiece{encoded[i].data(), static_cast<uint32_t>(encoded[i].size()),
                                   static_cast<uint32_t>(plain[i].size()), room.data() + at});
      at += plain[i].size();
    }
  }
  // Whether piece i's place holds its plain bytes.
  bool Holds(size_t i) const {
    return std::equal(plain[i].begin(), plain[i].end(), pieces[i].output);
  }
};

TEST(DecodePieces, EveryPieceLandsAtItsPlaceForAnyThreadCount) {
  ZlibFilter zlib;
  LZMAFilter lzma;
  for (IRWFilter* filter : {static_cast<IRWFilter*>(&zlib), static_cast<IRWFilter*>(&lzma)}) {
    for (const uint32_t threads : {0u, 1u, 2u, 4u, 9u, 40u}) {
      SCOPED_TRACE((filter == &zlib ? "zlib" : "LZMA") + std::string(", threads ") + std::to_string(threads));
      Batch batch(*filter, 17);
      EXPECT_EQ(DecodePieces(filter, batch.pieces.data(), 17, threads), 17u);
      for (size_t i = 0; i < batch.plain.size(); ++i) EXPECT_TRUE(batch.Holds(i)) << "piece " << i;
    }
  }
  ZlibFilter filter;
  EXPECT_EQ(DecodePieces(&filter, nullptr, 0, 4), 0u);
}

TEST(DecodePieces, TheCountStopsAtTheFirstPieceThatDoesNotDecodeToItsLength) {
  struct Case {
    const char* name;
    std::vector<size_t> broken;  // pieces spoiled
    size_t expected;             // leading pieces that decode
  } cases[] = {
      {"first piece", {0}, 0},      {"middle piece", {7}, 7},     {"last piece", {16}, 16},
      {"two pieces", {11, 4}, 4},   {"every piece", {}, 0},
  };
  enum Spoil { kGarbage, kShort, kLong, kEmpty };
  for (const Spoil spoil : {kGarbage, kShort, kLong, kEmpty}) {
    for (const Case& c : cases) {
      for (const uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(std::string(c.name) + ", spoil " + std::to_string(spoil) + ", threads " +
                     std::to_string(threads));
        ZlibFilter filter;
        Batch batch(filter, 17);
        std::vector<size_t> broken = c.broken;
        if (broken.empty()) {
          for (size_t i = 0; i < batch.plain.size(); ++i) broken.push_back(i);
        }
        for (const size_t i : broken) {
          Bytes& e = batch.encoded[i];
          if (spoil == kGarbage) {
            e = testing::RandomBytes(e.size(), 99);
          } else if (spoil == kShort) {  // a valid stream one byte short of the piece
            e = Encode(filter, Bytes(batch.plain[i].begin(), batch.plain[i].end() - 1));
          } else if (spoil == kLong) {  // a valid stream one byte longer than its place
            Bytes more = batch.plain[i];
            more.push_back(1);
            e = Encode(filter, more);
          } else {
            e.clear();
          }
        }
        batch.Link();
        EXPECT_EQ(DecodePieces(&filter, batch.pieces.data(), 17, threads), c.expected);
        for (size_t i = 0; i < c.expected; ++i) EXPECT_TRUE(batch.Holds(i)) << "piece " << i;
        // A piece that does not decode to its length writes nothing at its place.
        for (const size_t i : broken) {
          EXPECT_TRUE(std::all_of(batch.pieces[i].output, batch.pieces[i].output + batch.plain[i].size(),
                                  [](uint8_t b) { return b == 0xEE; }))
              << "piece " << i;
        }
      }
    }
  }
}

TEST(DecodeThreadCount, TheEnvironmentSetsTheCountWithinBounds) {
  uint32_t fallback = 0;
  {
    support::ScopedEnvironment unset("KAZ_DECODE_THREADS", nullptr);
    fallback = DecodeThreadCount();
  }
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 8u);
  struct Case {
    const char* value;
    uint32_t expected;  // 0: the count without the variable
  } cases[] = {{"3", 3}, {"1", 1}, {"16", 16}, {"1000", 64}, {"0", 0}, {"-2", 0}, {"four", 0}, {"2x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    support::ScopedEnvironment set("KAZ_DECODE_THREADS", c.value);
    EXPECT_EQ(DecodeThreadCount(), c.expected == 0 ? fallback : c.expected);
  }
}

}  // namespace
}  // namespace kaz
