/*
 * Runs kestrom sampling through one shared provider that several clients can use at a time. A
 * client enters by snapshotWithSamplingIntervalUs(), which creates the shared instance if needed
 * and starts or joins sampling, and leaves by stopAndWaitForAllSamplingToComplete(), which can
 * deliver an end snapshot; the last one out stops the thread. A provider samples for one run and
 * is then replaced. The singleton queue guards the shared instance and its count, lock_ the client
 * state, pidsSem_ the pid filter and occasionalLock_ the time of the last auxiliary gathering.
 * Auxiliary data enters the store on the parsing queue.
 */
#include "core/HvSampleProvider.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <pthread.h>

#include "core/Assert.h"
#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/calyxon/KvAuxiliaryData.h"

// May be null, which stopSamplingThread() treats like a group whose work is done.
std::shared_ptr<dispatch::Group> reportWaitGroup;

namespace {

class LiveSamplingClock final : public HvSamplingClock {
 public:
  std::uint64_t machAbsTime() override { return static_cast<std::uint64_t>(dispatch::Now()); }
  bool waitForStop(dispatch::Semaphore& stop, std::uint64_t deadline) override {
    // Both clocks are CLOCK_MONOTONIC nanoseconds.
    dispatch::Time when = deadline > static_cast<std::uint64_t>(dispatch::kForever)
                              ? dispatch::kForever
                              : static_cast<dispatch::Time>(deadline);
    return stop.wait(when);
  }
};

// Guards gSamplingClock, which is filled with the live clock on first use unless
// setSamplingClock() has put another there.
std::mutex gClockMutex;
std::shared_ptr<HvSamplingClock> gSamplingClock;

std::shared_ptr<HvSamplingClock> CurrentSamplingClock() {
  std::lock_guard guard(gClockMutex);
  if (!gSamplingClock) gSamplingClock = HvSamplingClock::Live();
  return gSamplingClock;
}

// The shared instance and its reference count; only touched on the
// singleton queue.
std::shared_ptr<HvKestromProvider> gSharedInstance;
// Counts the clients of gSharedInstance: the instance is created when a client arrives at 0 and
// let go when the count returns to 0.
std::int32_t gSharedInstanceReferences = 0;

}  // namespace

std::shared_ptr<HvSamplingClock> HvSamplingClock::Live() {
  static const std::shared_ptr<HvSamplingClock> live = std::make_shared<LiveSamplingClock>();
  return live;
}

// Grows the previous size by a fifth and rounds up to a multiple of 256 KiB. For 1048576 the
// growth gives 1258291, which rounds up to 5 * 262144 = 1310720. A previous size of 0 stays 0.
std::uint32_t HvNextCaptureSizeHint(std::uint32_t previousSize) {
  constexpr std::uint64_t kGranularity = 0x40000;
  // The largest multiple of the granularity that still fits 32 bits, 0xFFFC0000, so the final cast
  // loses nothing.
  constexpr std::uint64_t kLargest = 0x100000000ull - kGranularity;
  // Computed in 64 bits: near 4 GiB the growth no longer fits 32 bits.
  std::uint64_t hint = static_cast<std::uint64_t>(static_cast<double>(previousSize) * 1.2);
  hint = (hint + kGranularity - 1) / kGranularity * kGranularity;
  if (hint > kLargest) hint = kLargest;
  return static_cast<std::uint32_t>(hint);
}

// Gives text such as "{12, 34}", and "{}" for an empty set.
std::string HvDescribePidSet(const HvPidSet& pids) {
  std::string text = "{";
  bool first = true;
  for (pid_t pid : pids) {
    if (!first) text += ", ";
    text += std::to_string(pid);
    first = false;
  }
  return text + "}";
}

// ---- snapshot ----

std::shared_ptr<HvKestromProviderSnapshot> HvKestromProviderSnapshot::create(
    std::shared_ptr<HvKestromProvider> provider, std::shared_ptr<KvTimestamp> timestamp,
    std::int32_t numSamples, std::int32_t numSamplesAvoidedDueToAudio) {
  std::shared_ptr<HvKestromProviderSnapshot> snapshot(new HvKestromProviderSnapshot());
  snapshot->kestromProvider_ = std::move(provider);
  snapshot->timestamp_ = std::move(timestamp);
  snapshot->numSamples_ = numSamples;
  snapshot->numSamplesAvoidedDueToAudio_ = numSamplesAvoidedDueToAudio;
  return snapshot;
}

