// zlib's stored form made from input in pieces equals the one-call encoding of the whole.
#include "filters/zlib_stream_encoder.h"

#include <algorithm>

#include "filter_test_util.h"
#include "filters/zlib_filter.h"
#include "foundation/error.h"

namespace kaz::testing {
namespace {

Bytes Sample(size_t n, int kind) {
  // Seeded from size and kind, so a sample has the same bytes on every run and a failure can be
  // repeated.
  std::mt19937 rng(static_cast<uint32_t>(n + kind));
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: out[i] = static_cast<uint8_t>("mesh level actor sound "[i % 23]); break;  // text
      case 1: out[i] = static_cast<uint8_t>(rng()); break;                              // noise
      case 2: out[i] = 0; break;                                                        // one run
      // Stretches of 5000 bytes in turn: 0 to 4999 cycle through the values 0 to 6, 5000 to 9999
      // are noise, so compressibility changes within one input.
      default: out[i] = (i / 5000) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % 7);
    }
  }
  return out;
}

// piece must be above zero, or the loop would not advance. The result is complete only after
// Finish, since deflate holds output back until it is told that the input has ended.
Bytes Streamed(const Bytes& input, size_t piece) {
  Bytes out;
  ZlibStreamEncoder encoder([&out](const uint8_t* b, uint32_t n) {
    out.insert(out.end(), b, b + n);
    return true;
  });
  for (size_t at = 0; at < input.size(); at += piece) {
    const size_t n = std::min(piece, input.size() - at);
    EXPECT_TRUE(encoder.Feed(input.data() + at, static_cast<uint32_t>(n)));
  }
  EXPECT_TRUE(encoder.Finish());
  return out;
}

TEST(ZlibStreamEncoderTest, PiecesGiveTheStreamOfTheWhole) {
  const size_t sizes[] = {1, 100, 65537, 3u << 20};
  const size_t pieces[] = {1, 7, 4096, 65536, (1u << 20) + 3, SIZE_MAX};
  for (int kind = 0; kind < 4; ++kind) {
    for (size_t size : sizes) {
      const Bytes input = Sample(size, kind);
      Buffer in, whole;
      Fill(in, input);
      ZlibFilter filter;
      ASSERT_TRUE(filter.Encode(in, whole));
      for (size_t piece : pieces) {
        if (piece == 1 && size > 65537) continue;  // byte by byte only where it stays quick
        // The clamp turns SIZE_MAX into one Feed of the whole input; for size 100 every piece from
        // 4096 up does the same.
        EXPECT_EQ(ToBytes(whole), Streamed(input, std::min(piece, size)))
            << "kind " << kind << " size " << size << " piece " << piece;
      }
    }
  }
}

TEST(ZlibStreamEncoderTest, ASinkThatFailsStopsTheEncoder) {
  const Bytes input = Sample(3u << 20, 1);  // incompressible: output in several pieces
  int calls = 0;
  ZlibStreamEncoder encoder([&calls](const uint8_t*, uint32_t) {
    SetLastErrorCode(WriteFailed);
    // Accepts the first output and refuses the second.
    return ++calls < 2;
  });
  bool ok = true;
  // 3 MiB is exactly 48 pieces of 65536, so the fixed length never reads past the end.
  for (size_t at = 0; ok && at < input.size(); at += 65536) {
    ok = encoder.Feed(input.data() + at, 65536);
  }
  if (ok) ok = encoder.Finish();
  EXPECT_FALSE(ok);
  // The refusal must be the last call to the sink, whether it came during a Feed or during Finish.
  EXPECT_EQ(2, calls);
  EXPECT_EQ(WriteFailed, GetLastErrorCode());
  EXPECT_FALSE(encoder.Feed(input.data(), 1));  // nothing more after a failure
}

}  // namespace
}  // namespace kaz::testing
