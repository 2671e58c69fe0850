/*
 * Exercises ZlibFilter's Encode and Decode through Buffer objects and checks the stream with
 * zlib's own uncompress as well as with the filter. The tests also fix the size contract: Encode
 * allocates a computed worst-case bound, and Decode takes its expected size as room, not as an
 * exact length. Failures are read from the last error code, which is reset before a call that
 * should fail so that only that call's code is seen.
 */
#include "filters/zlib_filter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "filter_test_util.h"
#include "foundation/error.h"
#include "foundation/mem_pool.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

TEST(ZlibFilter, RoundTripsAndWritesAStandardZlibStream) {
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"one byte", Bytes{0x42}},
      {"text", testing::TextBytes(100000, 1)},
      {"random", testing::RandomBytes(70000, 2)},
      {"zeros", Bytes(1 << 20, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZlibFilter filter;
    Buffer in, packed, out;
    Fill(in, c.data);
    ASSERT_TRUE(filter.Encode(in, packed));
    EXPECT_LE(packed.Size(), ZlibFilter::EncodeBound(in.Size()));
    // The output buffer keeps the full bound as its capacity; only Size tells how much of it is
    // stream.
    EXPECT_EQ(packed.Capacity(), ZlibFilter::EncodeBound(in.Size()));
    // zlib header: deflate, 32 KiB window, default level.
    EXPECT_EQ(packed.Data()[0], 0x78);
    EXPECT_EQ(packed.Data()[1], 0x9C);

    // Any inflater reads it.
    Bytes check(c.data.size());
    uLongf checkLen = check.size();
    ASSERT_EQ(uncompress(check.data(), &checkLen, packed.Data(), packed.Size()), Z_OK);
    EXPECT_EQ(check, c.data);

    ASSERT_TRUE(filter.Decode(packed, out, in.Size()));
    EXPECT_EQ(ToBytes(out), c.data);
  }
}

TEST(ZlibFilter, EncodeBoundFollowsZlibAndDetectsWrapAround) {
  // zlib's bound is n + (n >> 12) + (n >> 14) + (n >> 25) + 13. For n = 1 the shifts give 0,
  // leaving 14; for 1 << 20 they give 256, 64 and 0.
  EXPECT_EQ(ZlibFilter::EncodeBound(1), 14u);
  EXPECT_EQ(ZlibFilter::EncodeBound(1 << 20), (1u << 20) + 256 + 64 + 13);
  EXPECT_GE(ZlibFilter::EncodeBound(1 << 20), compressBound(1 << 20));
  // A bound that fits is above its input, so a result below the input is how a caller can tell
  // that the sum wrapped.
  EXPECT_LT(ZlibFilter::EncodeBound(0xFFFFFFFFu), 0xFFFFFFFFu);  // wraps in 32 bits
}

TEST(ZlibFilter, ExpectedSizeBoundsTheOutput) {
  const Bytes data = testing::TextBytes(5000, 3);
  ZlibFilter filter;
  Buffer in, packed, out;
  Fill(in, data);
  ASSERT_TRUE(filter.Encode(in, packed));

  SetLastErrorCode(Success);
  EXPECT_FALSE(filter.Decode(packed, out, 4999));
  EXPECT_EQ(GetLastErrorCode(), ZlibDecodeFailed);

  ASSERT_TRUE(filter.Decode(packed, out, 8000));
  EXPECT_EQ(out.Size(), 5000u);
  EXPECT_EQ(out.Capacity(), 8000u);
  EXPECT_EQ(ToBytes(out), data);
}

TEST(ZlibFilter, RefusesBadArgumentsWithTheirCodes) {
  ZlibFilter filter;
  Buffer empty, one, out;
  // One byte is too short for zlib's two-byte header, so it serves as garbage; being non-empty, it
  // also leaves the zero size as the only reason to refuse in that case.
  Fill(one, Bytes{1});
  struct Case {
    const char* name;
    bool encode;
    Buffer* in;
    uint32_t expected;
    int32_t code;
  } cases[] = {
      {"encode empty", true, &empty, 0, EmptyInput},
      {"decode empty", false, &empty, 10, EmptyInput},
      {"decode expecting 0", false, &one, 0, ZeroOutputSize},
      {"decode garbage", false, &one, 10, ZlibDecodeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastErrorCode(Success);
    EXPECT_FALSE(c.encode ? filter.Encode(*c.in, out) : filter.Decode(*c.in, out, c.expected));
    EXPECT_EQ(GetLastErrorCode(), c.code);
  }
}

TEST(ZlibFilter, OutOfMemoryIsReportedByTheBuffer) {
  const int32_t wasOn = IsMemPoolOn() ? 1 : 0;
  SetUseMemPoolSwitch(0);
  ZlibFilter filter;
  Buffer in, out;
  Fill(in, testing::TextBytes(1000, 4));
  // Set after the input is filled, since filling needs memory too, and cleared again before the
  // checks.
  SetHeapFailureForTesting(true);
  SetLastErrorCode(Success);
  const bool ok = filter.Encode(in, out);
  SetHeapFailureForTesting(false);
  SetUseMemPoolSwitch(wasOn);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastErrorCode(), OutOfMemory);
}

// Each decoding thread sets its decoder up on first use and gives it back when it ends: waves of
// short-lived threads (as the copy and encoding pools make) decode correctly and end, and the
// calling thread still decodes afterwards.
TEST(ZlibFilter, DecodesOnShortLivedThreads) {
  const Bytes data = testing::TextBytes(200000, 5);
  ZlibFilter encoder;
  Buffer in, packed;
  Fill(in, data);
  ASSERT_TRUE(encoder.Encode(in, packed));
  std::atomic<int> good{0};
  constexpr int kWaves = 4, kThreads = 6, kDecodes = 3;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The threads share packed and data and only read them; each has its own filter, and each
      // decode its own output. Results go to an atomic counter that is checked after the joins.
      threads.emplace_back([&] {
        ZlibFilter filter;
        for (int i = 0; i < kDecodes; ++i) {
          Buffer out;
          if (filter.Decode(packed, out, in.Size()) && ToBytes(out) == data) ++good;
        }
      });
    }
    // Ends one wave before the next starts, so later threads begin after earlier ones have
    // finished.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(good.load(), kWaves * kThreads * kDecodes);
  ZlibFilter filter;
  Buffer out;
  ASSERT_TRUE(filter.Decode(packed, out, in.Size()));
  EXPECT_EQ(ToBytes(out), data);
}

}  // namespace
}  // namespace kaz
