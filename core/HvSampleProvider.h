// Live sampling for every client of the process: one shared provider per run
// of overlapping clients, with one sampling thread that captures a kestrom per
// interval and one live sample store into which every capture is parsed.
//
// Clients join through HvKestromProvider::snapshotWithSamplingIntervalUs (a
// start snapshot; the shared provider is created and started on first use)
// and leave through stopAndWaitForAllSamplingToComplete on the snapshot's
// provider (an end snapshot, delivered on the client's queue). A provider
// samples once: after its last client has left, the next client gets a new
// provider with a new store.
//
// Ownership: the shared-instance slot holds one reference while clients are
// registered; snapshots hold their provider (and so its store). The sampling
// thread and the blocks it queues refer to the provider without holding it:
// they are all finished before the thread is joined, and the thread is joined
// before the last client's stop returns.
//
// Lock order: the singleton queue, then the provider's lock, then pidsSem.
// The sampling thread only tries pidsSem and never takes the provider lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/HvSamplingSwitches.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/dispatch/Dispatch.h"

// The command line's SIGINFO gate ("-siginfo"): entered once, left when the
// signal arrives; none otherwise. Set by main before sampling starts.
extern std::shared_ptr<dispatch::Group> reportWaitGroup;

// Outstanding unparsed bytes: throttled above the first, released below the second.
inline constexpr std::int64_t kHvThrottleLimit = 0x13FFFFF;
inline constexpr std::int64_t kHvThrottleRelease = 0x1400000;
// The first capture's size basis.
inline constexpr std::uint32_t kHvInitialCaptureSize = 0x200000;

// The size hint of the next capture: 1.2 times the previous capture, rounded
// up to 256 KiB, and never reaching 2^32 (the largest hint is 0xFFFC0000).
std::uint32_t HvNextCaptureSizeHint(std::uint32_t previousSize);

// The time source and waits of a sampling thread. The live clock is the
// mach-absolute clock (CLOCK_MONOTONIC nanoseconds, the dispatch clock);
// tests install their own clock so that schedules can be checked without
// wall time.
class HvSamplingClock {
 public:
  virtual ~HvSamplingClock() = default;
  // Mach-absolute time now, in ticks (nanoseconds).
  virtual std::uint64_t machAbsTime() = 0;
  // Waits for stop until the mach-absolute deadline; true when stop was
  // signalled (and taken), false when the deadline came first.
  virtual bool waitForStop(dispatch::Semaphore& stop, std::uint64_t deadline) = 0;

  double machAbsTimeSeconds() { return static_cast<double>(machAbsTime()) / 1e9; }
  static std::shared_ptr<HvSamplingClock> Live();
};

class HvKestromProvider;

// The provider's counters and the time at one moment. Immutable; holds its
// provider (and with it the provider's store).
class HvKestromProviderSnapshot {
 public:
  static std::shared_ptr<HvKestromProviderSnapshot> create(std::shared_ptr<HvKestromProvider> provider,
                                                           std::shared_ptr<KvTimestamp> timestamp,
                                                           std::int32_t numSamples,
                                                           std::int32_t numSamplesAvoidedDueToAudio);
  const std::shared_ptr<HvKestromProvider>& kestromProvider() const { return kestromProvider_; }
  const std::shared_ptr<KvTimestamp>& timestamp() const { return timestamp_; }
  std::int32_t numSamples() const { return numSamples_; }
  std::int32_t numSamplesAvoidedDueToAudio() const { return numSamplesAvoidedDueToAudio_; }

 private:
  HvKestromProviderSnapshot() = default;
  std::int32_t numSamples_ = 0;
  std::int32_t numSamplesAvoidedDueToAudio_ = 0;
  std::shared_ptr<HvKestromProvider> kestromProvider_;
  std::shared_ptr<KvTimestamp> timestamp_;
};

using HvPidSet = std::set<pid_t>;
using HvSnapshotBlock = std::function<void(std::shared_ptr<HvKestromProviderSnapshot>)>;

class HvKestromProvider : public std::enable_shared_from_this<HvKestromProvider> {
 public:
  ~HvKestromProvider();
  HvKestromProvider(const HvKestromProvider&) = delete;
  HvKestromProvider& operator=(const HvKestromProvider&) = delete;

