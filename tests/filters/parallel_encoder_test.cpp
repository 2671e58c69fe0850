// Encoding on a pool of threads: results come back in submission order, equal to a serial
// encode, with failures reported at their own place.
#include "filters/parallel_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "filter_test_util.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "foundation/error.h"
#include "support/os.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::ToBytes;

std::vector<Bytes> Inputs() {
  std::vector<Bytes> inputs;
  for (uint32_t i = 0; i < 23; ++i) {
    const size_t n = 1000 + 7919 * i % 40000;
    inputs.push_back(i % 3 == 0 ? support::CallHeavyCode(n, i) : i % 3 == 1 ? testing::TextBytes(n, i)
                                                                        : testing::RandomBytes(n, i));
  }
  return inputs;
}

Bytes SerialEncode(IRWFilter& filter, const Bytes& data) {
  Buffer in, out;
  Fill(in, data);
  EXPECT_TRUE(filter.Encode(in, out));
  return ToBytes(out);
}

// How inputs reach the encoder: copied, handed over in a buffer, or made by a job that encodes
// with the same filter.
enum class Feed { kCopied, kHandedOver, kJobs };

// Submits every input as soon as there is room and takes every result; an empty Bytes for a
// result that failed, with its code in `codes`.
std::vector<Bytes> EncodeAll(IRWFilter& filter, uint32_t threads, uint32_t window,
                             const std::vector<Bytes>& inputs, std::vector<int32_t>* codes,
                             Feed feed = Feed::kCopied) {
  ParallelEncoder encoder(&filter, threads, window);
  std::vector<Bytes> results;
  size_t submitted = 0;
  while (results.size() < inputs.size()) {
    while (submitted < inputs.size() && !encoder.Full()) {
      const Bytes& in = inputs[submitted++];
      if (feed == Feed::kCopied) {
        encoder.Submit(in.data(), static_cast<uint32_t>(in.size()));
      } else if (feed == Feed::kHandedOver) {
        Buffer held;
        Fill(held, in);
        encoder.Submit(&held);
        EXPECT_EQ(held.Size(), 0u);
      } else {
        IRWFilter* f = &filter;
        encoder.Submit(
            [f, in](Buffer* out) {
              Buffer held;
              Fill(held, in);
              return f->Encode(held, *out);
            },
            static_cast<uint32_t>(in.size()));
      }
    }
    EXPECT_TRUE(encoder.Pending());
    Buffer out;
    SetLastErrorCode(0);
    const bool ok = encoder.Next(&out);
    results.push_back(ok ? ToBytes(out) : Bytes{});
    codes->push_back(ok ? 0 : GetLastErrorCode());
  }
  EXPECT_FALSE(encoder.Pending());
  return results;
}

TEST(ParallelEncoder, ResultsMatchASerialEncodeInOrder) {
  const std::vector<Bytes> inputs = Inputs();
  ZlibFilter zlib;
  LZMAFilter lzma;
  // With a window wider than the threads, free workers take the largest inputs out of turn.
  struct Case {
    const char* name;
    IRWFilter* filter;
    uint32_t threads;
    uint32_t window;
    Feed feed;
  } cases[] = {
      {"zlib serial", &zlib, 1, 2, Feed::kCopied},
      {"zlib 2 threads", &zlib, 2, 4, Feed::kCopied},
      {"zlib 8 threads window 3", &zlib, 8, 3, Feed::kCopied},
      {"lzma 4 threads", &lzma, 4, 8, Feed::kCopied},
      {"lzma 3 threads window 1", &lzma, 3, 1, Feed::kCopied},
      {"zlib 3 threads window 30, handed over", &zlib, 3, 30, Feed::kHandedOver},
      {"zlib serial, handed over", &zlib, 1, 4, Feed::kHandedOver},
      {"lzma 4 threads window 30, jobs", &lzma, 4, 30, Feed::kJobs},
      {"zlib serial, jobs", &zlib, 1, 4, Feed::kJobs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> expected;
    for (const Bytes& in : inputs) expected.push_back(SerialEncode(*c.filter, in));
    std::vector<int32_t> codes;
    const std::vector<Bytes> results = EncodeAll(*c.filter, c.threads, c.window, inputs, &codes, c.feed);
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(codes[i], 0) << i;
      EXPECT_EQ(results[i], expected[i]) << i;
    }
  }
}

TEST(ParallelEncoder, AFailedInputIsReportedAtItsPlaceWithItsCode) {
  std::vector<Bytes> inputs = Inputs();
  inputs[5].clear();  // an empty input is refused with 48
  inputs[17].clear();
  ZlibFilter zlib;
  for (const auto& [threads, feed] : {std::pair{1u, Feed::kCopied}, std::pair{4u, Feed::kCopied},
                                      std::pair{4u, Feed::kJobs}}) {
    SCOPED_TRACE(threads);
    SCOPED_TRACE(static_cast<int>(feed));
    std::vector<int32_t> codes;
    const std::vector<Bytes> results = EncodeAll(zlib, threads, 6, inputs, &codes, feed);
    for (size_t i = 0; i < results.size(); ++i) {
      const bool refused = i == 5 || i == 17;
      EXPECT_EQ(codes[i], refused ? EmptyInput : 0) << i;
      if (!refused) {
        EXPECT_EQ(results[i], SerialEncode(zlib, inputs[i])) << i;
      }
    }
  }
}

// Workers busy with inputs nobody takes must not keep the destructor from returning.
TEST(ParallelEncoder, StopsWithResultsLeftUntaken) {
  LZMAFilter lzma;
  const Bytes big = testing::TextBytes(300000, 3);
  ParallelEncoder encoder(&lzma, 4, 8);
  while (!encoder.Full()) encoder.Submit(big.data(), static_cast<uint32_t>(big.size()));
  Buffer out;
  ASSERT_TRUE(encoder.Next(&out));
  EXPECT_EQ(ToBytes(out), SerialEncode(lzma, big));
}

TEST(EncodeThreadCount, TheEnvironmentSetsTheCountWithinBounds) {
  uint32_t fallback = 0;
  {
    support::ScopedEnvironment unset("KAZ_ENCODE_THREADS", nullptr);
    fallback = EncodeThreadCount();
  }
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 64u);
  struct Case {
    const char* value;
    uint32_t expected;  // 0: the count without the variable
  } cases[] = {{"3", 3}, {"1", 1}, {"1000", 64}, {"0", 0}, {"-2", 0}, {"four", 0}, {"2x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    support::ScopedEnvironment set("KAZ_ENCODE_THREADS", c.value);
    EXPECT_EQ(EncodeThreadCount(), c.expected == 0 ? fallback : c.expected);
  }
}

}  // namespace
}  // namespace kaz