// ---- provider ----

HvKestromProvider::HvKestromProvider() {
  storeReportingQueue_ =
      dispatch::Queue::createSerial("com.quennet.halvork.sample_store", dispatch::Qos::kBackground);
  kestromParsingQueue_ =
      dispatch::Queue::createSerial("com.quennet.halvork.kestrom_parsing", dispatch::Qos::kUserInitiated);
  samplingGroup_ = dispatch::Group::create();
  // The clock is taken once, at construction, so a later setSamplingClock() affects only providers
  // created after it.
  clock_ = CurrentSamplingClock();

  sampleStore_ = KvSampleStore::createForLiveSampling();
  std::uint64_t options = sampleStore_->dataGatheringOptions();
  // With symbolication off, all its options go; no_tessium removes just the bulk option and
  // matters only while symbolication is on.
  if (!global_preferences.symbolicate()) {
    options &= ~kKvSymbolicationOptions;
  } else if (global_preferences.no_tessium()) {
    options &= ~kKvBulkSymbolication;
  }
  if (global_preferences.avoid_affecting_audio() && AudioIsActive()) {
    Log(LogLevel::kDefault, "Avoiding inspecting live processes for kestrom report due to audio running");
    options &= ~kKvInspectLiveProcesses;
  }
  sampleStore_->setDataGatheringOptions(options);
  sampleStore_->gatherMachineArchitecture();
  Log(LogLevel::kDebug, "Created shared HvKestromProvider");
}

std::shared_ptr<HvKestromProvider> HvKestromProvider::create() {
  return std::shared_ptr<HvKestromProvider>(new HvKestromProvider());
}

// Clients are expected to have left by now. The thread must be joined before the members go,
// because it runs on a plain this pointer that does not keep the provider alive.
HvKestromProvider::~HvKestromProvider() {
  {
    std::lock_guard guard(lock_);
    if (numClientsSampling_ != 0) {
      HV_ASSERT_FAIL(-1, "%s: Still have %d clients sampling when dealloc'ed", "_numClientsSampling == 0",
                     numClientsSampling_);
    }
  }
  stopSamplingThread();
}

void HvKestromProvider::setSamplingClock(std::shared_ptr<HvSamplingClock> clock) {
  std::lock_guard guard(gClockMutex);
  // A null clock restores the live one.
  gSamplingClock = clock ? std::move(clock) : HvSamplingClock::Live();
}

const std::shared_ptr<dispatch::Queue>& HvKestromProvider::sharedInstanceLock() {
  // A function-local static is built on first use, and its initialisation is thread-safe.
  static const std::shared_ptr<dispatch::Queue> queue =
      dispatch::Queue::createSerial("com.quennet.halvork.sample_provider_singleton", dispatch::Qos::kDefault);
  return queue;
}

std::int32_t HvKestromProvider::sharedInstanceReferenceCount() {
  std::int32_t count = 0;
  sharedInstanceLock()->sync([&] { count = gSharedInstanceReferences; });
  return count;
}

// Registers a client and answers its start snapshot, or null when the interval is 0 or the running
// session does not suit the request. The whole step runs on the singleton queue, so two first
// clients cannot each create a provider.
std::shared_ptr<HvKestromProviderSnapshot> HvKestromProvider::snapshotWithSamplingIntervalUs(
    std::uint32_t samplingIntervalUs, std::uint32_t occasionalDataIntervalSec,
    const std::optional<HvPidSet>& pids, bool onlySampleMainThreads, bool omitSensitiveStrings) {
  if (samplingIntervalUs == 0) return nullptr;
  std::shared_ptr<HvKestromProviderSnapshot> result;
  std::shared_ptr<HvKestromProvider> released;  // freed outside the singleton queue's work
  sharedInstanceLock()->sync([&] {
    if (gSharedInstanceReferences == 0) gSharedInstance = create();
    ++gSharedInstanceReferences;
    std::shared_ptr<HvKestromProvider> provider = gSharedInstance;
    // Time and counters are read before sampling starts or is joined. A client that joins at 500
    // samples and leaves at 800 can thus tell that 300 fell in its own span.
    std::shared_ptr<KvTimestamp> now = KvTimestamp::timestamp();
    std::int32_t samples = provider->numSamples();
    std::int32_t avoided = provider->numSamplesAvoidedDueToAudio();
    if (provider->startWithSamplingIntervalUs(samplingIntervalUs, occasionalDataIntervalSec, pids,
                                              onlySampleMainThreads, omitSensitiveStrings)) {
      result = HvKestromProviderSnapshot::create(provider, std::move(now), samples, avoided);
    } else {
      // The reference was counted before the start attempt, so a refusal has to give it back.
      --gSharedInstanceReferences;
      if (gSharedInstanceReferences == 0) {
        Log(LogLevel::kFault, "shared instance has 0 references");
        released = std::move(gSharedInstance);
        gSharedInstance.reset();
      }
    }
  });
  return result;
}

