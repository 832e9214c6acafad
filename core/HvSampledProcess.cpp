/*
 * Runs one client's sampling of a target process, from joining the shared provider to finished
 * results, with at most one cached object per pid. Starting records the provider's counters. A
 * stop, whether from a caller, the timeout timer or the exit watch, is queued on the object's
 * serial processing queue, where the first one wins and asks for an end snapshot. The snapshot
 * comes back on that queue, results are worked out on the provider's store queue, and the
 * completion callback goes to its own queue. Intervals must be set before the start; reports need
 * a run that has stopped.
 */
#include "core/HvSampledProcess.h"

#include <cstdio>
#include <map>

#include "core/Assert.h"
#include "core/Log.h"
#include "platform/calyxon/KvMachTime.h"

namespace {

// The map holds a strong reference, so a cached process stays alive until removeSelfFromPidCache
// erases its entry. Confinement to the serial queue takes the place of a lock.
struct PidCache {
  std::shared_ptr<dispatch::Queue> queue =
      dispatch::Queue::createSerial("com.quennet.halvork.create_sampled_process", dispatch::Qos::kDefault);
  std::map<pid_t, std::shared_ptr<HvSampledProcess>> processes;  // only on queue
};

PidCache& ThePidCache() {
  static PidCache* cache = new PidCache();  // lives for the process; work may be parked on it at exit
  return *cache;
}

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// Relies on the numeric order of the enum: both end values and everything between them count.
// Reasons outside the range are delivered without finalising the store, so a new reason's position
// in the enum decides how a run ends.
bool FinalisedReason(DoneMonitoringReason reason) {
  return reason >= kDoneMonitoringProcessExited && reason <= kDoneMonitoringInterruptedByUser;
}

}  // namespace

HvSampledProcess::HvSampledProcess(pid_t pid, bool isPVBased) : HvMonitoredProcess(pid) {
  char label[64];
  // The prefix is 36 characters and a pid prints in at most 11, so 48 bytes with the terminator
  // fit the 64.
  snprintf(label, sizeof label, "com.quennet.halvork.sampled_process_%d", pid);
  processingQueue_ = dispatch::Queue::createSerial(label, dispatch::Qos::kDefault);
  isPVBased_ = isPVBased;
}

HvSampledProcess::~HvSampledProcess() {
  if (exitSource_) exitSource_->cancel();
  if (exitHIDSource_) exitHIDSource_->cancel();
  if (timeoutSource_) timeoutSource_->cancel();
}

// Lookup and insertion share one block on the cache queue, so two callers asking for the same new
// pid get the same object. wasSampled tells whether an entry existed before the call: it is false
// for an object created here, and true with a null result when the cached object has the other
// isPVBased value.
std::shared_ptr<HvSampledProcess> HvSampledProcess::copySampledProcessForPid(pid_t pid, bool isPVBased,
                                                                             bool createIfUnsampled,
                                                                             bool* wasSampled) {
  PidCache& cache = ThePidCache();
  std::shared_ptr<HvSampledProcess> result;
  bool found = false;
  cache.queue->sync([&] {
    auto it = cache.processes.find(pid);
    if (it != cache.processes.end()) {
      found = true;
      if (it->second->isPVBased() == isPVBased) result = it->second;
      return;
    }
    if (createIfUnsampled) {
      std::shared_ptr<HvSampledProcess> created(new HvSampledProcess(pid, isPVBased));
      created->isSelfInPidCache_ = true;
      cache.processes[pid] = created;
      result = created;
    }
  });
  if (wasSampled != nullptr) *wasSampled = found;
  return result;
}

// Copies strong references while on the queue, so the caller can walk the list after entries have
// left the cache.
std::vector<std::shared_ptr<HvSampledProcess>> HvSampledProcess::allSampledProcesses() {
  PidCache& cache = ThePidCache();
  std::vector<std::shared_ptr<HvSampledProcess>> all;
  cache.queue->sync([&] {
    for (auto& [pid, process] : cache.processes) all.push_back(process);
  });
  return all;
}

