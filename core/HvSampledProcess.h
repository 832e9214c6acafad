// The process event of one live event about one target: it samples through
// the shared kestrom provider while the event lasts, then finalises the event
// in the provider's shared store so its report can be printed.
//
// Nobody creates one directly: StartSamplingProcess finds or creates it in
// the pid cache (one run per pid and kind), configures and starts it.
//
// Ownership: the pid cache holds one reference while the run lasts; every
// queued work item, source handler and completion wrapper that refers to the
// process holds one. The completion pair and the timeout and exit sources
// refer back to the process; those cycles are broken when the run stops (the
// sources are cancelled), when the completion is delivered or replaced, and
// when the process leaves the cache.
//
// Queues: its own serial processing queue runs the timeout set-up, the exit
// watch, the completion pair, the stop and the whole completion path (which
// may wait for the provider and for a HID event); finalisation and report
// work run synchronously on the provider's store queue.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/DoneMonitoringReason.h"
#include "core/HvMonitoredProcess.h"
#include "core/HvProcessWatch.h"
#include "core/HvSampleProvider.h"

class HvSampledProcess : public HvMonitoredProcess {
 public:
  using CompletionBlock = std::function<void(DoneMonitoringReason)>;

  ~HvSampledProcess() override;

  // The cached process of pid of this kind, or (with createIfUnsampled) a new
  // one put into the cache; none when the cache holds the other kind.
  // wasSampled tells whether an entry existed.
  static std::shared_ptr<HvSampledProcess> copySampledProcessForPid(pid_t pid, bool isPVBased,
                                                                    bool createIfUnsampled, bool* wasSampled);
  static std::vector<std::shared_ptr<HvSampledProcess>> allSampledProcesses();
  // Memory pressure is not watched for sampled processes: both do nothing.
  static void startMemoryPressureTimer() {}
  static void stopMemoryPressureTimer() {}

  // A HID event for pid's waiting run (whatever observes input events calls
  // this): true when it was accepted.
  static bool receivedHidEventForPid(pid_t pid, std::uint64_t eventTimeMachAbs,
                                     std::shared_ptr<KvTimestamp> startTime,
                                     std::shared_ptr<KvTimestamp> endTime);

  bool cancelOnMemoryPressure() const { return cancelOnMemoryPressure_.load(); }
  void setCancelOnMemoryPressure(bool cancel);
  void removeSelfFromPidCache();
  void gatherLoadInfoForPid(pid_t pid);

  void createHIDExitSource();
  void deleteHIDExitSource();
  // Registers (true) or unregisters the run as waiting for a HID event;
  // returns at once.
  void requireHIDEvent(bool require);

  void setSamplingMode(HvSamplingMode mode, const std::optional<HvPidSet>& pids);
  HvSamplingMode samplingMode() const { return samplingMode_.load(); }
  std::optional<HvPidSet> sampledProcesses() const;
  std::uint32_t samplingIntervalUs() const { return samplingIntervalUs_.load(); }
  void setSamplingIntervalUs(std::uint32_t interval);
  std::uint32_t occasionalDataIntervalSec() const { return occasionalDataIntervalSec_.load(); }
  void setOccasionalDataIntervalSec(std::uint32_t interval);
  // Mach-absolute seconds; a timeout can only be set or extended.
  void setSamplingTimeoutAtTime(double time);
  // Both required (an assertion otherwise); replaces an earlier pair
  // without calling it.
  void setSamplingCompletionHandlerQueue(std::shared_ptr<dispatch::Queue> queue, CompletionBlock block);
  // Releases the stored pair without calling it (a run that failed to start).
  void dropSamplingCompletionHandler();
  void setStopWhenProcessExits(bool stop);

  // False when the run has already sampled, the interval is 0 or the
  // provider refused the run.
  bool startSampling();
  void stopSamplingWithReason(DoneMonitoringReason reason);
  // The provider's stop callback.
  void _samplingHasCompletedWithEndSnapshot(std::shared_ptr<HvKestromProviderSnapshot> endSnapshot,
                                            DoneMonitoringReason reason);

  bool isSampling() const { return isSampling_.load(); }
  bool hasSampled() const { return hasSampled_.load(); }
  bool isSelfInPidCache() const { return isSelfInPidCache_.load(); }
  double timeoutTime() const { return timeoutTime_.load(); }
  const std::shared_ptr<HvKestromProvider>& sampleProvider() const { return sampleProvider_; }
  const std::shared_ptr<dispatch::Queue>& processingQueue() const { return processingQueue_; }
  std::shared_ptr<KvTimestamp> startedMonitoringTimestamp() const;

 protected:
  bool _saveReportToStream(FILE* stream) override;
  void _performSamplePrinterWork(const HvSamplePrinterWork& work) override;

 private:
  HvSampledProcess(pid_t pid, bool isPVBased);
  std::shared_ptr<HvSampledProcess> self() {
    return std::static_pointer_cast<HvSampledProcess>(shared_from_this());
  }
  void finalizeInSampleStore(const std::shared_ptr<KvSampleStore>& store,
                             const std::shared_ptr<HvKestromProviderSnapshot>& endSnapshot,
                             DoneMonitoringReason reason);
  void deliverCompletion(DoneMonitoringReason reason);
  // The HID-event wait of the completion path: the reason to finalise with,
  // or kDoneMonitoringNoHIDEvent.
  DoneMonitoringReason waitForHIDEvent(const std::shared_ptr<HvKestromProviderSnapshot>& endSnapshot,
                                       DoneMonitoringReason reason);
  bool runIsOver() const { return hasSampled_.load() && !isSampling_.load(); }

  std::atomic<HvSamplingMode> samplingMode_{kHvSamplingModeAllProcesses};
  std::optional<HvPidSet> sampledProcesses_;  // under propertyLock_
  std::atomic<std::uint32_t> samplingIntervalUs_{0};
  std::atomic<std::uint32_t> occasionalDataIntervalSec_{0};
  std::atomic<bool> cancelOnMemoryPressure_{false};
  std::shared_ptr<KvTimestamp> startedMonitoringTimestamp_;  // under propertyLock_
  std::shared_ptr<dispatch::Semaphore> hidEventSem_;         // under propertyLock_
  std::shared_ptr<HvProcessWatch> exitHIDSource_;            // under propertyLock_
  std::shared_ptr<HvProcessWatch> exitSource_;               // on the processing queue
};
