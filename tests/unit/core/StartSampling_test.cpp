/*
 * Drives StartSamplingProcess through its argument checks, a second request for a pid already
 * being sampled, and the ways a stop reaches the completion callback. The callback may arrive on
 * another thread, so Completions records it under a mutex and waitForFirst blocks until it has
 * come. A sync on the run's processing queue then lets work queued there finish before calls are
 * counted. Runs are also kept in a list reached through static HvSampledProcess calls, which is
 * how the tests see that a refused or finished run has left nothing behind.
 */
#include "core/StartSampling.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "core/DoneMonitoringReason.h"
#include "tests/unit/core/SamplingTestSupport.h"

namespace {

using samplingtest::Container;
using samplingtest::DeterministicSampling;

constexpr std::uint32_t k10ms = 10000;

// Records every completion call.
struct Completions {
  // Guards calls and fulfilled, which callbacks write while the test thread may be reading. Tests
  // lock it only after waitForFirst, since a callback needs the same mutex to deliver.
  std::mutex mutex;
  std::vector<std::pair<int, DoneMonitoringReason>> calls;  // (caller tag, reason)
  std::promise<void> first;
  // A promise takes one value and throws on a second, so this flag lets an unwanted extra callback
  // be recorded in calls and counted instead of throwing.
  bool fulfilled = false;

