/*
 * Checks the AES filter against known ciphertext, against the openssl command and by round trips.
 * Encode pads the input with zeros to whole 16-byte blocks, encrypts each block by itself with a
 * 256-bit key, and appends one plain byte that holds the number of padding bytes. Decode reads
 * that byte to restore the original length, while EncryptBlocks and DecryptBlocks work on bare
 * blocks without it. A key must be set before either direction works, and failures are reported
 * through the last error code, which the tests reset before each call they expect to fail.
 */
#include "filters/aes_filter.h"

#include <gtest/gtest.h>

#include <thread>

#include "filter_test_util.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::Hex;
using testing::ToBytes;

Bytes Key32() {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(AESFilter, ReproducesTheFips197Aes256Example) {
  AESFilter filter;
  const Bytes key = Key32();
  ASSERT_TRUE(filter.SetKey(key.data(), 32));
  const Bytes plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  Buffer in, enc, dec;
  Fill(in, plain);
  ASSERT_TRUE(filter.Encode(in, enc));
  // One block of ciphertext plus the padding count, which is 0 because the input fills the block
  // exactly.
  ASSERT_EQ(enc.Size(), 17u);
  EXPECT_EQ(Hex(enc.Data(), 16), "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_EQ(enc.Data()[16], 0);
  ASSERT_TRUE(filter.Decode(enc, dec, 0));
  EXPECT_EQ(ToBytes(dec), plain);

  uint8_t block[16];
  // Takes the 16 cipher bytes alone, so the trailing count byte must be left out of the length.
  ASSERT_TRUE(filter.DecryptBlocks(enc.Data(), block, 16));
  EXPECT_EQ(Bytes(block, block + 16), plain);
}

TEST(AESFilter, LengthsAndPaddingByte) {
  AESFilter filter;
  ASSERT_TRUE(filter.SetKey(reinterpret_cast<const uint8_t*>("k"), 1));
  struct Case {
    uint32_t n, encoded;
    // The encoded size is n rounded up to a multiple of 16, plus 1. For n = 100 that is 112 + 1 =
    // 113 with a last byte of 12, and for n = 16 no extra block is added.
    uint8_t last;
  } cases[] = {{1, 17, 15}, {15, 17, 1}, {16, 17, 0}, {17, 33, 15}, {32, 33, 0}, {100, 113, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Buffer in, enc;
    Fill(in, testing::RandomBytes(c.n, c.n));
    ASSERT_TRUE(filter.Encode(in, enc));
    EXPECT_EQ(enc.Size(), c.encoded);
    // The output buffer is allocated to the exact size, without slack.
    EXPECT_EQ(enc.Capacity(), c.encoded);
    EXPECT_EQ(enc.Data()[enc.Size() - 1], c.last);
  }
}

TEST(AESFilter, RoundTripsEveryLengthUpTo64) {
  AESFilter filter;
  const Bytes key = testing::RandomBytes(32, 7);
  ASSERT_TRUE(filter.SetKey(key.data(), 32));
  // The buffers are shared by all passes, so each call must also set the right size on a buffer
  // that was used before.
  Buffer in, enc, dec;
  for (uint32_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const Bytes plain = testing::RandomBytes(n, 100 + n);
    Fill(in, plain);
    ASSERT_TRUE(filter.Encode(in, enc));
    // The third argument is 12345 here and 0 in the other tests; the result must not depend on it.
    ASSERT_TRUE(filter.Decode(enc, dec, 12345));
    EXPECT_EQ(ToBytes(dec), plain);
  }
}

TEST(AESFilter, BlocksAreIndependentAndZeroPadded) {
  AESFilter filter;
  ASSERT_TRUE(filter.SetKey(reinterpret_cast<const uint8_t*>("pack key"), 8));
  Bytes plain = testing::RandomBytes(16, 1);
  const Bytes second = testing::RandomBytes(16, 2);
  plain.insert(plain.end(), second.begin(), second.end());
  plain.insert(plain.end(), plain.begin(), plain.begin() + 16);  // block 2 repeats block 0
  plain.push_back(0xAB);                                          // one byte in the last block
  Buffer in, enc, padded, encPadded;
  Fill(in, plain);
  ASSERT_TRUE(filter.Encode(in, enc));
  // 49 bytes of input fill four blocks, 64 bytes, and the count byte follows.
  ASSERT_EQ(enc.Size(), 65u);
  // Equal plain blocks give equal cipher blocks because nothing is chained from one block to the
  // next. Changing to a chained mode would break this and make existing data unreadable.
  EXPECT_EQ(Bytes(enc.Data(), enc.Data() + 16), Bytes(enc.Data() + 32, enc.Data() + 48));
  EXPECT_NE(Bytes(enc.Data(), enc.Data() + 16), Bytes(enc.Data() + 16, enc.Data() + 32));

  // The last block is the byte followed by 15 zeros, encrypted alone.
  Bytes lastBlock(16, 0);
  lastBlock[0] = 0xAB;
  Fill(padded, lastBlock);
  ASSERT_TRUE(filter.Encode(padded, encPadded));
  // Just the 16 cipher bytes are compared, since the count bytes differ: 15 for the single input
  // byte, 0 for the block that was already full.
  EXPECT_EQ(Bytes(enc.Data() + 48, enc.Data() + 64), Bytes(encPadded.Data(), encPadded.Data() + 16));
}

TEST(AESFilter, KeyIsTheTextPaddedWithZeros) {
  AESFilter a, b, c;
  // Lengths 6 and 8 differ merely in two zero bytes, which the padding to 32 bytes would add
  // anyway, so both give the same key.
  const uint8_t text[8] = {'s', 'e', 'c', 'r', 'e', 't', 0, 0};
  ASSERT_TRUE(a.SetKey(text, 6));
  ASSERT_TRUE(b.SetKey(text, 8));
  ASSERT_TRUE(c.SetKey(reinterpret_cast<const uint8_t*>("secreT"), 6));
  Buffer in, ea, eb, ec;
  Fill(in, testing::TextBytes(40, 3));
  ASSERT_TRUE(a.Encode(in, ea));
  ASSERT_TRUE(b.Encode(in, eb));
  ASSERT_TRUE(c.Encode(in, ec));
  EXPECT_EQ(ToBytes(ea), ToBytes(eb));
  EXPECT_NE(ToBytes(ea), ToBytes(ec));

  // Re-keying replaces the key; a wrong key decodes to garbage of the right length.
  Buffer dec;
  // Decoding succeeds under the wrong key because there is no integrity check. The count byte is
  // not encrypted, so the length still comes out right: 48 - 8 = 40.
  ASSERT_TRUE(c.Decode(ea, dec, 0));
  EXPECT_EQ(dec.Size(), 40u);
  EXPECT_NE(ToBytes(dec), ToBytes(in));
  ASSERT_TRUE(c.SetKey(text, 6));
  ASSERT_TRUE(c.Decode(ea, dec, 0));
  EXPECT_EQ(ToBytes(dec), ToBytes(in));
}

TEST(AESFilter, RefusesBadKeysAndImpossibleInputs) {
  AESFilter filter;
  const Bytes key33(33, 'k');
  struct KeyCase {
    const uint8_t* text;
    // A null text, an empty key and a key one byte over the limit of 32.
    uint32_t length;
  } keys[] = {{nullptr, 5}, {key33.data(), 0}, {key33.data(), 33}};
  for (const auto& k : keys) {
    SetLastErrorCode(Success);
    EXPECT_FALSE(filter.SetKey(k.text, k.length));
    EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  }
  // Exactly 32 bytes are accepted. The key is also needed so that the Decode calls below are
  // refused for their input and not for a missing key.
  ASSERT_TRUE(filter.SetKey(key33.data(), 32));

  auto withLast = [](uint32_t n, uint8_t last) {
    Bytes b = testing::RandomBytes(n, n);
    if (n > 0) b.back() = last;
    return b;
  };
  // A valid input has 16 * k + 1 bytes with k of at least 1, and its last byte is at most 15.
  // Lengths 0, 1, 16 and 18 break the first rule; last bytes 16 and 255 break the second at
  // lengths that would be valid.
  const Bytes decodeCases[] = {withLast(0, 0),  withLast(1, 0),  withLast(16, 0),
                               withLast(18, 0), withLast(17, 16), withLast(33, 255)};
  for (const Bytes& bad : decodeCases) {
    SCOPED_TRACE(bad.size());
    Buffer in, out;
    // For the empty case the buffer stays as constructed.
    if (!bad.empty()) Fill(in, bad);
    SetLastErrorCode(Success);
    EXPECT_FALSE(filter.Decode(in, out, 0));
    EXPECT_EQ(GetLastErrorCode(), EmptyInput);
  }
  Buffer empty, out;
  SetLastErrorCode(Success);
  EXPECT_FALSE(filter.Encode(empty, out));
  EXPECT_EQ(GetLastErrorCode(), EmptyInput);
}

TEST(AESFilter, FailsCleanlyWithoutAKey) {
  AESFilter filter;
  Buffer in, out;
  // 17 bytes is a possible encoded length, so Decode cannot refuse this input for its size.
  Fill(in, testing::RandomBytes(17, 5));
  SetLastErrorCode(Success);
  EXPECT_FALSE(filter.Encode(in, out));
  EXPECT_EQ(GetLastErrorCode(), NotInitialized);
  SetLastErrorCode(Success);
  EXPECT_FALSE(filter.Decode(in, out, 0));
  EXPECT_EQ(GetLastErrorCode(), NotInitialized);
}

TEST(AESFilter, AgreesWithTheOpensslCommand) {
  // Without the command there is nothing to compare with, so the test is skipped and not failed.
  if (!testing::HaveCommand("openssl version")) GTEST_SKIP() << "openssl command missing";
  testing::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string keyText = "a key of 19 bytes!!";
  Bytes key(keyText.begin(), keyText.end());
  // The command takes the raw 32-byte key in hex, so the test pads the 19 bytes of text with zeros
  // itself, as SetKey does.
  key.resize(32, 0);
  for (uint32_t n : {16u, 4096u + 7u}) {
    SCOPED_TRACE(n);
    const Bytes plain = testing::RandomBytes(n, 900 + n);
    Bytes padded = plain;
    // With -nopad the command needs whole blocks, so the zeros are added here: 4103 bytes become
    // 4112. The filter gets the unpadded data and must arrive at the same ciphertext.
    padded.resize((n + 15) / 16 * 16, 0);
    ASSERT_TRUE(testing::WriteFile(dir.File("plain.bin"), padded));
    ASSERT_TRUE(testing::Run("openssl enc -aes-256-ecb -nopad -K " + Hex(key) + " -in '" +
                             dir.File("plain.bin") + "' -out '" + dir.File("cipher.bin") + "'"));
    const Bytes theirs = testing::ReadFile(dir.File("cipher.bin"));

    AESFilter filter;
    ASSERT_TRUE(filter.SetKey(reinterpret_cast<const uint8_t*>(keyText.data()),
                              static_cast<uint32_t>(keyText.size())));
    Buffer in, enc;
    Fill(in, plain);
    ASSERT_TRUE(filter.Encode(in, enc));
    ASSERT_EQ(enc.Size(), theirs.size() + 1);
    EXPECT_EQ(Bytes(enc.Data(), enc.Data() + theirs.size()), theirs);
    // The count byte is the filter's own addition: 0 for 16 bytes and 4112 - 4103 = 9 for the
    // longer input.
    EXPECT_EQ(enc.Data()[enc.Size() - 1], padded.size() - n);
  }
}

// First use of the cipher from several threads at once: each filter sets its own key and must
// still produce the FIPS-197 ciphertext (run under the thread sanitizer too).
TEST(AESFilter, FirstUseFromSeveralThreads) {
  constexpr int kThreads = 8;
  // Each thread writes its own element and the main thread reads them after the joins, so no lock
  // is needed.
  bool ok[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; ok outlives the threads because
    // they are joined below.
    threads.emplace_back([&ok, t] {
      AESFilter filter;
      const Bytes key = Key32();
      const Bytes plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
      uint8_t out[16];
      // The && chain stops at the first failure, so out is read only after it has been filled.
      ok[t] = filter.SetKey(key.data(), 32) && filter.EncryptBlocks(plain.data(), out, 16) &&
              Hex(out, 16) == "8ea2b7ca516745bfeafc49904b496089";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
}

}  // namespace
}  // namespace kaz
