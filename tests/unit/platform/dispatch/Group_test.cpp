/*
 * Exercises a group as a counter of unfinished work, raised by enter() or async() and lowered by
 * leave() or by the end of an item, with wait() and notify() reacting when it reaches zero.
 * Semaphores hold the work back and report its progress, so each check knows which state the group
 * is in.
 */
#include "platform/dispatch/Group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Group, WaitTestsTimesOutAndSucceeds) {
  auto group = Group::create();
  EXPECT_TRUE(group->wait(kNow)) << "an empty group is empty";
  group->enter();
  group->enter();
  EXPECT_FALSE(group->wait(kNow));
  Time deadline = After(20ms);
  EXPECT_FALSE(group->wait(deadline));
  EXPECT_GE(Now(), deadline) << "a timed-out wait returned early";
  // One leave() takes the count from two to one, so the group is still busy on the next line.
  group->leave();
  EXPECT_FALSE(group->wait(kNow));
  // The lambda owns a copy of the group pointer and makes the last leave() from another thread,
  // which ends the wait below.
  Queue::Global(Qos::kDefault)->async([group] { group->leave(); });
  EXPECT_TRUE(group->wait(kForever));
  EXPECT_TRUE(group->wait(kNow));
}

TEST(Group, AsyncWorkAndNotifyAfterIt) {
  auto group = Group::create();
  auto serial = Queue::createSerial("test.group", Qos::kDefault);
  constexpr int kItems = 64;
  std::atomic<int> finished{0};
  // No item can finish before the gate is signalled, so the group is certainly not empty when
  // notify() is called.
  Semaphore gate(0);
  for (int i = 0; i < kItems; ++i) {
    group->async(Queue::Global(Qos::kUtility), [&] {
      gate.wait(After(5s));
      finished.fetch_add(1);
    });
  }
  Semaphore notified(0);
  int seenAtNotify = -1;
  group->notify(serial, [&] {
    seenAtNotify = finished.load();
    notified.signal();
  });
  EXPECT_FALSE(notified.tryWait());
  for (int i = 0; i < kItems; ++i) gate.signal();
  ASSERT_TRUE(group->wait(After(5s)));
  ASSERT_TRUE(notified.wait(After(5s)));
  EXPECT_EQ(seenAtNotify, kItems);
  EXPECT_FALSE(notified.wait(After(20ms))) << "a notification was delivered twice";

  // Once empty, a notification is delivered at once.
  group->notify(serial, [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(After(5s)));
}

TEST(Group, UnbalancedLeaveAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Group::create()->leave(), "group left more often than entered");
}

}  // namespace
}  // namespace dispatch
