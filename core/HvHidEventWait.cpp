// The HID side of a sampled process: the table of runs waiting for a HID
// event, the watch that ends a wait when the target exits, the delivery of
// an event and the bounded wait in the completion path.
//
// Work on the table's queue never waits for a processing queue (a stop it
// causes is queued), so processing queue then table queue cannot deadlock.
#include <chrono>
#include <map>

#include "core/Assert.h"
#include "core/HvSampledProcess.h"
#include "core/Log.h"

namespace {

// At most one run per pid can wait, as the pid is the key. The map holds a strong reference, so a
// waiting run stays alive until its entry is erased.
struct WaitingTable {
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial(
      "com.quennet.halvork.processes_waiting_for_hid_event", dispatch::Qos::kDefault);
  std::map<pid_t, std::shared_ptr<HvSampledProcess>> processes;  // only on queue
};

WaitingTable& InitProcessesWaitingForHIDEvent() {
  // Not destroyed at exit, so handlers still running then find a live queue and map.
  static WaitingTable* table = new WaitingTable();  // lives for the process
  return *table;
}

constexpr auto kHIDEventWait = std::chrono::seconds(60);

}  // namespace

// Enters this run in the table or takes it out. The work is queued on the processing queue and
// then done inside the table's queue, so looking up an entry and changing it are one step for
// other threads.
void HvSampledProcess::requireHIDEvent(bool require) {
  std::shared_ptr<HvSampledProcess> me = self();
  processingQueue_->async([me, require] {
    WaitingTable& table = InitProcessesWaitingForHIDEvent();
    pid_t pid = me->targetProcessId();
    table.queue->sync([&] {
      auto it = table.processes.find(pid);
      if (require) {
        if (it == table.processes.end()) {
          LogPid(LogLevel::kDebug, pid, "Requires HID event");
          {
            // The lock is released again before createHIDExitSource(), which takes the same
            // non-recursive mutex and would otherwise deadlock.
            std::lock_guard guard(me->propertyLock_);
            me->hidEventSem_ = dispatch::Semaphore::create(0);
          }
          table.processes[pid] = me;
          me->createHIDExitSource();
        } else if (it->second == me) {
          LogPid(LogLevel::kDebug, pid, "Already waiting for HID event");
        } else {
          // A different object already waits for this pid. The older run keeps its entry and this
          // one stops itself.
          LogPid(LogLevel::kDefault, pid,
                 "Already waiting for HID event from previous spin, canceling this spin");
          me->stopSamplingWithReason(kDoneMonitoringSpinAlreadyTracked);
        }
        return;
      }
      std::lock_guard guard(me->propertyLock_);
      if (it != table.processes.end() && it->second == me) {
        LogPid(LogLevel::kDebug, pid, "No longer waiting for HID event");
        // Wakes a waiter that copied the semaphore earlier; its copy keeps the semaphore alive
        // after the reset below.
        if (me->hidEventSem_) me->hidEventSem_->signal();
        me->hidEventSem_.reset();
        table.processes.erase(it);
        // Cancelled here directly, because deleteHIDExitSource() would lock propertyLock_ a second
        // time.
        if (me->exitHIDSource_) {
          me->exitHIDSource_->cancel();
          me->exitHIDSource_.reset();
        }
      } else if (it != table.processes.end()) {
        LogPid(LogLevel::kDebug, pid, "Previous spin waiting for HID event");
        if (me->hidEventSem_) {
          HV_ASSERT_FAIL(pid, "%s: _hidEventSem non-NULL when already tracking this process in previous spin",
                         "_hidEventSem == NULL");
        }
      } else {
        LogPid(LogLevel::kDebug, pid, "Doesn't require HID event and we weren't waiting before anyway");
        if (me->hidEventSem_) {
          HV_ASSERT_FAIL(pid, "%s: _hidEventSem non-NULL when not requiring HID event",
                         "_hidEventSem == NULL");
        }
      }
    });
  });
}

