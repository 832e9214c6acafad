/*
 * Turns one request into a new, joined or overridden sampling run, under one lock for the whole
 * call. After the arguments and target are checked, the pid's process object is fetched, and
 * wasSampled decides the branch: a new run is configured, given its callback and started, while an
 * existing one is first tested for compatibility and then adjusted. Both branches meet at the end,
 * where the timeout, exit watch, load info and path are applied. Failures return null with errno
 * set.
 */
#include "core/StartSampling.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/sys/ProcessInfo.h"

namespace {

// Serialises whole calls, so two callers racing for one pid cannot both see
// "new" or interleave their configuration of one run.
std::mutex gStartSamplingLock;

// Paths of up to 1023 bytes are accepted; 1024 or more give ENAMETOOLONG.
constexpr std::size_t kPathBufferSize = 1024;

// A zombie answers the null signal until its parent reaps it, yet it has
// ended: nothing of it runs, and its exit watch would fire at once and end
// the run with an empty report. It counts as gone.
bool TargetIsAlive(pid_t pid) {
  if (!ProcessExists(pid)) return false;
  // Only pid 0 gets this far, and it needs no state lookup.
  if (pid <= 0) return true;
  std::optional<kestrom::StatInfo> stat = kestrom::ReadStat(pid, 0);
  // If the state cannot be read, the answer to the null signal stands and the target counts as
  // alive.
  return !stat || (stat->state != 'Z' && stat->state != 'X');
}

std::optional<std::string> ExecutablePathOf(pid_t pid) {
  // Cleared first so that an old errno is not reported as the reason; a lookup that sets none
  // becomes ESRCH.
  errno = 0;
  std::optional<std::string> path = sys::ProcessExecutablePath(pid);
  if (!path) {
    if (errno == 0) errno = ESRCH;
    return std::nullopt;
  }
  if (path->size() >= kPathBufferSize) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return path;
}

}  // namespace