  // The returned callback keeps a plain pointer to this object, so the Completions must outlive
  // each run it is given to. The tag shows which of several callers sharing a run was called.
  HvSamplingCompletion callback(int tag) {
    return [this, tag](const std::shared_ptr<HvSampledProcess>&, DoneMonitoringReason reason) {
      std::lock_guard guard(mutex);
      calls.emplace_back(tag, reason);
      if (!fulfilled) {
        fulfilled = true;
        first.set_value();
      }
    };
  }
  // Good for one call per object, because get_future throws the second time. A run that never
  // completes gives false after 60 seconds rather than hanging the test.
  bool waitForFirst() {
    return first.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
};

const std::shared_ptr<dispatch::Queue>& Queue() {
  return dispatch::Queue::Global(dispatch::Qos::kUserInitiated);
}

TEST(StartSamplingProcess, RefusesBadArgumentsBeforeAnythingElse) {
  Completions completions;
  struct Case {
    HvSamplingMode mode;
    bool queue;
    bool callback;
    pid_t pid;
    std::uint32_t options;
    int error;
  };
  const pid_t missing = 0x3FFFFFF0;  // above any pid_max
  // The first three rows also name a missing pid yet expect EINVAL, so the arguments must be
  // checked before the lookup that gives ENOENT in the last row.
  const Case cases[] = {
      {HvSamplingMode(0), true, true, missing, 0x1, EINVAL},
      {kHvSamplingModeAllProcesses, false, true, missing, 0x1, EINVAL},
      {kHvSamplingModeAllProcesses, true, false, missing, 0x1, EINVAL},
      {kHvSamplingModeListedProcesses, true, true, missing, 0x1, ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that an errno left by the row before cannot satisfy the check.
    errno = 0;
    auto process =
        StartSamplingProcess(c.pid, k10ms, 0, c.mode, std::nullopt, c.options, c.queue ? Queue() : nullptr,
                             c.callback ? completions.callback(0) : nullptr, 0);
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(errno, c.error) << int(c.mode) << c.queue << c.callback;
  }
  EXPECT_TRUE(HvSampledProcess::allSampledProcesses().empty());
}

TEST(StartSamplingProcess, ARunUnderWayIsJoinedOverriddenOrRefused) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  Completions completions;
  auto first = StartSamplingProcess(-1, k10ms, 2, kHvSamplingModeAllProcesses, std::nullopt, 0xa, Queue(),
                                    completions.callback(1), 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isSampling());
  EXPECT_TRUE(first->isUrgent());

  struct Refusal {
    std::uint32_t interval;
    std::uint32_t occasional;
    std::uint32_t options;
  };
  // Each row is set against the first run's interval of 10000, occasional interval of 2 and
  // options 0xa. The first row asks for 20000, for example, and is refused although its occasional
  // interval matches.
  const Refusal refusals[] = {
      {2 * k10ms, 2, 0x2},  // another interval
      {k10ms, 5, 0x0},      // another occasional interval
      {k10ms, 2, 0x100},    // may not join
      {k10ms, 2, 0x10},     // wants sensitive strings omitted
      {k10ms, 2, 0x4},      // the other kind, no take-over
  };
  for (const Refusal& r : refusals) {
    errno = 0;
    // Tag 9 must never appear in calls, as a refused request leaves its callback unused. The count
    // and tag checked at the end of the test would show it.
    EXPECT_EQ(StartSamplingProcess(-1, r.interval, r.occasional, kHvSamplingModeAllProcesses, std::nullopt,
                                   r.options, Queue(), completions.callback(9), 0),
              nullptr)
        << r.options;
    EXPECT_EQ(errno, EALREADY) << r.options;
  }

  // A plain join shares the run and is never called back.
  auto joined = StartSamplingProcess(-1, k10ms, 0, kHvSamplingModeAllProcesses, std::nullopt, 0x0, Queue(),
                                     completions.callback(2), 0);
  // An occasional interval of 0 does not conflict with the run's 2, whereas 5 was refused above.
  // The caller gets the same object, not a second run.
  EXPECT_EQ(joined, first);
  // An override takes the callback over; the replaced one is never called.
  auto overriding = StartSamplingProcess(-1, k10ms, 2, kHvSamplingModeAllProcesses, std::nullopt, 0xa,
                                         Queue(), completions.callback(3), 0);
  EXPECT_EQ(overriding, first);
  // Three accepted requests have left one entry, so joining and overriding add nothing to the
  // list.
  EXPECT_EQ(HvSampledProcess::allSampledProcesses().size(), 1u);

  first->stopSamplingWithReason(kDoneMonitoringInterruptedByUser);
  ASSERT_TRUE(completions.waitForFirst());
  // Nothing else is queued for the process; give its queue a turn to be sure.
  first->processingQueue()->sync([] {});
  std::lock_guard guard(completions.mutex);
  ASSERT_EQ(completions.calls.size(), 1u);
  // Tag 3 belongs to the overriding caller. A call to the replaced tag 1 or the joined tag 2 would
  // change this tag or the count.
  EXPECT_EQ(completions.calls[0].first, 3);
  EXPECT_EQ(completions.calls[0].second, kDoneMonitoringInterruptedByUser);
  EXPECT_TRUE(HvSampledProcess::allSampledProcesses().empty());
  EXPECT_TRUE(first->holdsTransaction());  // until its report is saved
}

TEST(StartSamplingProcess, AStopRightAfterTheStartStillReachesTheCallbackOnce) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  Completions completions;
  auto process = StartSamplingProcess(-1, k10ms, 0, kHvSamplingModeAllProcesses, std::nullopt, 0x0, Queue(),
                                      completions.callback(1), 0);
  ASSERT_TRUE(process);
  process->stopSamplingWithReason(kDoneMonitoringInterruptedByUser);
  // The first stop settles the reason: this second one must neither replace it nor cause another
  // callback.
  process->stopSamplingWithReason(kDoneMonitoringTimerExpired);
  ASSERT_TRUE(completions.waitForFirst());
  process->processingQueue()->sync([] {});
  {
    std::lock_guard guard(completions.mutex);
    ASSERT_EQ(completions.calls.size(), 1u);
    EXPECT_EQ(completions.calls[0].second, kDoneMonitoringInterruptedByUser);
  }
  EXPECT_FALSE(process->isSampling());
  EXPECT_TRUE(process->hasSampled());
  // A run that has sampled cannot be started again; a new one has to come from
  // StartSamplingProcess.
  EXPECT_FALSE(process->startSampling());
  // The event range runs from the start snapshot to the end snapshot.
  ASSERT_TRUE(process->eventTimeRange());
  EXPECT_EQ(process->eventTimeRange()->startTime(), process->startedMonitoringTimestamp());
}

TEST(StartSamplingProcess, ReasonsOutsideTwoToFiveAreDeliveredWithoutFinalisation) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  Completions completions;
  auto process = StartSamplingProcess(-1, k10ms, 0, kHvSamplingModeAllProcesses, std::nullopt, 0x8, Queue(),
                                      completions.callback(1), 0);
  ASSERT_TRUE(process);
  // This reason is number 9, outside 2 to 5, so the callback receives it but no event time range
  // is made. The previous test stops with reason 5 and does get a range.
  process->stopSamplingWithReason(kDoneMonitoringOverriddenByHighPriorityEvent);
  ASSERT_TRUE(completions.waitForFirst());
  std::lock_guard guard(completions.mutex);
  EXPECT_EQ(completions.calls[0].second, kDoneMonitoringOverriddenByHighPriorityEvent);
  EXPECT_EQ(process->eventTimeRange(), nullptr);
}

