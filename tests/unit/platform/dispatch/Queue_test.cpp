/*
 * Tests the promises queues make to their callers: order and exclusion on serial queues, growth
 * and scheduling class on global ones, and delayed work. Work items mostly write to locals
 * captured by reference and then signal a Semaphore. The test reads those locals after the
 * matching wait or after a sync() on the same queue, which is what orders the two threads. Tests
 * of things that must not happen wait for a short time and expect the timeout.
 */
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Semaphore.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

// Generous bound for things that must happen; only reached when they never do.
Time Soon() {
  // The deadline counts from the call, so each use gets its own five seconds.
  return After(5s);
}

TEST(SerialQueue, RunsWorkOneAtATimeInOrder) {
  auto queue = Queue::createSerial("test.order", Qos::kDefault);
  std::vector<int> seen;  // touched only by the queue's work
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kItems = 2000;
  for (int i = 0; i < kItems; ++i) {
    // Only i is copied, so each item keeps its own number. The other locals are shared by
    // reference and must outlive the work, which the sync() below waits for.
    queue->async([&, i] {
      // fetch_add() returns the value before the addition, so anything but zero means that another
      // item is still between its two counter updates.
      if (running.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      running.fetch_sub(1);
    });
  }
  std::vector<int> copy;
  // Takes its turn behind all 2000 items, so the copy is complete and is made while no other item
  // touches the vector.
  queue->sync([&] { copy = seen; });
  EXPECT_FALSE(overlapped);
  // Stops the test if items are missing, since the loop below indexes copy up to kItems.
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(copy[i], i);
}

// Nests a sync() to a suspended queue inside work of another queue. This shows that the block
// keeps its place behind earlier work even though it runs on the caller's thread and not on one
// chosen by the queue.
TEST(SerialQueue, SyncFromOtherQueueWorkRunsOnThatThreadAfterEarlierWork) {
  auto outer = Queue::createSerial("test.outer", Qos::kUtility);
  auto inner = Queue::createSerial("test.inner", Qos::kDefault);
  std::vector<const char*> order;  // touched only on inner
  Semaphore done(0);
  pid_t outerThread = 0, syncThread = 0;
  // Starts as true, the opposite of the expected result, so the check below fails unless the outer
  // work really wrote it.
  bool innerCurrent = false, outerCurrent = false, innerCurrentOutside = true;

  // Suspended before anything is queued, so "earlier" is certain to be pending when the outer work
  // reaches its sync().
  inner->suspend();
  inner->async([&] { order.push_back("earlier"); });
  outer->async([&] {
    outerThread = gettid();
    innerCurrentOutside = inner->isCurrent();
    inner->sync([&] {
      syncThread = gettid();
      innerCurrent = inner->isCurrent();
      outerCurrent = outer->isCurrent();
      order.push_back("sync");
    });
    done.signal();
  });
  // The sync caller must still be waiting for the suspended queue's earlier work.
  EXPECT_FALSE(done.wait(After(50ms)));
  inner->resume();
  ASSERT_TRUE(done.wait(Soon()));
  std::vector<const char*> copy;
  inner->sync([&] { copy = order; });

  EXPECT_EQ(copy, (std::vector<const char*>{"earlier", "sync"}));
  EXPECT_EQ(syncThread, outerThread);
  EXPECT_TRUE(innerCurrent);
  // A nested sync() adds the inner queue without hiding the outer one: the same block sees both as
  // current.
  EXPECT_TRUE(outerCurrent);
  EXPECT_FALSE(innerCurrentOutside);
  EXPECT_FALSE(inner->isCurrent());
}

TEST(SerialQueue, SyncExcludesAsyncWork) {
  auto queue = Queue::createSerial("test.exclusive", Qos::kDefault);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<long> steps{0};  // gives each item a little length, for overlaps to show
  auto body = [&] {
    // The counter works as in the ordering test, but here the same body also arrives through
    // sync() on other threads.
    if (running.fetch_add(1) != 0) overlapped = true;
    for (int step = 0; step < 200; ++step) steps.fetch_add(1, std::memory_order_relaxed);
    running.fetch_sub(1);
  };
  for (int i = 0; i < 300; ++i) {
    queue->async(body);
    // The global queue's threads make the sync() calls, so they compete with one another and with
    // the queue's own async work for the same turn.
    Queue::Global(Qos::kDefault)->async([&] { queue->sync(body); });
  }
  Semaphore drained(0);
  queue->async([&] { drained.signal(); });
  ASSERT_TRUE(drained.wait(Soon()));
  queue->sync([] {});
  EXPECT_FALSE(overlapped);
}

// After two suspends the first resume() still leaves one outstanding, so the work stays put until
// the second.
TEST(SerialQueue, SuspendIsCounted) {
  auto queue = Queue::createSerial("test.suspend", Qos::kDefault);
  Semaphore ran(0);
  queue->suspend();
  queue->suspend();
  queue->async([&] { ran.signal(); });
  EXPECT_FALSE(ran.wait(After(30ms)));
  queue->resume();
  EXPECT_FALSE(ran.wait(After(30ms)));
  queue->resume();
  EXPECT_TRUE(ran.wait(Soon()));
}

TEST(SerialQueue, ResumingMoreThanSuspendedAborts) {
  // The threadsafe style runs the test binary anew for the death test, rather than relying on a
  // bare fork of a process in which earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = Queue::createSerial("test.overresume", Qos::kDefault);
        queue->resume();
      },
      "resumed more often than suspended");
}