std::shared_ptr<HvSampledProcess> StartSamplingProcess(
    pid_t pid, std::uint32_t samplingIntervalUs, std::uint32_t occasionalDataIntervalSec,
    HvSamplingMode samplingMode, const std::optional<HvPidSet>& extraPids, std::uint32_t options,
    std::shared_ptr<dispatch::Queue> completionQueue, HvSamplingCompletion completion, double timeout) {
  if (samplingMode == 0 || !completionQueue || !completion) {
    errno = EINVAL;
    return nullptr;
  }
  std::lock_guard serialised(gStartSamplingLock);

  std::optional<std::string> path;
  // A failed path lookup is only logged. Sampling goes on, and the path is left unset at the end.
  if (pid >= 0) {
    path = ExecutablePathOf(pid);
    if (!path) {
      int error = errno;
      LogPid(LogLevel::kError, pid, "Unable to get path: %d (%s)", error, strerror(error));
    }
  }
  // With this option pid -1 also ends here, because ProcessExists is false for negative pids.
  if ((options & kStartSamplingTargetMustExist) && !TargetIsAlive(pid)) {
    LogPid(LogLevel::kError, pid, "process doesn't exist, not sampling");
    errno = ENOENT;
    return nullptr;
  }

  const bool pavilar = (options & kStartSamplingPavilarBased) != 0;
  const bool overriding = (options & kStartSamplingOverride) != 0;
  bool wasSampled = false;
  std::shared_ptr<HvSampledProcess> process =
      HvSampledProcess::copySampledProcessForPid(pid, pavilar, true, &wasSampled);
  if (!process) {
    if (!overriding) {
      LogPid(LogLevel::kError, pid, "Unable to create HvSampledProcess");
      errno = EALREADY;
      return nullptr;
    }
    // Takeover: the run of the opposite kind, if found, is stopped and its reference dropped
    // before a second and last attempt. Finding none is not an error by itself, as that attempt
    // decides.
    std::shared_ptr<HvSampledProcess> other =
        HvSampledProcess::copySampledProcessForPid(pid, !pavilar, false, nullptr);
    if (!other) {
      LogPid(LogLevel::kDebug, pid, "Unable to find existing %sPavilar-based sampled process",
             pavilar ? "non-" : "");
    } else {
      other->stopSamplingWithReason(kDoneMonitoringOverriddenByHighPriorityEvent);
      other.reset();
    }
    process = HvSampledProcess::copySampledProcessForPid(pid, pavilar, true, &wasSampled);
    if (!process) {
      LogPid(LogLevel::kError, pid, "Unable to create HvSampledProcess");
      errno = EALREADY;
      return nullptr;
    }
  }

  // The completion wrapper holds the process until it has been called or
  // replaced.
  auto wrapper = [process, completion](DoneMonitoringReason reason) { completion(process, reason); };
  // Becomes true only when this call's completion is in place, and then lets the call decide on
  // the exit watch below.
  bool installsCompletion = false;

  if (!wasSampled) {
    process->setSamplingIntervalUs(samplingIntervalUs);
    process->setOccasionalDataIntervalSec(occasionalDataIntervalSec);
    process->setSamplingMode(samplingMode, extraPids);
    process->setOmitSensitiveStrings((options & kStartSamplingOmitSensitiveStrings) != 0);
    process->setCancelOnMemoryPressure((options & kStartSamplingCancelOnMemoryPressure) != 0);
    if (options & kStartSamplingUrgent) process->setIsUrgent(true);
    // Installed before the run can be stopped: a stop queued right after the
    // start (an interrupt, say) then finds the callback in place.
    process->setSamplingCompletionHandlerQueue(completionQueue, wrapper);
    // The installed handler holds the process, so a failed start must drop it, or the two would
    // keep each other alive. Leaving the pid cache keeps later calls from finding this object.
    if (!process->startSampling()) {
      LogPid(LogLevel::kError, pid, "Failed to start sampling");
      process->dropSamplingCompletionHandler();
      process->removeSelfFromPidCache();
      errno = EALREADY;
      return nullptr;
    }
    if (options & kStartSamplingRequireHIDEvent) process->requireHIDEvent(true);
    installsCompletion = true;
  } else {
    // Override wins over do-not-join: 0x100 alone is refused, while 0x102 masks to 0x102, differs
    // from 0x100 and goes on. This and the two refusals below come before any setter, so a refused
    // call leaves the run unchanged.
    if ((options & (kStartSamplingDoNotJoin | kStartSamplingOverride)) == kStartSamplingDoNotJoin) {
      LogPid(LogLevel::kDebug, pid, "Not overriding existing sampling callback");
      errno = EALREADY;
      return nullptr;
    }
    // Applies to overriding calls too. The reverse is accepted: a run that omits the strings can
    // serve a caller who did not ask for that.
    if ((options & kStartSamplingOmitSensitiveStrings) && !process->omitSensitiveStrings()) {
      LogPid(LogLevel::kDefault, pid, "Already sampling with sensitive strings");
      errno = EALREADY;
      return nullptr;
    }
    LogPid(LogLevel::kDebug, pid,
           overriding ? "Already sampling, overriding existing callback"
                      : "Already sampling, not overriding existing callback");
    std::uint32_t runOccasional = process->occasionalDataIntervalSec();
    // The sampling interval must be equal, but an occasional interval of 0 on either side fits
    // anything. A run at 5 accepts 0 or 5 and refuses 10, even when overriding.
    if (process->samplingIntervalUs() != samplingIntervalUs ||
        (occasionalDataIntervalSec != 0 && runOccasional != 0 &&
         occasionalDataIntervalSec != runOccasional)) {
      LogPid(LogLevel::kError, pid, "Already sampling with incompatible parameters");
      errno = EALREADY;
      return nullptr;
    }
    // A joining call can only raise the mode, so the run's earlier users lose nothing; an
    // overriding call may also lower it.
    if (process->samplingMode() < samplingMode || overriding)
      process->setSamplingMode(samplingMode, extraPids);
    if (overriding) {
      process->setCancelOnMemoryPressure((options & kStartSamplingCancelOnMemoryPressure) != 0);
    } else if (!(options & kStartSamplingCancelOnMemoryPressure)) {
      // A joiner that did not accept cancellation switches it off for the shared run; one that did
      // leaves the setting alone.
      process->setCancelOnMemoryPressure(false);
    }
    if (overriding) {
      process->requireHIDEvent((options & kStartSamplingRequireHIDEvent) != 0);
      // Urgency is only ever switched on here, whereas the HID requirement above is set either
      // way.
      if (options & kStartSamplingUrgent) process->setIsUrgent(true);
      process->setSamplingCompletionHandlerQueue(completionQueue, wrapper);
      installsCompletion = true;
    }
  }

  // A timeout of 0 or less leaves the one a running process already has.
  if (timeout > 0) process->setSamplingTimeoutAtTime(timeout);
  if (installsCompletion) process->setStopWhenProcessExits((options & kStartSamplingTargetMustExist) != 0);
  if (options & kStartSamplingGatherLoadInfo) process->gatherLoadInfoForPid(pid);
  if (path) process->setTargetProcessAbsolutePath(*path);
  return process;
}