TEST(HIDEventWait, AnEventDeliveredWhileSamplingTurnsTheTimeoutIntoEventEnded) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  Completions completions;
  auto process = StartSamplingProcess(-1, k10ms, 0, kHvSamplingModeAllProcesses, std::nullopt, 0x48, Queue(),
                                      completions.callback(1), 0);
  ASSERT_TRUE(process);
  process->processingQueue()->sync([] {});  // the registration has run
  auto started = process->startedMonitoringTimestamp();
  ASSERT_TRUE(started);
  // Stamped ten seconds before the run began, so the event it describes cannot belong to this run.
  auto earlier = KvTimestamp::timestampWithMachAbsTime(0, started->machAbsTimeSeconds() - 10, 0, 0, 0);
  EXPECT_FALSE(HvSampledProcess::receivedHidEventForPid(-1, 1, earlier, earlier));
  EXPECT_FALSE(HvSampledProcess::receivedHidEventForPid(777, 1, started, KvTimestamp::timestamp()));
  // Accepted because the pid matches and the event starts no earlier than the run; a start equal
  // to the run's own still counts. The two refused before it fail on time and on pid 777.
  EXPECT_TRUE(HvSampledProcess::receivedHidEventForPid(-1, 12345, started, KvTimestamp::timestamp()));

  process->stopSamplingWithReason(kDoneMonitoringTimerExpired);
  ASSERT_TRUE(completions.waitForFirst());
  std::lock_guard guard(completions.mutex);
  // The stop asked for timer expired, reason 3, but the event accepted during the run turns it
  // into event ended, reason 4.
  EXPECT_EQ(completions.calls[0].second, kDoneMonitoringEventEnded);
  EXPECT_EQ(process->targetHIDEventMachAbs(), 12345u);
  EXPECT_EQ(process->eventTimeRange()->startTime(), started);
}

TEST(HIDEventWait, ALaterRunOfAPidStillWaitingIsStoppedAsAlreadyTracked) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  Completions first;
  auto waiting = StartSamplingProcess(-1, k10ms, 0, kHvSamplingModeAllProcesses, std::nullopt, 0x48, Queue(),
                                      first.callback(1), 0);
  ASSERT_TRUE(waiting);
  // A stop outside 2..5 completes without the wait; the registration stays.
  waiting->stopSamplingWithReason(kDoneMonitoringOverriddenByHighPriorityEvent);
  ASSERT_TRUE(first.waitForFirst());

  Completions second;
  auto later = StartSamplingProcess(-1, k10ms, 0, kHvSamplingModeAllProcesses, std::nullopt, 0x48, Queue(),
                                    second.callback(2), 0);
  ASSERT_TRUE(later);
  // The first run has completed, so there is nothing to join and a new object is made even though
  // the pid is the same.
  EXPECT_NE(later, waiting);
  // The test never stops this run. It ends by itself because the earlier run is still registered
  // for pid -1.
  ASSERT_TRUE(second.waitForFirst());
  {
    std::lock_guard guard(second.mutex);
    EXPECT_EQ(second.calls[0].second, kDoneMonitoringSpinAlreadyTracked);
  }
  // Unregistering lets the pid be tracked again.
  waiting->requireHIDEvent(false);
  waiting->processingQueue()->sync([] {});
  // With the registration withdrawn no run waits for pid -1, so even a current event finds no
  // taker.
  EXPECT_FALSE(
      HvSampledProcess::receivedHidEventForPid(-1, 1, KvTimestamp::timestamp(), KvTimestamp::timestamp()));
}

TEST(DoneMonitoringReasonName, NamesEachReasonAndUnknownOutside) {
  // Names exist for 1 to 10; 0, 11 and -1 probe the values just outside.
  const std::pair<int, const char*> cases[] = {
      {0, "unknown"},
      {1, "unable to gather samples"},
      {2, "process exited"},
      {3, "timer expired"},
      {4, "event ended"},
      {5, "interrupted by user"},
      {6, "memory pressure"},
      {7, "spin already tracked"},
      {8, "no HID event"},
      {9, "overridden by high priority event"},
      {10, "should not monitor"},
      {11, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& [reason, name] : cases) EXPECT_STREQ(DoneMonitoringReasonName(reason), name) << reason;
}

}  // namespace