// Starts the thread for the first client, or checks that a further client fits the running session
// and widens it. lock_ is held throughout and taken again by startSamplingThread() and
// sampleProcesses(), which relies on it being re-entrant.
bool HvKestromProvider::startWithSamplingIntervalUs(std::uint32_t samplingIntervalUs,
                                                    std::uint32_t occasionalDataIntervalSec,
                                                    const std::optional<HvPidSet>& pids,
                                                    bool onlySampleMainThreads, bool omitSensitiveStrings) {
  if (samplingIntervalUs == 0) return false;
  std::lock_guard guard(lock_);
  if (numClientsSampling_ == 0) {
    // A provider is good for one run: after its last client has left it refuses to start again,
    // and the next client gets a new instance.
    if (hasSampled_) {
      Log(LogLevel::kError, "Caught a sampling provider that isn't sampling, but has already sampled");
      return false;
    }
    // Entered once per run, not per client; the matching leave() comes when the last client stops.
    samplingGroup_->enter();
    hasSampled_ = true;
    numClientsSampling_ += 1;
    samplingIntervalUs_ = samplingIntervalUs;
    occasionalDataIntervalSec_ = occasionalDataIntervalSec;
    {
      std::lock_guard occasional(occasionalLock_);
      // With 0 as the last time, the interval test in claimOccasionalGathering() passes as soon as
      // the clock reads more than the interval.
      previousTimeOccasionalDataWasGathered_ = 0;
    }
    omitSensitiveStrings_ = omitSensitiveStrings;
    sampleStore_->setOmitSensitiveStrings(omitSensitiveStrings);

    // The semaphore serves as a lock around sampleOnlyPids_ and its update flag, so a wait must be
    // followed by a signal on every path.
    pidsSem_.wait(dispatch::kForever);
    sampleOnlyPidsHasUpdate_ = true;
    if (!pids) {
      sampleOnlyPids_.reset();
      // The main-thread limit applies only together with a pid set; sampling everything takes all
      // threads.
      onlySampleMainThreads = false;
      Log(LogLevel::kDebug, "Sampling everything");
    } else {
      sampleOnlyPids_ = *pids;
      Log(LogLevel::kInfo, "Sampling only %s", HvDescribePidSet(*pids).c_str());
    }
    sampleStore_->setSampleOnlyMainThreads(onlySampleMainThreads);
    pidsSem_.signal();

    startSamplingThread();
    Log(LogLevel::kDebug, "Started sampling with %uus-interval kestroms and %us-interval occasional data%s",
        samplingIntervalUs, occasionalDataIntervalSec,
        sampleStore_->sampleOnlyMainThreads() ? ", sampling only main threads" : "");
    return true;
  }

  std::uint32_t ownInterval = samplingIntervalUs_;
  std::uint32_t ownOccasional = occasionalDataIntervalSec_;
  // The sampling interval must match exactly. The occasional intervals clash only if both are
  // non-zero: a session at 60 s refuses a client asking for 30 s but accepts one asking for 0, and
  // a session at 0 takes over the newcomer's value below.
  if (samplingIntervalUs != ownInterval ||
      (occasionalDataIntervalSec != 0 && ownOccasional != 0 && occasionalDataIntervalSec != ownOccasional)) {
    Log(LogLevel::kError,
        "Already sampling with %uus-interval kestroms and %uus-interval occasional data, so can't start "
        "sampling "
        "with %uus-interval kestroms and %us-interval occasional data",
        ownInterval, ownOccasional, samplingIntervalUs, occasionalDataIntervalSec);
    return false;
  }
  // Refused in this direction only: a client that accepts sensitive strings may join a session
  // that omits them, and then gets data without them.
  if (omitSensitiveStrings && !omitSensitiveStrings_) {
    Log(LogLevel::kError,
        "Already sampling with sensitive strings, so can't start monitoring since we don't want sensitive "
        "strings");
    return false;
  }

  numClientsSampling_ += 1;
  Log(LogLevel::kDebug, "Already sampling with %uus-interval kestroms and %us-interval occasional data",
      ownInterval, ownOccasional);
  // Widens the pid and thread selection where needed; it never narrows what earlier clients asked
  // for.
  sampleProcesses(pids, onlySampleMainThreads);
  if (ownOccasional == 0 && occasionalDataIntervalSec != 0) {
    occasionalDataIntervalSec_ = occasionalDataIntervalSec;
    Log(LogLevel::kInfo, "Turned on occasional data gathering at %us-intervals for additional client",
        occasionalDataIntervalSec);
  }
  if (occasionalDataIntervalSec != 0) {
    double now = clock_->machAbsTimeSeconds();
    std::shared_ptr<HvKestromProvider> self = shared_from_this();
    // Gathering runs on a global queue, away from the caller and lock_; the captured self keeps
    // the provider alive until it is done.
    dispatch::Queue::Global(dispatch::Qos::kUserInitiated)->async([self, now] {
      // Occasional data for the newcomer, unless a gathering is near anyway.
      bool gather = false;
      {
        std::lock_guard occasional(self->occasionalLock_);
        double last = self->previousTimeOccasionalDataWasGathered_;
        double next = last + self->occasionalDataIntervalSec_.load();
        // With a 60 s interval and a last gathering at 100, a newcomer at 130 triggers one. At
        // 100.5 the last is too recent, and at 159.5 the regular one, due at 160, is too close.
        if (last < now - 1.0 && next > now + 1.0) {
          self->previousTimeOccasionalDataWasGathered_ = now;
          gather = true;
        }
      }
      if (gather) self->addAuxiliaryDataNow(nullptr);
    });
  }
  return true;
}