TEST(SerialQueue, KeepsItselfAliveWhileWorkIsPending) {
  Semaphore gate(0), ran(0);
  {
    // The only named reference ends with this block, while the first item is still held at the
    // gate. The second item is behind it in a serial queue, so it can run only if the queue
    // outlives that reference.
    auto queue = Queue::createSerial("test.lifetime", Qos::kDefault);
    queue->async([&] { gate.wait(Soon()); });
    queue->async([&] { ran.signal(); });
  }
  gate.signal();
  EXPECT_TRUE(ran.wait(Soon()));
}

// Every blocker occupies a thread until it is released, so the queue has to add threads to reach
// the later items.
TEST(GlobalQueue, GrowsSoBlockedWorkNeverStarvesOtherWork) {
  constexpr int kBlockers = 48;
  Semaphore started(0), release(0), allDone(0);
  auto& queue = Queue::Global(Qos::kUserInitiated);
  for (int i = 0; i < kBlockers; ++i) {
    queue->async([&] {
      started.signal();
      release.wait(Soon());
      allDone.signal();
    });
  }
  // No release has been signalled yet, so 48 starts mean that 48 items are in progress at the same
  // time.
  for (int i = 0; i < kBlockers; ++i) ASSERT_TRUE(started.wait(Soon())) << "blocker " << i << " never ran";
  Semaphore late(0);
  // A 49th item has to run while all the blockers still wait.
  queue->async([&] { late.signal(); });
  EXPECT_TRUE(late.wait(Soon()));
  for (int i = 0; i < kBlockers; ++i) release.signal();
  for (int i = 0; i < kBlockers; ++i) ASSERT_TRUE(allDone.wait(Soon()));
}

