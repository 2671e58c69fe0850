/*
 * Checks how numbers are handed out, returned and reused. The tests compare Next, the lowest
 * number not yet reached, and Released, the stack of returned numbers below it, with what later
 * allocations deliver. A long run of mixed calls then checks uniqueness without looking at that
 * state.
 */
#include "fs/id_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace kaz {
namespace {

TEST(IdAllocatorTest, StartsAtOneAndCountsUp) {
  IdAllocator ids;
  EXPECT_EQ(1u, ids.Allocate());
  EXPECT_EQ(2u, ids.Allocate());
  EXPECT_EQ(3u, ids.Allocate());
  EXPECT_EQ(4u, ids.Next());
}

TEST(IdAllocatorTest, ReusesTheMostRecentlyReleasedFirst) {
  struct Case {
    const char* name;
    std::vector<uint32_t> release;  // with 1, 2, 3 handed out
    uint32_t next;
    std::vector<uint32_t> released;
    std::vector<uint32_t> thenAllocated;
  };
  // Releasing the number just below Next lowers Next instead of listing it. After 3 then 2, Next
  // drops from 4 to 3 to 2 and the list stays empty; after 2 then 3, the 2 stays listed and Next
  // stops at 3.
  const Case cases[] = {
      {"middle one", {2}, 4, {2}, {2, 4}},
      {"highest lowers next", {3}, 3, {}, {3, 4}},
      {"middle then highest", {2, 3}, 3, {2}, {2, 3, 4}},
      {"highest then middle", {3, 2}, 2, {}, {2, 3, 4}},
      {"lowest then middle", {1, 2}, 4, {1, 2}, {2, 1, 4}},
      {"all from the top", {3, 2, 1}, 1, {}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdAllocator ids;
    for (int i = 0; i < 3; ++i) ids.Allocate();
    for (uint32_t n : c.release) ids.Release(n);
    EXPECT_EQ(c.next, ids.Next());
    EXPECT_EQ(c.released, ids.Released());
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.thenAllocated.size(); ++i) got.push_back(ids.Allocate());
    EXPECT_EQ(c.thenAllocated, got);
  }
}

TEST(IdAllocatorTest, ReleasingZeroNeverLetsZeroOut) {
  IdAllocator ids;
  // On a fresh allocator Next is 1, so 0 looks like the highest number in use and could lower Next
  // to 0.
  ids.Release(0);
  EXPECT_EQ(1u, ids.Allocate());
  ids.Release(1);
  ids.Release(0);
  EXPECT_EQ(1u, ids.Allocate());
  EXPECT_TRUE(ids.Released().empty());
}

TEST(IdAllocatorTest, NeverHandsOutANumberTwiceWhileInUse) {
  IdAllocator ids;
  std::vector<bool> inUse(64, false);
  std::vector<uint32_t> held;
  uint32_t x = 1;
  for (int step = 0; step < 2000; ++step) {
    // A fixed start value and wrapping arithmetic repeat the same steps in every run. The tests
    // below use shifted bits because the lowest ones of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    // Allocates in about two of three steps, up to 40 numbers held, so both branches run often and
    // 64 flags suffice.
    if (held.empty() || ((x >> 16) % 3 != 0 && held.size() < 40)) {
      const uint32_t n = ids.Allocate();
      ASSERT_NE(0u, n);
      ASSERT_LT(n, inUse.size());
      ASSERT_FALSE(inUse[n]) << n;
      inUse[n] = true;
      held.push_back(n);
    } else {
      const size_t pick = (x >> 8) % held.size();
      inUse[held[pick]] = false;
      ids.Release(held[pick]);
      held.erase(held.begin() + static_cast<long>(pick));
    }
  }
}

}  // namespace
}  // namespace kaz
