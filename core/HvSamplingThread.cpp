// The sampling thread of a kestrom provider: one capture per interval, handed
// to the parsing queue in capture order.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Assert.h"
#include "core/CaptureKestrom.h"
#include "core/GlobalPreferences.h"
#include "core/HvSampleProvider.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/calyxon/KvAuxiliaryData.h"
#include "platform/calyxon/KvMachTime.h"

namespace {

std::once_flag gThrottleWarning;
std::once_flag gSaveFileOpened;

// On Linux this thread stops and unwinds every process it samples, so it
// runs fixed-priority but only at the lowest real-time priority, with the
// kernel's real-time throttling left as it is: a higher priority could starve
// the machine. A refusal (no privilege) only costs schedule precision.
void SetSamplingThreadScheduling() {
  int lowest = sched_get_priority_min(SCHED_RR);
  sched_param param{};
  param.sched_priority = lowest;
  int error = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  if (error != 0) {
    Log(LogLevel::kFault, "failed to set the sampling thread to a fixed-priority policy");
    return;
  }
  error = pthread_setschedprio(pthread_self(), lowest);
  if (error != 0) Log(LogLevel::kFault, "failed to set sampling thread's priority");
}

// What one parse block owns and shares with the thread.
struct SharedRunState {
  std::shared_ptr<dispatch::Semaphore> throttle;  // none: no throttling
  std::atomic<kestrom_config*> recycled{nullptr};
  std::atomic<std::int64_t> outstanding{0};
};

}  // namespace