void HvSampledProcess::removeSelfFromPidCache() {
  // The exchange lets one caller through and turns away repeats, as well as objects that were
  // never cached.
  if (!isSelfInPidCache_.exchange(false)) return;
  pid_t pid = targetProcessId();
  // The bare pointer is only compared, never followed, so the queued block need not keep the
  // process alive. The comparison stops a late removal from erasing a different object stored
  // under the same pid.
  const HvSampledProcess* me = this;
  PidCache& cache = ThePidCache();
  cache.queue->async([&cache, pid, me] {
    std::shared_ptr<HvSampledProcess> removed;  // released after the entry is gone
    auto it = cache.processes.find(pid);
    if (it != cache.processes.end() && it->second.get() == me) {
      removed = std::move(it->second);
      cache.processes.erase(it);
      if (cache.processes.empty()) stopMemoryPressureTimer();
    }
  });
}

// Turning the flag off leaves the timer running for other processes; it is stopped when the cache
// becomes empty.
void HvSampledProcess::setCancelOnMemoryPressure(bool cancel) {
  cancelOnMemoryPressure_ = cancel;
  if (cancel) startMemoryPressureTimer();
}

// A request made before sampling starts is dropped, not remembered, because there is no provider
// to pass it to yet.
void HvSampledProcess::gatherLoadInfoForPid(pid_t pid) {
  if (isSampling_ || hasSampled_) {
    if (sampleProvider_) sampleProvider_->gatherLoadInfoForPid(pid);
  }
}

std::optional<HvPidSet> HvSampledProcess::sampledProcesses() const {
  std::lock_guard guard(propertyLock_);
  return sampledProcesses_;
}

std::shared_ptr<KvTimestamp> HvSampledProcess::startedMonitoringTimestamp() const {
  std::lock_guard guard(propertyLock_);
  return startedMonitoringTimestamp_;
}

// The interval is handed to the shared provider at the start, so later changes are refused, even
// after the stop. Zero is accepted here but makes startSampling return false.
void HvSampledProcess::setSamplingIntervalUs(std::uint32_t interval) {
  if (hasSampled_) {
    LogPid(LogLevel::kError, targetProcessId(),
           "Attempted to change sampling interval to %uus while already sampling/sampled at %uus", interval,
           samplingIntervalUs_.load());
    return;
  }
  samplingIntervalUs_ = interval;
}

void HvSampledProcess::setOccasionalDataIntervalSec(std::uint32_t interval) {
  if (hasSampled_) {
    LogPid(LogLevel::kError, targetProcessId(),
           "Attempted to change occasional data interval to %uus while already sampling/sampled at %uus",
           interval, occasionalDataIntervalSec_.load());
    return;
  }
  occasionalDataIntervalSec_ = interval;
}

// In the listed modes the set only grows, and the process's own pid joins when the set is first
// made. With target 50 and no set yet, giving {7, 9} yields {7, 9, 50}; giving {7} again in the
// same mode changes nothing. Sampling all processes is represented by having no set.
void HvSampledProcess::setSamplingMode(HvSamplingMode mode, const std::optional<HvPidSet>& pids) {
  pid_t pid = targetProcessId();
  std::optional<HvPidSet> given = pids;
  if (mode == kHvSamplingModeAllProcesses && given) {
    LogPid(LogLevel::kError, pid, "Pids is ignored when sampling all processes");
    given.reset();
  }
  if (runIsOver()) {
    LogPid(LogLevel::kError, pid, "Attempted to change sampling target after done sampling");
    return;
  }
  // The new set is copied out under the property lock so that the provider, which takes locks of
  // its own, is called after the lock is released.
  std::optional<HvPidSet> updated;
  {
    std::lock_guard guard(propertyLock_);
    if (mode == samplingMode_) {
      // A call without pids in the unchanged mode asks for nothing new. With pids, every one of
      // them must already be listed for the call to end early.
      bool covered = !given;
      if (given && sampledProcesses_) {
        covered = true;
        for (pid_t each : *given) covered = covered && sampledProcesses_->contains(each);
      }
      if (covered) return;
    }
    samplingMode_ = mode;
    if (mode == kHvSamplingModeAllProcesses) {
      sampledProcesses_.reset();
    } else {
      if (!sampledProcesses_) {
        sampledProcesses_.emplace();
        // A negative pid means there is no target, so there is nothing to add for it.
        if (pid >= 0) sampledProcesses_->insert(pid);
      }
      if (given) sampledProcesses_->insert(given->begin(), given->end());
    }
    updated = sampledProcesses_;
  }
  if (isSampling_ && sampleProvider_) {
    sampleProvider_->sampleProcesses(updated, mode == kHvSamplingModeMainThreadsOfListedProcesses);
  }
}

