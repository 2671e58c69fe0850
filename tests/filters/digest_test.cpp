/*
 * Checks the MD5 and CRC-32 helpers against published values and for sensitivity to small changes
 * in the input. Both take a pointer and a length; the CRC can also be carried from one piece of
 * data to the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "filter_test_util.h"
#include "filters/crc32.h"
#include "filters/md5.h"

namespace kaz {
namespace {

TEST(Md5, MatchesTheRfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t digest[kMd5DigestSize];
    const std::string text = c.text;
    // Empty text is passed as a null pointer with length 0, which must be accepted and give the
    // digest of no data.
    ASSERT_TRUE(ComputeMd5(text.empty() ? nullptr : text.data(), text.size(), digest));
    EXPECT_EQ(testing::Hex(digest, kMd5DigestSize), c.digest);
  }
}

// The given length decides what is hashed, so a final zero byte counts as data and is not dropped
// like a string terminator.
TEST(Md5, TrailingZeroBytesChangeTheDigest) {
  const uint8_t text[4] = {'k', 'e', 'y', 0};
  uint8_t a[kMd5DigestSize], b[kMd5DigestSize];
  ASSERT_TRUE(ComputeMd5(text, 3, a));
  ASSERT_TRUE(ComputeMd5(text, 4, b));
  EXPECT_NE(testing::Hex(a, 16), testing::Hex(b, 16));
}

TEST(Crc32, IsZlibsCrcAndContinues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  const testing::Bytes data = testing::RandomBytes(1000, 3);
  const uint32_t whole = Crc32(data.data(), data.size());
  // The third argument is the CRC of the data so far: 400 bytes, then the other 600, must equal
  // one pass over all 1000.
  EXPECT_EQ(Crc32(data.data() + 400, 600, Crc32(data.data(), 400)), whole);
  testing::Bytes flipped = data;
  // CRC-32 detects any single flipped bit, so this inequality holds whatever the random data is.
  flipped[500] ^= 1;
  EXPECT_NE(Crc32(flipped.data(), flipped.size()), whole);
}

}  // namespace
}  // namespace kaz