void HvKestromProvider::runSamplingThread() {
  HvKestromProvider* provider = this;
  SetSamplingThreadScheduling();

  auto shared = std::make_shared<SharedRunState>();
  if (gNoThrottle == 0 && gNoProcessingWhileSampling == 0) shared->throttle = dispatch::Semaphore::create(0);
  std::shared_ptr<dispatch::Group> parseGroup = dispatch::Group::create();
  bool processingHeld = gNoProcessingWhileSampling != 0;
  if (processingHeld) kestromParsingQueue_->suspend();

  HvSamplingClock& clock = *clock_;
  const std::uint64_t intervalNs = static_cast<std::uint64_t>(samplingIntervalUs_.load()) * 1000;
  const double intervalSec = static_cast<double>(samplingIntervalUs_.load()) / 1e6;
  std::uint64_t deadline = clock.machAbsTime();
  double next = static_cast<double>(deadline) / 1e9;
  sampleStore_->startingSamplingLiveSystem();
  std::uint64_t previousAttemptTime = 0;
  std::optional<HvPidSet> pidCopy;
  std::uint32_t previousSize = kHvInitialCaptureSize;
  bool throttled = false;

  for (;;) {
    if (global_preferences.avoid_affecting_audio() && AudioIsActive()) {
      numSamplesAvoidedDueToAudio_.fetch_add(1);
    } else {
      numSamples_.fetch_add(1);

      bool pidsChanged = false;
      if (pidsSem_.tryWait()) {
        if (sampleOnlyPidsHasUpdate_) {
          sampleOnlyPidsHasUpdate_ = false;
          pidCopy = sampleOnlyPids_;
          pidsChanged = true;
        }
        pidsSem_.signal();
      } else {
        Log(LogLevel::kError, "Unable to update sampling pid list");
      }

      kestrom_config* config = shared->recycled.exchange(nullptr);
      if (config == nullptr) config = kestrom_config_create();

      if (previousAttemptTime != 0 && !pidsChanged) {
        kestrom_config_set_flags(config, kKestromFlagsDeltaCapture);
        kestrom_config_set_delta_timestamp(config, previousAttemptTime);
      } else {
        kestrom_config_set_flags(config, kKestromFlagsFullCapture);
        kestrom_config_set_delta_timestamp(config, 0);
      }
      std::uint32_t hint = HvNextCaptureSizeHint(previousSize);
      kestrom_config_set_size_hint(config, hint);

      previousAttemptTime = clock.machAbsTime();
      std::unique_ptr<KestromData> data = CaptureKestrom(config, pidCopy ? &*pidCopy : nullptr);
      if (!data) {
        kestrom_config_dealloc(config);
      } else {
        double captureTime = KvSecondsFromMachTimeUsingLiveTimebase(previousAttemptTime);
        std::size_t length = data->size();
        if (!(length < 4294967295U)) {
          HV_ASSERT_FAIL(-1, "%s: bad kestrom data length %lu", "kestromData.length < 4294967295U",
                         static_cast<unsigned long>(length));
        }
        std::uint32_t length32 = static_cast<std::uint32_t>(length);
        if (hint < length32) {
          Log(LogLevel::kDebug, "Hint too small (previous %d, hint %d, actual %d)",
              static_cast<int>(previousSize), static_cast<int>(hint), static_cast<int>(length32));
        }
        if (shared->throttle) {
          std::int64_t sum = shared->outstanding.fetch_add(length32) + length32;
          if (sum > kHvThrottleLimit) throttled = true;
        }

        // Claimed here, where it is one test under a lock, so that a worker
        // is woken only when a gathering is due rather than at every capture.
        // The gathering itself stays off this thread and joins the parse
        // group, so the end of the run waits for it like for any capture.
        if (provider->claimOccasionalGathering(captureTime, 0, true)) {
          parseGroup->async(dispatch::Queue::Global(dispatch::Qos::kUserInitiated),
                            [provider, parseGroup] { provider->addAuxiliaryDataNow(parseGroup); });
        }

        std::call_once(gSaveFileOpened, OpenKestromSaveFile);
        if (KestromSaveFileIsOpen()) AppendKestromToSaveFile(data->bytes(), data->size());

        std::shared_ptr<KestromData> captured = std::move(data);
        parseGroup->async(kestromParsingQueue_, [provider, shared, captured, config, length32]() mutable {
          std::shared_ptr<KvSampleStore>& store = provider->sampleStore_;
          (void)store->addTelvarKestroms(std::span<const std::uint8_t>(captured->bytes(), captured->size()),
                                         false);
          for (pid_t pid : provider->pidsToGatherLoadInfo_) {
            Status status = store->cacheLoadInfoForProcess(pid);
            if (!status.ok()) LogPid(LogLevel::kError, pid, "Unable to cache load info");
          }
          provider->pidsToGatherLoadInfo_.clear();
          // An all-process capture only views the configuration's buffer.
          captured.reset();
          kestrom_config* empty = nullptr;
          kestrom_config_dealloc_buffer(config);
          if (!shared->recycled.compare_exchange_strong(empty, config)) kestrom_config_dealloc(config);
          if (shared->throttle) {
            std::int64_t before = shared->outstanding.fetch_sub(length32);
            if (before - length32 < kHvThrottleRelease && before >= kHvThrottleRelease)
              shared->throttle->signal();
          }
        });
        previousSize = length32;
      }
    }

    if (shared->throttle && throttled) {
      std::call_once(gThrottleWarning, [] {
        Log(LogLevel::kError,
            "Unable to process samples fast enough, throttling sampling rate to avoid bloating memory. Use "
            "-noThrottle to avoid this.");
      });
      shared->throttle->wait(dispatch::kForever);
      throttled = false;
    }

    std::uint64_t nowTicks = clock.machAbsTime();
    double now = static_cast<double>(nowTicks) / 1e9;
    next += intervalSec;
    if (next > now) {
      deadline += intervalNs;
    } else {
      // Late: drop the missed slots and restart the schedule from now, so no
      // burst of captures tries to catch up.
      deadline = nowTicks;
      next = now;
    }
    if (clock.waitForStop(*samplingStoppedSem_, deadline)) break;
  }

  sampleStore_->finishedSamplingLiveSystem();
  pidCopy.reset();
  if (processingHeld) {
    if (reportWaitGroup && !reportWaitGroup->wait(dispatch::kNow)) {
      Log(LogLevel::kDefault, "Sampling completed, waiting for SIGINFO...");
      reportWaitGroup->wait(dispatch::kForever);
    }
    kestromParsingQueue_->resume();
  }
  parseGroup->wait(dispatch::kForever);
  kestrom_config* left = shared->recycled.exchange(nullptr);
  if (left != nullptr) kestrom_config_dealloc(left);
}