// Times are mach-absolute seconds, and the deadline only moves later. With now at 100 and a
// deadline of 110, asking for 105 is ignored, while 120 sets a delay of 20 seconds. A time already
// past is raised to now, which gives a delay of 0 and an immediate stop.
void HvSampledProcess::setSamplingTimeoutAtTime(double time) {
  pid_t pid = targetProcessId();
  if (time < timeoutTime_) {
    LogPid(LogLevel::kDebug, pid, "Asked to stop sooner than the existing timeout");
    return;
  }
  double now = KvMachAbsTimeSecondsGetCurrent();
  double due = time > now ? time : now;
  timeoutTime_ = due;
  LogPid(LogLevel::kDebug, pid, "Setting sampling timeout for %.2f seconds from now", due - now);
  std::shared_ptr<HvSampledProcess> me = self();
  double delay = due - now;
  // timeoutSource_ is created, moved and dropped on this queue, which keeps those steps in order
  // with the stop that cancels it.
  processingQueue_->async([me, pid, delay] {
    if (me->runIsOver()) {
      LogPid(LogLevel::kDebug, pid, "Lost race: already done sampling");
      return;
    }
    dispatch::Time when = dispatch::After(std::chrono::nanoseconds(static_cast<std::int64_t>(delay * 1e9)));
    if (me->timeoutSource_) {
      me->timeoutSource_->setTime(when);
      return;
    }
    me->timeoutSource_ = dispatch::TimerSource::createOneShot(
        dispatch::Queue::Global(dispatch::Qos::kUserInitiated, true), when);
    if (!me->timeoutSource_) return;
    // The handler holds the process; cancelling the timer at the stop lets go.
    me->timeoutSource_->setEventHandler([me, pid] {
      // timeoutTime_ changes at once, but the timer is moved later, on the processing queue. A
      // timer that fires in between sees a deadline still ahead and must not end the run.
      if (me->timeoutTime_ <= KvMachAbsTimeSecondsGetCurrent()) {
        LogPid(LogLevel::kDebug, pid, "Monitoring timed out");
        me->stopSamplingWithReason(kDoneMonitoringTimerExpired);
      } else {
        LogPid(LogLevel::kDebug, pid, "Monitoring timeout was extended, doing nothing");
      }
    });
    me->timeoutSource_->resume();
  });
}

// The pair is swapped on the processing queue, so a handler set before a stop is queued is in
// place when that run completes.
void HvSampledProcess::setSamplingCompletionHandlerQueue(std::shared_ptr<dispatch::Queue> queue,
                                                         CompletionBlock block) {
  if (!queue || !block) {
    HV_ASSERT_FAIL(targetProcessId(), "%s: Must provide both queue and block", "queue && block");
  }
  std::shared_ptr<HvSampledProcess> me = self();
  processingQueue_->async([me, queue = std::move(queue), block = std::move(block)]() mutable {
    // The earlier pair is released without being called.
    me->completionCallbackQueue_ = std::move(queue);
    me->completionCallbackBlock_ = std::move(block);
  });
}

void HvSampledProcess::dropSamplingCompletionHandler() {
  std::shared_ptr<HvSampledProcess> me = self();
  processingQueue_->async([me] {
    me->completionCallbackQueue_.reset();
    me->completionCallbackBlock_ = nullptr;
  });
}

void HvSampledProcess::setStopWhenProcessExits(bool stop) {
  std::shared_ptr<HvSampledProcess> me = self();
  processingQueue_->async([me, stop] {
    pid_t pid = me->targetProcessId();
    if (!stop) {
      if (me->exitSource_) {
        me->exitSource_->cancel();
        me->exitSource_.reset();
      }
      return;
    }
    // Repeated requests keep the first watch; a second one would replace it without cancelling it.
    if (me->exitSource_) return;
    // The stop cancels the watch on this same queue. One created after that would be missed by the
    // cleanup, and its handler would go on holding the process.
    if (me->runIsOver()) {
      LogPid(LogLevel::kDebug, pid, "Lost race: already done sampling");
      return;
    }
    if (pid == 0) {
      Log(LogLevel::kInfo, "Can't stop when kernel exits");
      return;
    }
    if (pid < 0) {
      Log(LogLevel::kInfo, "No target process to monitor for exiting");
      return;
    }
    auto interval = std::chrono::microseconds(me->samplingIntervalUs_.load());
    me->exitSource_ = HvProcessWatch::create(
        pid, dispatch::Queue::Global(dispatch::Qos::kUserInitiated, true), interval, [me, pid] {
          LogPid(LogLevel::kDebug, pid, "exited");
          me->stopSamplingWithReason(kDoneMonitoringProcessExited);
        });
    if (!me->exitSource_) LogPid(LogLevel::kError, pid, "Unable to allocate proc exit dispatch source");
  });
}

