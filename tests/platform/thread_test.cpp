/*
 * Exercises the locks, the event, the thread wrapper and the processor clock with real threads.
 * Worker lambdas write to locals of the test by reference, and the test joins the workers before
 * it reads the results, so the join is what makes the plain variables readable. Outcomes rest on
 * counts and return values and not on which thread runs first.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"

namespace kaz::platform {
namespace {

TEST(CriticalSection, SerialisesAndIsReentrant) {
  CriticalSection cs;
  // A plain integer on purpose: if two threads were ever inside the lock together, increments
  // could be lost and the total would miss 4 * 20000 = 80000.
  int64_t counter = 0;
  std::vector<std::unique_ptr<Thread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<Thread>());
    ASSERT_TRUE(threads.back()->Start([&] {
      for (int i = 0; i < 20000; ++i) {
        ScopedLock outer(cs);
        ScopedLock inner(cs);  // the owner may enter again
        ++counter;
      }
      return 0u;
    }));
  }
  for (auto& t : threads) EXPECT_TRUE(t->Join(nullptr));
  EXPECT_EQ(counter, 80000);
}

// The try-lock succeeds beside other shared holders and fails only while the lock is held
// exclusively (asked from another thread, as the lock is not re-entrant).
TEST(ReadWriteLock, TryLockSharedFailsOnlyWhileHeldExclusively) {
  ReadWriteLock lock;
  const auto tryFromOtherThread = [&lock] {
    bool got = false;
    Thread other;
    EXPECT_TRUE(other.Start([&] {
      got = lock.TryLockShared();
      // The probe gives back what it took, so it leaves the lock as it found it for the next step.
      if (got) lock.UnlockShared();
      return 0u;
    }));
    EXPECT_TRUE(other.Join(nullptr));
    return got;
  };
  EXPECT_TRUE(tryFromOtherThread());
  lock.LockShared();
  EXPECT_TRUE(tryFromOtherThread());
  lock.UnlockShared();
  lock.LockExclusive();
  EXPECT_FALSE(tryFromOtherThread());
  lock.UnlockExclusive();
  EXPECT_TRUE(lock.TryLockShared());
  lock.UnlockShared();
  lock.LockExclusive();  // nothing left held
  lock.UnlockExclusive();
}

TEST(ManualResetEvent, StaysSignalledUntilReset) {
  ManualResetEvent ev;
  EXPECT_FALSE(ev.IsSet());
  EXPECT_FALSE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(20));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(kWaitInfinite));  // manual reset: still signalled
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
}

TEST(ManualResetEvent, ReleasesAllWaiters) {
  ManualResetEvent ev;
  std::atomic<int> woken{0};
  Thread a, b;
  auto waiter = [&] {
    // It does not matter whether a waiter gets here before or after Set(): the event stays
    // signalled, so a late waiter passes at once.
    if (ev.Wait(kWaitInfinite)) ++woken;
    return 0u;
  };
  ASSERT_TRUE(a.Start(waiter));
  ASSERT_TRUE(b.Start(waiter));
  ev.Set();
  EXPECT_TRUE(a.Join(nullptr));
  EXPECT_TRUE(b.Join(nullptr));
  EXPECT_EQ(woken.load(), 2);
}

TEST(Thread, ReturnsExitCodeAndCanRestart) {
  Thread t;
  uint32_t code = 0;
  EXPECT_FALSE(t.Join(&code)) << "nothing started";
  EXPECT_FALSE(t.Start(nullptr));
  // The largest 32-bit value shows that the exit code comes back whole, neither truncated nor
  // taken for an error.
  ASSERT_TRUE(t.Start([] { return 0xFFFFFFFFu; }));
  EXPECT_TRUE(t.IsStarted());
  EXPECT_FALSE(t.Start([] { return 1u; })) << "one thread at a time";
  EXPECT_TRUE(t.Join(&code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
  // Join() returns the object to its unstarted state, which is what allows the second Start()
  // below.
  EXPECT_FALSE(t.IsStarted());
  ASSERT_TRUE(t.Start([] { return 7u; }));
  EXPECT_TRUE(t.Join(&code));
  EXPECT_EQ(code, 7u);
}

TEST(ProcessorClock, CountsProcessorTimeInMilliseconds) {
  uint32_t start = ProcessorClockMs();
  volatile uint64_t sink = 0;
  // The loop has to burn processor time, since sleeping would not advance this clock; the volatile
  // sink keeps the work from being optimised away. The unsigned difference stays right even if the
  // counter wraps.
  while (ProcessorClockMs() - start < 30) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  uint32_t spent = ProcessorClockMs() - start;
  EXPECT_GE(spent, 30u);
  EXPECT_LT(spent, 5000u);
}

}  // namespace
}  // namespace kaz::platform
