/*
 * Turns termination signals, SIGUSR1 and a timer into the ways a live run can stop. The handler
 * from InterruptHandler asks one shared InterruptState how to treat a signal, then either ends the
 * process or asks the sampled processes to stop. SetUpReportWaitForSiginfo enters reportWaitGroup
 * and ReportAfterSiginfo leaves it, so a thread waiting on that group is held until SIGUSR1
 * arrives. ArmTimeLimit works independently of both and ends the run through TimeLimitExpired.
 */
#include "cli/Interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/Modes.h"
#include "core/Assert.h"
#include "core/HvSampledProcess.h"
#include "core/Log.h"
#include "core/ProcessExit.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/dispatch/Dispatch.h"

namespace {

constexpr int kSiginfoSignal = SIGUSR1;

// Both sources live until the process ends.
std::shared_ptr<dispatch::SignalSource> gSiginfoSource;
std::shared_ptr<dispatch::TimerSource> gTimeLimitSource;

// Never freed, so a handler still running on a queue while static destructors run cannot find the
// mutex destroyed.
InterruptState& TheInterruptState() {
  static auto* state = new InterruptState;
  return *state;
}

void ReportAfterSiginfo() {
  // A later SIGINFO finds the source cancelled and the group already left.
  std::shared_ptr<dispatch::SignalSource> source = std::move(gSiginfoSource);
  if (!source) return;
  reportWaitGroup->leave();
  source->cancel();
}

}  // namespace

void TimeLimitExpired() {
  Log(LogLevel::kDefault, "Timed out, exiting");
  ExitProcess(kExitTimeLimit);
}

// With the first interrupt at 10.0, one at 10.8 gives 0.8 and kAgainNear, and one at 11.2 gives
// 1.2 and kExit. Exactly 1.0 still counts as near.
InterruptOutcome InterruptState::record(double now, double* sinceFirst) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!received_) {
    received_ = true;
    firstTime_ = now;
    if (sinceFirst != nullptr) *sinceFirst = 0;
    return InterruptOutcome::kFirst;
  }
  double since = now - firstTime_;
  if (sinceFirst != nullptr) *sinceFirst = since;
  return since > 1.0 ? InterruptOutcome::kExit : InterruptOutcome::kAgainNear;
}

ExitHandler InterruptHandler(long delayOnSignalSec) {
  return [delayOnSignalSec](dispatch::SignalSource& source) {
    long signo = static_cast<long>(source.handle());
    double now = KvMachAbsTimeSecondsGetCurrent();
    std::vector<std::shared_ptr<HvSampledProcess>> processes = HvSampledProcess::allSampledProcesses();
    double since = 0;
    switch (TheInterruptState().record(now, &since)) {
      case InterruptOutcome::kExit:
        Log(LogLevel::kDefault, "Interrupted again by signal %ld, exiting", signo);
        // No break is needed, since ExitProcess does not return.
        ExitProcess(kExitTimeLimit);
      case InterruptOutcome::kAgainNear:
        Log(LogLevel::kDefault, "Interrupted again after %.2f seconds by signal %ld, not exiting", since,
            signo);
        break;
      case InterruptOutcome::kFirst:
        break;
    }
    if (processes.empty()) {
      Log(LogLevel::kDefault,
          "Interrupted by signal %ld while saving report. Interrupt again after a second to exit early",
          signo);
    } else if (delayOnSignalSec > 0) {
      // Clamped before narrowing: a larger long could wrap to a negative int, which the unsigned
      // cast for sleep would turn into a huge delay. Sampling goes on during the sleep, as the
      // stop request comes after it.
      int delay = static_cast<int>(delayOnSignalSec > INT32_MAX ? INT32_MAX : delayOnSignalSec);
      Log(LogLevel::kDefault, "Interrupted by signal %ld, waiting %d seconds...", signo, delay);
      ::sleep(static_cast<unsigned>(delay));
    } else {
      Log(LogLevel::kDefault, "Interrupted by signal %ld", signo);
    }
    for (const auto& process : processes) process->stopSamplingWithReason(kDoneMonitoringInterruptedByUser);
  };
}

void SetUpReportWaitForSiginfo() {
  if (reportWaitGroup) HV_ASSERT_FAIL(-1, "%s: Already have reportWaitGroup", "!reportWaitGroup");
  reportWaitGroup = dispatch::Group::create();
  // Entered before the source can fire, so the leave in ReportAfterSiginfo has an enter to match.
  reportWaitGroup->enter();
  // Blocked here on the main thread before any other thread exists, so the
  // signal reaches the source and never its default action.
  dispatch::BlockSignal(kSiginfoSignal);
  gSiginfoSource =
      dispatch::SignalSource::create(kSiginfoSignal, dispatch::Queue::Global(dispatch::Qos::kUserInitiated));
  if (!gSiginfoSource) HV_ASSERT_FAIL(-1, "%s: unable to create the SIGINFO source", "siginfoSource");
  gSiginfoSource->setEventHandler(ReportAfterSiginfo);
  gSiginfoSource->resume();
}

void ArmTimeLimit(long timeLimitSec) {
  // For example 4294967297 keeps only its low bits and arms one second, while 2147483648 becomes
  // negative and arms no timer.
  auto seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(timeLimitSec));
  if (seconds <= 0) return;
  gTimeLimitSource =
      dispatch::TimerSource::createOneShot(dispatch::Queue::Global(dispatch::Qos::kUserInteractive, true),
                                           dispatch::After(std::chrono::seconds(seconds)));
  gTimeLimitSource->setEventHandler(TimeLimitExpired);
  gTimeLimitSource->resume();
}