// An object samples once: hasSampled_ is never cleared, so a second start returns false. The
// transaction is taken before joining the provider and given back if the provider refuses; on
// success it stays held when this returns.
bool HvSampledProcess::startSampling() {
  if (hasSampled_ || samplingIntervalUs_ == 0) return false;
  takeTransaction();
  std::optional<HvPidSet> pids = sampledProcesses();
  std::shared_ptr<HvKestromProviderSnapshot> snapshot = HvKestromProvider::snapshotWithSamplingIntervalUs(
      samplingIntervalUs_, occasionalDataIntervalSec_, pids,
      samplingMode_ == kHvSamplingModeMainThreadsOfListedProcesses, omitSensitiveStrings());
  if (!snapshot) {
    dropTransaction();
    return false;
  }
  numSamplesAvoidedDueToAudioAtStart_ = snapshot->numSamplesAvoidedDueToAudio();
  // The provider may already be running for other clients, so its counters need not begin at 0.
  // With 40 samples at the start and 65 at the end, 25 belong to this run.
  numSamplesAtStart_ = snapshot->numSamples();
  {
    std::lock_guard guard(propertyLock_);
    startedMonitoringTimestamp_ = snapshot->timestamp();
  }
  // The provider is stored before the flags are raised, because other methods test the flags and
  // then use the provider.
  sampleProvider_ = snapshot->kestromProvider();
  hasSampled_ = true;
  isSampling_ = true;
  return true;
}

// The test here is a shortcut for late callers. Several stops can still pass it and be queued, and
// the exchange on the processing queue picks the first, whose reason is the one kept.
void HvSampledProcess::stopSamplingWithReason(DoneMonitoringReason reason) {
  pid_t pid = targetProcessId();
  if (!isSampling_) {
    LogPid(LogLevel::kDebug, pid, "Already not sampling when stopped with reason %d", reason);
    return;
  }
  std::shared_ptr<HvSampledProcess> me = self();
  processingQueue_->async([me, reason] {
    bool expected = true;
    if (!me->isSampling_.compare_exchange_strong(expected, false)) return;
    // Leaving the cache first lets a new request for this pid get a fresh object while this run is
    // still finishing.
    me->removeSelfFromPidCache();
    if (me->timeoutSource_) {
      me->timeoutSource_->cancel();
      me->timeoutSource_.reset();
    }
    if (me->exitSource_) {
      me->exitSource_->cancel();
      me->exitSource_.reset();
    }
    // An urgent process takes its end snapshot as soon as it is ready; others get it once every
    // client of the provider has stopped. Delivery on the processing queue means the completion
    // step runs after this block has returned.
    me->sampleProvider_->stopAndWaitForAllSamplingToComplete(
        !me->isUrgent(), me->processingQueue_,
        [me, reason](std::shared_ptr<HvKestromProviderSnapshot> endSnapshot) {
          me->_samplingHasCompletedWithEndSnapshot(std::move(endSnapshot), reason);
        });
  });
}

// Chooses between three endings: a reason outside the finalised range is delivered as it is, a
// missing HID event is delivered without touching the store, and everything else goes through
// finalizeInSampleStore. A missing end snapshot with a finalised reason also goes there, where the
// reason is replaced.
void HvSampledProcess::_samplingHasCompletedWithEndSnapshot(
    std::shared_ptr<HvKestromProviderSnapshot> endSnapshot, DoneMonitoringReason reason) {
  if (!isUrgent()) sampleProvider_->waitForSamplingToComplete();
  bool waitsForHID;
  {
    std::lock_guard guard(propertyLock_);
    waitsForHID = hidEventSem_ != nullptr;
  }
  if (endSnapshot && FinalisedReason(reason) && waitsForHID) {
    reason = waitForHIDEvent(endSnapshot, reason);
    if (reason == kDoneMonitoringNoHIDEvent) {
      deliverCompletion(reason);
      return;
    }
  } else {
    LogPid(LogLevel::kDebug, targetProcessId(), "No HID event required");
    if (!FinalisedReason(reason)) {
      deliverCompletion(reason);
      return;
    }
  }
  // The work runs synchronously, so capturing the local variables by reference is sound.
  sampleProvider_->performSampleStoreWork([&](const std::shared_ptr<KvSampleStore>& store) {
    finalizeInSampleStore(store, endSnapshot, reason);
  });
}