// The data is collected on the calling thread; only adding it to the store goes to the parsing
// queue. Passing a group lets the caller wait for that addition. The block holds the store, not
// the provider.
void HvKestromProvider::addAuxiliaryDataNow(const std::shared_ptr<dispatch::Group>& group) {
  std::shared_ptr<KvAuxiliaryData> data = KvAuxiliaryData::auxiliaryDataForTimestamp(nullptr);
  std::shared_ptr<KvSampleStore> store = sampleStore_;
  auto add = [store, data] { store->addAuxiliaryData(data); };
  if (group) {
    group->async(kestromParsingQueue_, add);
  } else {
    kestromParsingQueue_->async(add);
  }
}

bool HvKestromProvider::claimOccasionalGathering(double now, double minimumGap, bool useInterval) {
  std::lock_guard occasional(occasionalLock_);
  double last = previousTimeOccasionalDataWasGathered_;
  if (useInterval) {
    std::uint32_t interval = occasionalDataIntervalSec_;
    if (interval == 0 || !(last + interval < now)) return false;
  } else if (!(last < now - minimumGap)) {
    return false;
  }
  previousTimeOccasionalDataWasGathered_ = now;
  return true;
}

// Changes the selection of a running session, in the widening direction only. A missing set means
// every process.
void HvKestromProvider::sampleProcesses(const std::optional<HvPidSet>& pids, bool onlyMainThreads) {
  std::lock_guard guard(lock_);
  if (numClientsSampling_ == 0) {
    if (pids) sampleStore_->setKestromsOnlyIncludeSpecificProcesses(true);
    Log(LogLevel::kError, "No one's sampling when requested to adjust sampling target to %s %d",
        pids ? HvDescribePidSet(*pids).c_str() : "(null)", onlyMainThreads ? 1 : 0);
    return;
  }
  if (pids) {
    pidsSem_.wait(dispatch::kForever);
    // Without a set everything is sampled already, so there is nothing to add. With {1, 2} in
    // force, a request for {2, 3} adds just 3, and a request that adds nothing leaves the update
    // flag alone.
    if (sampleOnlyPids_) {
      HvPidSet added;
      for (pid_t pid : *pids) {
        if (!sampleOnlyPids_->contains(pid)) added.insert(pid);
      }
      if (!added.empty()) {
        sampleOnlyPidsHasUpdate_ = true;
        sampleOnlyPids_->insert(added.begin(), added.end());
        Log(LogLevel::kInfo, "Changing to sampling %s also", HvDescribePidSet(added).c_str());
      }
    }
    pidsSem_.signal();
    // One client that needs all threads lifts the limit for everyone; a client content with main
    // threads does not bring it back.
    if (!onlyMainThreads && sampleStore_->sampleOnlyMainThreads()) {
      Log(LogLevel::kInfo, "Upping sampling to include non-main threads");
      sampleStore_->setSampleOnlyMainThreads(false);
    }
    return;
  }
  pidsSem_.wait(dispatch::kForever);
  bool changed = sampleOnlyPids_.has_value();
  if (changed) {
    sampleOnlyPidsHasUpdate_ = true;
    sampleOnlyPids_.reset();
  }
  pidsSem_.signal();
  if (changed) {
    sampleStore_->setKestromsOnlyIncludeSpecificProcesses(false);
    if (sampleStore_->sampleOnlyMainThreads()) sampleStore_->setSampleOnlyMainThreads(false);
    Log(LogLevel::kInfo, "Changing to sampling everything");
  }
}