// Starts the watch that ends the wait if the target exits. A second call does nothing while a
// watch is installed. If none can be made this is only logged, and the timeout in
// waitForHIDEvent() still bounds the wait.
void HvSampledProcess::createHIDExitSource() {
  pid_t pid = targetProcessId();
  std::lock_guard guard(propertyLock_);
  if (exitHIDSource_) return;
  // The object owns the watch and the watch owns its handler, so a strong reference here would
  // form a cycle and keep the object alive.
  std::weak_ptr<HvProcessEvent> weak = weak_from_this();
  exitHIDSource_ = HvProcessWatch::create(
      pid, dispatch::Queue::Global(dispatch::Qos::kUserInitiated, true),
      std::chrono::microseconds(samplingIntervalUs_.load()), [weak, pid] {
        auto event = weak.lock();
        if (!event) return;
        auto me = std::static_pointer_cast<HvSampledProcess>(event);
        LogPid(LogLevel::kInfo, pid, "exited - HID");
        WaitingTable& table = InitProcessesWaitingForHIDEvent();
        std::shared_ptr<HvSampledProcess> removed;
        table.queue->sync([&] {
          auto it = table.processes.find(pid);
          // The pid alone is not enough: the entry may belong to another run for the same pid,
          // which must keep waiting.
          if (it != table.processes.end() && it->second == me) {
            LogPid(LogLevel::kDebug, pid, "Process exited, no longer waiting for HID event");
            std::lock_guard guard(me->propertyLock_);
            // No event time range is stored on this path, and that is how the woken waiter tells
            // an exit from a delivered event.
            if (me->hidEventSem_) me->hidEventSem_->signal();
            removed = std::move(it->second);
            table.processes.erase(it);
          } else {
            LogPid(LogLevel::kDebug, pid, "Process exited, and not waiting for a HID event");
          }
        });
        // Called after the table's queue is left, and also when the entry was already gone, so the
        // watch does not outlive its use.
        me->deleteHIDExitSource();
      });
  if (!exitHIDSource_) LogPid(LogLevel::kError, pid, "Unable to allocate proc exit HID dispatch source");
}

// Takes the watch out under the lock and cancels it after unlocking. When two threads get here,
// the second finds nothing, so each watch is cancelled once on this path.
void HvSampledProcess::deleteHIDExitSource() {
  std::shared_ptr<HvProcessWatch> watch;
  {
    std::lock_guard guard(propertyLock_);
    watch = std::move(exitHIDSource_);
    exitHIDSource_.reset();
  }
  if (watch) watch->cancel();
}

// Hands a HID event to the run waiting for its pid. Returns false when there is none or when the
// event ended before monitoring began; in the second case the entry stays and a later event can
// still match.
bool HvSampledProcess::receivedHidEventForPid(pid_t pid, std::uint64_t eventTimeMachAbs,
                                              std::shared_ptr<KvTimestamp> startTime,
                                              std::shared_ptr<KvTimestamp> endTime) {
  WaitingTable& table = InitProcessesWaitingForHIDEvent();
  bool accepted = false;
  std::shared_ptr<HvSampledProcess> entry;
  table.queue->sync([&] {
    auto it = table.processes.find(pid);
    if (it == table.processes.end()) {
      LogPid(LogLevel::kDebug, pid, "No sampled process for hid event");
      return;
    }
    std::shared_ptr<HvSampledProcess> process = it->second;
    std::shared_ptr<KvTimestamp> started = process->startedMonitoringTimestamp();
    // With monitoring started at 100.0s and an event that ended at 97.5s, the event is refused and
    // 2.5s is logged. If either time is missing, the event is accepted here and judged by the
    // overlap test in waitForHIDEvent().
    if (started && endTime && started->gt(*endTime)) {
      LogPid(LogLevel::kDebug, pid,
             "Got hid event from %.1fs earlier than the spin we monitored, continuing to wait",
             started->machAbsTimeSeconds() - endTime->machAbsTimeSeconds());
      return;
    }
    LogPid(LogLevel::kInfo, pid, "Got hid event");
    {
      std::lock_guard guard(process->propertyLock_);
      // Stored before the signal below, since the waiter reads the range once it wakes and cancels
      // the spin if there is none.
      process->eventTimeRange_ = KvTimeRange::timeRangeStart(startTime, endTime);
      process->reportTimeStart_ = startTime;
      process->reportTimeEnd_ = endTime;
      if (process->hidEventSem_) process->hidEventSem_->signal();
    }
    process->targetHIDEventMachAbs_ = eventTimeMachAbs;
    process->targetHIDEventEndMachAbs_ = endTime ? endTime->machAbsTime() : 0;
    // Keeps the run alive past the erase, so that its watch can be cancelled, and a last reference
    // dropped, outside the table's queue.
    entry = std::move(it->second);
    table.processes.erase(it);
    accepted = true;
  });
  if (entry) entry->deleteHIDExitSource();
  return accepted;
}