// Runs on the store queue. It points the store at this process, copies back what the store learned
// about the target, then settles the counters, time range and suspended samples before the
// callback is queued.
void HvSampledProcess::finalizeInSampleStore(const std::shared_ptr<KvSampleStore>& store,
                                             const std::shared_ptr<HvKestromProviderSnapshot>& endSnapshot,
                                             DoneMonitoringReason reason) {
  pid_t pid = targetProcessId();
  // The store is shared with other clients and may still carry another one's thread, which would
  // remain if this process has no thread id of its own.
  store->setTargetThreadId(0);
  if (pid >= 0) store->setTargetProcessId(pid);
  if (std::uint64_t tid = targetThreadId(); tid != 0) store->setTargetThreadId(tid);
  std::optional<std::string> absolutePath = targetProcessAbsolutePath();
  std::shared_ptr<KvTask> target = store->targetProcess();
  // An absolute path already in the store is kept; ours only fills in for a missing or relative
  // one. The reading back below then gives this object and the store the same answer.
  if (absolutePath && target && !IsAbsolutePath(target->mainBinaryPath()))
    target->setMainBinaryPath(*absolutePath);
  store->setTargetHIDEventMachAbs(targetHIDEventMachAbs());
  store->setTargetHIDEventEndMachAbs(targetHIDEventEndMachAbs());
  {
    std::lock_guard guard(propertyLock_);
    if (target) {
      targetProcessName_ = target->name();
      std::string path = target->mainBinaryPath();
      targetProcessAbsolutePath_ = IsAbsolutePath(path) ? std::optional<std::string>(path) : std::nullopt;
    } else {
      targetProcessName_.reset();
      targetProcessAbsolutePath_.reset();
    }
  }
  // Zero stands for a target that is missing or was responding, and the time range step below
  // relies on that.
  targetProcessTimeOfLastResponse_ = target && target->isUnresponsive() ? target->timeOfLastResponse() : 0;

  if (!endSnapshot) {
    deliverCompletion(kDoneMonitoringUnableToGatherSamples);
    return;
  }
  // The start and end counters can be compared only if they come from the same provider.
  if (endSnapshot->kestromProvider() != sampleProvider_) {
    HV_ASSERT_FAIL(pid, "%s: Mismatched sample providers", "endSnapshot.kestromProvider == _sampleProvider");
  }
  numSamplesAvoidedDueToAudioAtEnd_ = endSnapshot->numSamplesAvoidedDueToAudio();
  numSamplesAtEnd_ = endSnapshot->numSamples();

  // A range set earlier is left alone. Otherwise the range runs from the start of monitoring to
  // the end snapshot, reaching back when the target had already stopped responding: with
  // monitoring begun at wall time 1000 and a last response at 970, it starts at 970.
  if (!eventTimeRange()) {
    std::shared_ptr<KvTimestamp> start = startedMonitoringTimestamp();
    double lastResponse = targetProcessTimeOfLastResponse();
    const std::shared_ptr<KvTimestamp>& reference = start ? start : endSnapshot->timestamp();
    if (lastResponse > 0 && reference && lastResponse < reference->wallTime()) {
      start = KvTimestamp::timestampWithWallTime(lastResponse);
      start->guessMissingTimesBasedOnTimestamp(*reference);
    }
    if (start) {
      std::lock_guard guard(propertyLock_);
      eventTimeRange_ = KvTimeRange::timeRangeStart(start, endSnapshot->timestamp());
      reportTimeStart_ = start;
      reportTimeEnd_ = endSnapshot->timestamp();
    }
  }

  std::shared_ptr<KvTimeRange> range = eventTimeRange();
  // Pid 0 is the kernel and negative pids have no target, so neither is checked for suspension.
  // Explicit report times take precedence over the ends of the range.
  if (pid > 0 && range) {
    std::shared_ptr<KvTimestamp> s1 = reportTimeStart();
    if (!s1) s1 = range->startTime();
    std::shared_ptr<KvTimestamp> s2 = reportTimeEnd();
    if (!s2) s2 = range->endTime();
    std::uint64_t i = store->indexOfFirstSampleOnOrAfterTimestamp(s1);
    std::uint64_t j = store->indexOfLastSampleOnOrBeforeTimestamp(s2);
    std::uint64_t suspended = 0;
    if (i != kKvSampleIndexNotFound && j != kKvSampleIndexNotFound && target) {
      target->enumerateTaskStatesBetweenStartTime(s1, i, s2, j, [&](const KvTaskState& state) {
        if (state.suspendCount() != 0 || state.isPidSuspended()) {
          // Only the part of a state inside the range counts: a suspended state with 8 samples, 5
          // of them between i and j, adds 5.
          suspended += state.sampleCountInSampleIndexRangeStart(i, j);
        }
      });
    }
    numSamplesSuspended_ = static_cast<std::int32_t>(suspended);
  }
  // Queued last, because the callback may read the fields filled in above.
  deliverCompletion(reason);
}