// Takes one client out. The block, if given along with a queue, later receives the end snapshot,
// or null when nobody was sampling. Without them the client still leaves and the final data is
// still gathered.
void HvKestromProvider::stopAndWaitForAllSamplingToComplete(bool waitForAll,
                                                            std::shared_ptr<dispatch::Queue> queue,
                                                            HvSnapshotBlock block) {
  std::shared_ptr<HvKestromProvider> released;
  // This must finish before lock_ is taken: snapshotWithSamplingIntervalUs() holds the singleton
  // queue while it waits for lock_, so the opposite order here could deadlock.
  sharedInstanceLock()->sync([&] {
    if (gSharedInstance.get() == this) {
      --gSharedInstanceReferences;
      if (gSharedInstanceReferences == 0) {
        released = std::move(gSharedInstance);
        gSharedInstance.reset();
        Log(LogLevel::kDebug, "Kestrom provider shared instance done");
      } else {
        Log(LogLevel::kDebug, "Kestrom provider shared instance not yet done");
      }
    } else {
      Log(LogLevel::kFault, "shared instance isn't self");
    }
  });
  // This object stays alive for the rest of the call through the caller's reference.
  released.reset();

  std::lock_guard guard(lock_);
  bool deliver = queue && block;
  if (numClientsSampling_ == 0) {
    if (deliver) queue->async([block] { block(nullptr); });
    return;
  }

  // The end time and counters are fixed before the thread is stopped, so they mark the moment of
  // the request.
  std::shared_ptr<KvTimestamp> end = KvTimestamp::timestamp();
  std::int32_t samples = numSamples();
  std::int32_t avoided = numSamplesAvoidedDueToAudio();
  numClientsSampling_ -= 1;
  if (numClientsSampling_ == 0) {
    // The thread is joined before the group is left, so whoever waits on the group wakes after
    // sampling has really ended.
    stopSamplingThread();
    samplingGroup_->leave();
    pidsSem_.wait(dispatch::kForever);
    sampleOnlyPidsHasUpdate_ = true;
    sampleOnlyPids_.reset();
    pidsSem_.signal();
  }

  std::shared_ptr<HvKestromProvider> self = shared_from_this();
  dispatch::Queue::Global(dispatch::Qos::kUserInitiated)
      ->async([self, end, samples, avoided, waitForAll, queue, block, deliver] {
        auto handOver = [self, end, samples, avoided, waitForAll, queue, block, deliver] {
          if (!deliver) return;
          std::shared_ptr<HvKestromProviderSnapshot> snapshot =
              HvKestromProviderSnapshot::create(self, end, samples, avoided);
          if (waitForAll) {
            // The group empties when the last client leaves, so with waitForAll the snapshot may
            // wait for other clients; otherwise it goes out at once.
            self->samplingGroup_->notify(queue, [block, snapshot] { block(snapshot); });
          } else {
            queue->async([block, snapshot] { block(snapshot); });
          }
        };
        // The end snapshot goes out only once the final occasional data is in
        // the store, so whoever drains the provider before reporting sees it.
        if (self->claimOccasionalGathering(end->machAbsTimeSeconds(), 1.0, false)) {
          std::shared_ptr<KvAuxiliaryData> data = KvAuxiliaryData::auxiliaryDataForTimestamp(nullptr);
          std::shared_ptr<KvSampleStore> store = self->sampleStore_;
          self->kestromParsingQueue_->async([store, data, handOver] {
            store->addAuxiliaryData(data);
            handOver();
          });
        } else {
          handOver();
        }
      });
}