// Blocks until an event, an exit or the timeout, then picks the final reason for the run. A
// semaphore from requireHIDEvent(true) must be in place, as it is used without a null check.
DoneMonitoringReason HvSampledProcess::waitForHIDEvent(
    const std::shared_ptr<HvKestromProviderSnapshot>& endSnapshot, DoneMonitoringReason reason) {
  pid_t pid = targetProcessId();
  std::shared_ptr<dispatch::Semaphore> sem;
  {
    std::lock_guard guard(propertyLock_);
    // The copy lets the wait run without the lock, which the signalling side needs to take.
    sem = hidEventSem_;
  }
  LogPid(LogLevel::kInfo, pid, "Waiting for HID event...");
  if (!sem->wait(dispatch::After(kHIDEventWait))) {
    LogPid(LogLevel::kDefault, pid, "Timed out waiting for HID event, canceling spin");
    WaitingTable& table = InitProcessesWaitingForHIDEvent();
    std::shared_ptr<HvSampledProcess> me = self();
    std::shared_ptr<HvSampledProcess> removed;
    bool wasEntry = false;
    table.queue->sync([&] {
      auto it = table.processes.find(pid);
      // An event may have taken the entry just after the timeout. Then nothing is removed here,
      // the delivering side cancels the watch, and the spin is still cancelled.
      if (it != table.processes.end() && it->second == me) {
        LogPid(LogLevel::kDebug, pid, "Removing self from processes waiting on HID event list");
        removed = std::move(it->second);
        table.processes.erase(it);
        wasEntry = true;
      }
    });
    if (wasEntry) deleteHIDExitSource();
    return kDoneMonitoringNoHIDEvent;
  }
  std::shared_ptr<KvTimeRange> range = eventTimeRange();
  if (!range) {
    LogPid(LogLevel::kDefault, pid, "Canceling spin with no HID event where process exited");
    return kDoneMonitoringNoHIDEvent;
  }
  std::shared_ptr<KvTimestamp> started = startedMonitoringTimestamp();
  // The two tests together ask whether the event overlaps the monitored time. For monitoring from
  // 100s to a last snapshot at 110s, an event from 95s to 103s passes, while one from 90s to 100s
  // fails, because touching ends do not count. A missing timestamp fails its test.
  bool startsBeforeEnd =
      range->startTime() && endSnapshot->timestamp() &&
      range->startTime()->compare(*endSnapshot->timestamp()) == KvComparisonResult::kAscending;
  bool endsAfterStart = range->endTime() && started && range->endTime()->gt(*started);
  if (startsBeforeEnd && endsAfterStart) {
    LogPid(LogLevel::kDebug, pid, "Received HID event, reporting spin");
    // Only a timer expiry is renamed, as the event is now known to have ended; other reasons pass
    // through unchanged.
    return reason == kDoneMonitoringTimerExpired ? kDoneMonitoringEventEnded : reason;
  }
  LogPid(LogLevel::kDefault, pid, "Canceling spin with no HID event in its time range");
  return kDoneMonitoringNoHIDEvent;
}