// Takes the handler out of the object, so each registered handler is called at most once, and a
// run without one ends silently.
void HvSampledProcess::deliverCompletion(DoneMonitoringReason reason) {
  std::shared_ptr<dispatch::Queue> queue = std::move(completionCallbackQueue_);
  CompletionBlock block = std::move(completionCallbackBlock_);
  // A moved-from std::function has an unspecified value, so the block must be cleared explicitly.
  completionCallbackQueue_.reset();
  completionCallbackBlock_ = nullptr;
  if (!queue || !block) return;
  // The work item owns the callback, so the callback (and the process it may
  // hold) is let go once it has run.
  queue->async([block = std::move(block), reason]() mutable {
    block(reason);
    block = nullptr;
  });
}

// Asserts that a run took place and has stopped. Unless urgent, it first waits for the shared
// provider's sampling to end, which can mean waiting for other clients.
bool HvSampledProcess::_saveReportToStream(FILE* stream) {
  pid_t pid = targetProcessId();
  if (!(stream && !isSampling_ && hasSampled_)) {
    HV_ASSERT_FAIL(pid, "%s: save report fail %d %d %d", "stream && !_isSampling && _hasSampled",
                   stream ? 1 : 0, isSampling_ ? 1 : 0, hasSampled_ ? 1 : 0);
  }
  if (!isUrgent()) {
    LogPid(LogLevel::kInfo, pid, "Waiting for sampling to complete");
    sampleProvider_->waitForSamplingToComplete();
  }
  bool written = false;
  sampleProvider_->performSampleStoreWork([&](const std::shared_ptr<KvSampleStore>& store) {
    // The interval goes in as seconds, so 10000 us becomes 0.01. Both values are set again for
    // every report because the store is shared and another client may have left its own.
    store->setAttemptedSamplingInterval(static_cast<double>(samplingIntervalUs_.load()) / 1e6);
    store->setReportTimeThreshold(reportTimeThreshold());
    written = HvProcessEvent::_saveReportToStream(stream, store);
  });
  return written;
}

// Has the same preconditions and waiting as saving a report. The callback runs on the store queue
// and has finished when this returns.
void HvSampledProcess::_performSamplePrinterWork(const HvSamplePrinterWork& work) {
  pid_t pid = targetProcessId();
  if (!(work && !isSampling_ && hasSampled_)) {
    HV_ASSERT_FAIL(pid, "%s: save report fail %d %d %d", "callback && !_isSampling && _hasSampled",
                   work ? 1 : 0, isSampling_ ? 1 : 0, hasSampled_ ? 1 : 0);
  }
  if (!isUrgent()) {
    LogPid(LogLevel::kInfo, pid, "Waiting for sampling to complete");
    sampleProvider_->waitForSamplingToComplete();
  }
  sampleProvider_->performSampleStoreWork([&](const std::shared_ptr<KvSampleStore>& store) {
    store->setAttemptedSamplingInterval(static_cast<double>(samplingIntervalUs_.load()) / 1e6);
    store->setReportTimeThreshold(reportTimeThreshold());
    work(_samplePrinterForSampleStore(store));
  });
}