void HvKestromProvider::waitForSamplingToComplete() {
  // Returns once the last client has stopped, and at once if sampling was never started.
  samplingGroup_->wait(dispatch::kForever);
}

void HvKestromProvider::performSampleStoreWork(
    const std::function<void(const std::shared_ptr<KvSampleStore>&)>& work) {
  std::shared_ptr<KvSampleStore> store = sampleStore_;
  // sync() returns after the work has run, which keeps the captured reference to work valid. The
  // work must not call this method again, since the queue is serial.
  storeReportingQueue_->sync([&] { work(store); });
}

void HvKestromProvider::gatherLoadInfoForPid(pid_t pid) {
  std::shared_ptr<HvKestromProvider> self = shared_from_this();
  // The list is changed on the parsing queue, whose serial order stands in for a lock. Duplicates
  // are not filtered here.
  kestromParsingQueue_->async([self, pid] { self->pidsToGatherLoadInfo_.push_back(pid); });
}

std::uint32_t HvKestromProvider::samplingIntervalUs() const {
  return samplingIntervalUs_;
}
std::uint32_t HvKestromProvider::occasionalDataIntervalSec() const {
  return occasionalDataIntervalSec_;
}

// Answers a copy made under the semaphore, so the caller can read it while the filter changes; no
// value means everything is sampled.
std::optional<HvPidSet> HvKestromProvider::sampleOnlyPids() {
  pidsSem_.wait(dispatch::kForever);
  std::optional<HvPidSet> copy = sampleOnlyPids_;
  pidsSem_.signal();
  return copy;
}

void HvKestromProvider::startSamplingThread() {
  std::lock_guard guard(lock_);
  if (samplingThread_.joinable()) {
    Log(LogLevel::kDebug, "Already have a sampling thread");
    return;
  }
  // A new semaphore at 0 for the new thread, so no earlier stop signal can end it.
  samplingStoppedSem_ = dispatch::Semaphore::create(0);
  Log(LogLevel::kInfo, "Starting sampling thread");
  // The thread starts with every signal blocked, like every other thread of
  // the process, so signals keep going to the signal sources.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so signals are blocked before the creation and
  // the caller's mask is put back after it.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = 0;
  try {
    samplingThread_ = std::thread([this] { runSamplingThread(); });
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    HV_ASSERT_FAIL(-1, "%s: Unable to create sampling thread: %d (%s)", "ret == 0", error, strerror(error));
  }
}

void HvKestromProvider::stopSamplingThread() {
  std::lock_guard guard(lock_);
  if (!samplingThread_.joinable()) {
    Log(LogLevel::kDebug, "No sampling thread to stop");
    return;
  }
  // Signalled before the join, as the thread has to learn of the stop to end. The join runs with
  // lock_ held, so code on the sampling thread must not block on lock_.
  samplingStoppedSem_->signal();
  if (gLogToStderr != 0) {
    // Waiting with kNow only polls the group, so choosing the message does not delay the stop.
    if (!reportWaitGroup || reportWaitGroup->wait(dispatch::kNow)) {
      Log(LogLevel::kDefault, global_preferences.symbolicate() ? "Sampling completed, processing symbols..."
                                                               : "Sampling completed, generating report...");
    } else if (gNoProcessingWhileSampling == 0) {
      Log(LogLevel::kDefault, "Sampling completed, waiting for SIGINFO...");
    }
  }
  Log(LogLevel::kInfo, "Stopping sampling thread");
  samplingThread_.join();
  // Dropped after the join, so the semaphore outlives the thread it stops.
  samplingStoppedSem_.reset();
}
