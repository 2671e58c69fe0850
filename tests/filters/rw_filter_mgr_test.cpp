/*
 * Checks how the filter manager creates, hands out, re-keys and drops its filters. Init takes the
 * AES key and makes ids 1 to 3 available; GetFilter then returns a pointer the manager keeps, and
 * UpdateKey changes the key behind it. Before Init, after a failed Init and after Clear, lookups
 * give null.
 */
#include "filters/rw_filter_mgr.h"

#include <gtest/gtest.h>

#include "filter_test_util.h"
#include "filters/aes_filter.h"
#include "filters/lzma_filter.h"
#include "filters/zlib_filter.h"
#include "foundation/error.h"

namespace kaz {
namespace {

using testing::Fill;
using testing::ToBytes;

// The keys are passed with an explicit length that leaves out the terminating zero.
const uint8_t* Text(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(RWFilterMgr, HandsOutOneFilterPerTypeId) {
  RWFilterMgr mgr;
  SetLastErrorCode(Success);
  EXPECT_EQ(mgr.GetFilter(kFilterZlib), nullptr);  // not initialised
  EXPECT_EQ(GetLastErrorCode(), NoSuchFilter);

  ASSERT_TRUE(mgr.Init(Text("key"), 3));
  EXPECT_TRUE(mgr.IsInitialised());
  // dynamic_cast of a null pointer is null too, so these lines catch a missing filter as well as
  // one of the wrong type.
  EXPECT_NE(dynamic_cast<ZlibFilter*>(mgr.GetFilter(1)), nullptr);
  EXPECT_NE(dynamic_cast<LZMAFilter*>(mgr.GetFilter(2)), nullptr);
  EXPECT_NE(dynamic_cast<AESFilter*>(mgr.GetFilter(3)), nullptr);
  EXPECT_EQ(mgr.GetFilter(1), mgr.GetFilter(1));
  for (int32_t id : {0, 4, -1, 255}) {
    SetLastErrorCode(Success);
    EXPECT_EQ(mgr.GetFilter(id), nullptr) << id;
    EXPECT_EQ(GetLastErrorCode(), NoSuchFilter);
  }
}

TEST(RWFilterMgr, FailedInitClearsEverything) {
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(Text("key"), 3));
  SetLastErrorCode(Success);
  // 33 bytes is one more than the longest AES key, 32. The manager was already initialised, so
  // this also shows that a failed second Init does not leave the earlier filters in place.
  EXPECT_FALSE(mgr.Init(Text("0123456789abcdef0123456789abcdefX"), 33));
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);
  EXPECT_FALSE(mgr.IsInitialised());
  EXPECT_EQ(mgr.GetFilter(1), nullptr);
  SetLastErrorCode(Success);
  EXPECT_FALSE(mgr.UpdateKey(Text("new"), 3));
  EXPECT_EQ(GetLastErrorCode(), NoSuchFilter);
}

TEST(RWFilterMgr, UpdateKeyReKeysOnlyTheAesFilter) {
  RWFilterMgr mgr;
  ASSERT_TRUE(mgr.Init(Text("old key"), 7));
  // Both pointers are held across UpdateKey to show that re-keying changes the AES filter in place
  // and callers need not fetch it again.
  IRWFilter* aes = mgr.GetFilter(kFilterAes);
  IRWFilter* zlib = mgr.GetFilter(kFilterZlib);
  Buffer in, oldEnc, newEnc, dec;
  Fill(in, testing::TextBytes(100, 1));
  ASSERT_TRUE(aes->Encode(in, oldEnc));

  ASSERT_TRUE(mgr.UpdateKey(Text("new key"), 7));
  EXPECT_EQ(mgr.GetFilter(kFilterAes), aes);
  EXPECT_EQ(mgr.GetFilter(kFilterZlib), zlib);
  ASSERT_TRUE(aes->Encode(in, newEnc));
  EXPECT_NE(ToBytes(oldEnc), ToBytes(newEnc));

  // A separate filter given only the new key must read the output. Differing ciphertexts alone
  // would not show that the right key was used.
  AESFilter reference;
  ASSERT_TRUE(reference.SetKey(Text("new key"), 7));
  // AES decoding accepts an expected size of 0, which the zlib and LZMA filters refuse.
  ASSERT_TRUE(reference.Decode(newEnc, dec, 0));
  EXPECT_EQ(ToBytes(dec), ToBytes(in));

  SetLastErrorCode(Success);
  // A null key with a nonzero length is refused as an argument error, although the manager is
  // initialised.
  EXPECT_FALSE(mgr.UpdateKey(nullptr, 4));
  EXPECT_EQ(GetLastErrorCode(), InvalidArgument);

  mgr.Clear();
  EXPECT_FALSE(mgr.IsInitialised());
  EXPECT_EQ(mgr.GetFilter(kFilterAes), nullptr);
  ASSERT_TRUE(mgr.Init(Text("again"), 5));  // usable again after Clear
  EXPECT_NE(mgr.GetFilter(kFilterLzma), nullptr);
}

}  // namespace
}  // namespace kaz
