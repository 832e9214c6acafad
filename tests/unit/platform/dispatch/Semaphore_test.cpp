/*
 * Checks that a semaphore hands out exactly as many units as it holds, both to callers that only
 * test and to callers that wait. The later tests signal from the thread pool of a global queue, so
 * waits really cross threads.
 */
#include "platform/dispatch/Semaphore.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/dispatch/Queue.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, CountsAndTestsWithoutWaiting) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.tryWait());
  // A wait with kNow takes a unit if one is there, just as tryWait() does, so the initial two are
  // now used up.
  EXPECT_TRUE(semaphore.wait(kNow));
  EXPECT_FALSE(semaphore.tryWait());
  semaphore.signal();
  EXPECT_TRUE(semaphore.tryWait());
  EXPECT_FALSE(semaphore.tryWait());
}

TEST(Semaphore, DeadlineTimesOutNotEarly) {
  Semaphore semaphore(0);
  Time deadline = After(25ms);
  EXPECT_FALSE(semaphore.wait(deadline));
  EXPECT_GE(Now(), deadline);
}

TEST(Semaphore, SignalFromAnotherThreadEndsTheWait) {
  auto semaphore = Semaphore::create(0);
  auto back = Semaphore::create(0);
  Queue::Global(Qos::kDefault)->async([=] {
    back->signal();
    semaphore->signal();
  });
  ASSERT_TRUE(back->wait(After(5s)));
  EXPECT_TRUE(semaphore->wait(After(5s)));
  // The single signal() was spent by the wait above and leaves nothing behind.
  EXPECT_FALSE(semaphore->tryWait());
}

TEST(Semaphore, ManyWaitersEachTakeOneUnit) {
  constexpr int kWaiters = 16;
  Semaphore units(0), got(0), timedOut(0);
  for (int i = 0; i < kWaiters + 1; ++i) {
    // Seventeen waiters compete for sixteen units, and each reports to got or timedOut by its
    // result. Sixteen successes and one timeout account for all of them.
    Queue::Global(Qos::kUtility)->async([&] { (units.wait(After(300ms)) ? got : timedOut).signal(); });
  }
  for (int i = 0; i < kWaiters; ++i) units.signal();
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(got.wait(After(5s)));
  EXPECT_TRUE(timedOut.wait(After(5s))) << "one waiter more than units must time out";
  EXPECT_FALSE(got.tryWait());
}

}  // namespace
}  // namespace dispatch