// Expected nice values are relative to the process's own. With a base of 0, utility must be 5,
// default 0, user-initiated -2 to 0 and user-interactive -4 to 0. With a base of 17, utility would
// be min(22, 19) = 19, the weakest value there is.
TEST(GlobalQueue, ThreadsRunAtTheirClassesSchedule) {
  // A return of -1 from getpriority() may be a real nice value, so only errno can tell a failure,
  // and it must be cleared first.
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(errno, 0);
  struct Case {
    Qos qos;
    int policy;
    int niceLow, niceHigh;  // raising may be refused without privilege
  };
  // The background row accepts the whole nice range, so there only the policy is tested.
  for (const auto& c : {Case{Qos::kBackground, SCHED_IDLE, -20, 19},
                        Case{Qos::kUtility, SCHED_OTHER, std::min(base + 5, 19), std::min(base + 5, 19)},
                        Case{Qos::kDefault, SCHED_OTHER, base, base},
                        Case{Qos::kUserInitiated, SCHED_OTHER, std::max(base - 2, -20), base},
                        Case{Qos::kUserInteractive, SCHED_OTHER, std::max(base - 4, -20), base}}) {
    Semaphore done(0);
    int policy = -1, nice = 99;
    Queue::Global(c.qos)->async([&] {
      policy = sched_getscheduler(0);
      // Linux keeps nice values per thread, hence gettid() here where the base was read with
      // getpid().
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      done.signal();
    });
    ASSERT_TRUE(done.wait(Soon()));
    EXPECT_EQ(policy, c.policy) << static_cast<int>(c.qos);
    EXPECT_GE(nice, c.niceLow) << static_cast<int>(c.qos);
    EXPECT_LE(nice, c.niceHigh) << static_cast<int>(c.qos);
  }
}

// On a global queue sync() needs no other thread: the block runs on the caller's, and the queue
// counts as current for that time.
TEST(GlobalQueue, SyncRunsInlineAndMarksTheQueueCurrent) {
  auto& queue = Queue::Global(Qos::kBackground, true);
  pid_t thread = 0;
  bool current = false;
  queue->sync([&] {
    thread = gettid();
    current = queue->isCurrent();
  });
  EXPECT_EQ(thread, gettid());
  EXPECT_TRUE(current);
  // The other flag value names a different queue, and the sync() has ended as well.
  EXPECT_FALSE(Queue::Global(Qos::kBackground, false)->isCurrent());
}

TEST(Queue, LabelsAndDistinctGlobals) {
  EXPECT_EQ(Queue::createSerial("com.example.x", Qos::kUtility)->label(), "com.example.x");
  EXPECT_NE(Queue::Global(Qos::kDefault, false), Queue::Global(Qos::kDefault, true));
  // Repeated calls with the same arguments hand out the same queue, so callers can compare
  // pointers.
  EXPECT_EQ(Queue::Global(Qos::kUtility), Queue::Global(Qos::kUtility));
  EXPECT_EQ(Queue::Main(), Queue::Main());
}

TEST(Queue, AsyncAfterRunsOnTheQueueNotBeforeItsTime) {
  struct Case {
    const char* name;
    std::shared_ptr<Queue> queue;
  };
  for (const auto& c : {Case{"serial", Queue::createSerial("test.after", Qos::kDefault)},
                        Case{"global", Queue::Global(Qos::kUtility)}}) {
    Semaphore ran(0);
    // Taken before the call, so the measured start can be compared with exactly the deadline that
    // was passed in.
    Time when = After(20ms);
    Time ranAt = 0;
    bool current = false;
    c.queue->asyncAfter(when, [&] {
      ranAt = Now();
      current = c.queue->isCurrent();
      ran.signal();
    });
    ASSERT_TRUE(ran.wait(Soon())) << c.name;
    EXPECT_GE(ranAt, when) << c.name;
    EXPECT_TRUE(current) << c.name;
  }
}

// A duration too large to add gives kForever instead of wrapping into the past, and a hugely
// negative one gives kNow.
TEST(Time, AfterSaturates) {
  EXPECT_EQ(After(std::chrono::nanoseconds::max()), kForever);
  EXPECT_EQ(After(std::chrono::nanoseconds::min()), kNow);
  Time before = Now();
  Time later = After(1s);
  // Time counts nanoseconds, so one second is 1'000'000'000. The difference may be larger, because
  // the clock moves on between the two calls.
  EXPECT_GE(later - before, 1'000'000'000);
}

}  // namespace
}  // namespace dispatch