  // Starts or joins sampling: a new start snapshot, or none when the interval
  // is 0 or the running provider refuses the client (another interval, another
  // occasional interval, or a wish to omit sensitive strings that the run does
  // not honour). Each snapshot must be matched by one stop on its provider.
  // pids: none samples every process.
  static std::shared_ptr<HvKestromProviderSnapshot> snapshotWithSamplingIntervalUs(
      std::uint32_t samplingIntervalUs, std::uint32_t occasionalDataIntervalSec,
      const std::optional<HvPidSet>& pids, bool onlySampleMainThreads, bool omitSensitiveStrings);
  // The queue that guards the shared instance and its reference count.
  static const std::shared_ptr<dispatch::Queue>& sharedInstanceLock();
  // The number of clients holding the shared instance (read on its queue).
  static std::int32_t sharedInstanceReferenceCount();

  // Drops one client. For the last client it returns once the sampling thread
  // has ended and every capture is in the store. The end snapshot (none for a
  // client that was not registered) goes to block on queue: once every client
  // has stopped when waitForAll is set, else as soon as it is ready.
  void stopAndWaitForAllSamplingToComplete(bool waitForAll, std::shared_ptr<dispatch::Queue> queue,
                                           HvSnapshotBlock block);
  // Widens what a running provider captures; never narrows.
  void sampleProcesses(const std::optional<HvPidSet>& pids, bool onlyMainThreads);
  // Registers one client; used by snapshotWithSamplingIntervalUs.
  bool startWithSamplingIntervalUs(std::uint32_t samplingIntervalUs, std::uint32_t occasionalDataIntervalSec,
                                   const std::optional<HvPidSet>& pids, bool onlySampleMainThreads,
                                   bool omitSensitiveStrings);
  // Blocks until this provider's sampling is over (at once when it never began).
  void waitForSamplingToComplete();
  // Runs work synchronously on the store queue; all report work on the
  // shared store goes through here.
  void performSampleStoreWork(const std::function<void(const std::shared_ptr<KvSampleStore>&)>& work);
  // The pid's load information is cached right after the next parsed capture.
  void gatherLoadInfoForPid(pid_t pid);

  std::int32_t numSamples() const { return numSamples_.load(); }
  std::int32_t numSamplesAvoidedDueToAudio() const { return numSamplesAvoidedDueToAudio_.load(); }

  void startSamplingThread();
  void stopSamplingThread();

  // For tests and diagnostics.
  std::uint32_t samplingIntervalUs() const;
  std::uint32_t occasionalDataIntervalSec() const;
  std::optional<HvPidSet> sampleOnlyPids();
  const std::shared_ptr<KvSampleStore>& sampleStore() const { return sampleStore_; }
  const std::shared_ptr<dispatch::Queue>& kestromParsingQueue() const { return kestromParsingQueue_; }

  // The clock of providers created from now on (the live clock by default).
  static void setSamplingClock(std::shared_ptr<HvSamplingClock> clock);

 private:
  HvKestromProvider();
  static std::shared_ptr<HvKestromProvider> create();
  // The body of the sampling thread (HvSamplingThread.cpp).
  void runSamplingThread();

  // Sets the last gathering time to now when the interval test passes; true
  // when the caller should gather. One atomic step, so two blocks never
  // gather for the same moment.
  bool claimOccasionalGathering(double now, double minimumGap, bool useInterval);
  void addAuxiliaryDataNow(const std::shared_ptr<dispatch::Group>& group);

  std::shared_ptr<KvSampleStore> sampleStore_;
  std::shared_ptr<dispatch::Queue> storeReportingQueue_;
  std::shared_ptr<dispatch::Queue> kestromParsingQueue_;
  std::shared_ptr<dispatch::Group> samplingGroup_;
  std::shared_ptr<HvSamplingClock> clock_;

  mutable std::recursive_mutex lock_;  // the provider lock
  std::thread samplingThread_;
  std::shared_ptr<dispatch::Semaphore> samplingStoppedSem_;

  std::mutex occasionalLock_;
  double previousTimeOccasionalDataWasGathered_ = 0;
  std::atomic<std::uint32_t> samplingIntervalUs_{0};
  std::atomic<std::uint32_t> occasionalDataIntervalSec_{0};
  bool omitSensitiveStrings_ = false;
  std::int32_t numClientsSampling_ = 0;
  std::atomic<std::int32_t> numSamples_{0};
  std::atomic<std::int32_t> numSamplesAvoidedDueToAudio_{0};
  bool hasSampled_ = false;

  dispatch::Semaphore pidsSem_{1};
  std::optional<HvPidSet> sampleOnlyPids_;  // none: every process
  bool sampleOnlyPidsHasUpdate_ = false;

  std::vector<pid_t> pidsToGatherLoadInfo_;  // only on kestromParsingQueue_
};

// Describes a pid set as "{1, 2, 3}" for messages.
std::string HvDescribePidSet(const HvPidSet& pids);
