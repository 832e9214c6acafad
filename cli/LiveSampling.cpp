/*
 * Carries a live run from the command line to its report. RunLiveSampling resolves the targets,
 * checks the options against what was found, starts sampling, announces it and then parks the main
 * thread. What the report needs is copied into LiveCompletionValues beforehand, because
 * SamplingCompletion runs later on another queue, where it may first wait for SIGINFO and then
 * writes the report and ends the process. The order of the steps matters: the lookups change the
 * settings that later checks read, and the time limit and interrupt handlers are in place before
 * sampling begins.
 */
#include "cli/LiveSampling.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/Interrupts.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/ProcessLookup.h"
#include "cli/ReportWriting.h"
#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/StartSampling.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/dispatch/Dispatch.h"

namespace {

constexpr std::size_t kProcessListSize = 256;
constexpr std::uint32_t kOccasionalDataIntervalSec = 2;

const char* ExactText(bool exact) {
  return exact ? " by exact match" : "";
}

// What the completion needs of the command line, copied when the run starts.
struct LiveCompletionValues {
  std::shared_ptr<KvSamplePrintOptions> printOptions;
  std::optional<std::vector<std::string>> findVexonsForIDs;
  std::optional<std::vector<std::string>> vexonPaths;
  std::optional<std::string> targetHint;
  std::uint64_t targetThreadId = 0;
  std::optional<std::string> signature;
  std::optional<std::string> reason;
  std::optional<std::string> reportOutputPath;
  bool toStdout = false;
  bool waitForSiginfo = false;
  bool useVexonForUUID = false;
  bool noText = false;
  bool noBinary = false;
};

// The pointer borrows from text and is valid only while that string lives unchanged.
// SamplingCompletion meets this by passing members of values, which outlive the call.
const char* OrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Null and the empty string stay distinct: null becomes nullopt, which OrNull later turns back
// into null, while "" stays an empty string.
std::optional<std::string> Copy(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

void SamplingCompletion(const LiveCompletionValues& values, const std::shared_ptr<HvSampledProcess>& process,
                        DoneMonitoringReason) {
  // Every reason leads to the report.
  process->setIncidentUUID(std::nullopt);
  // The name the sampled process reports wins; the word typed by the user is only the fallback.
  std::optional<std::string> targetName = process->targetProcessName();
  if (!targetName) targetName = values.targetHint;
  // The wait comes after sampling has ended, so a SIGINFO that arrived during sampling has already
  // left the group and the report goes on at once. The group is tested too, because the option
  // alone does not prove that it was created.
  if (values.waitForSiginfo && reportWaitGroup) {
    reportWaitGroup->wait(dispatch::kForever);
    Log(LogLevel::kDefault, global_preferences.symbolicate() ? "SIGINFO received, processing symbols..."
                                                             : "SIGINFO received, generating report...");
  }
  if (values.printOptions) process->setPrintOptions(values.printOptions);
  if (values.targetThreadId != 0) process->setTargetThreadId(values.targetThreadId);
  WriteReportAndExit(*process, OrNull(values.signature), OrNull(values.reason), values.findVexonsForIDs,
                     values.vexonPaths, values.useVexonForUUID, values.noText, values.noBinary,
                     OrNull(values.reportOutputPath), targetName, values.toStdout);
}

const char* ProgramName() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "halvork";
}

}  // namespace

// The index moves on only after a success, because erasing a missing hint brings the next one to
// the same place. With hints A, B, C and B missing, the pids of A and C are returned and settings
// keeps A, C and a count of 2. Pid 0 counts as found.
LiveExtraTargets ResolveExtraTargets(CommandLineSettings& settings, const LivePidLookup& lookup) {
  LiveExtraTargets found;
  int i = 0;
  while (i < settings.extra_target_count) {
    const char* hint = settings.extra_target_hints[i];
    bool exact = settings.extra_target_exact_matches[i] != 0;
    Log(LogLevel::kInfo, "Looking for %s%s", hint, ExactText(exact));
    std::optional<std::string> fullName;
    pid_t pid = lookup(hint, exact, true, &fullName);
    if (pid >= 0) {
      found.pids.push_back(pid);
      found.fullNames.push_back(std::move(fullName));
      ++i;
      continue;
    }
    Log(LogLevel::kError, "Cannot find process with pid or %s name %s", exact ? "exact" : "partial", hint);
    if (!settings.sampleWithoutTarget) CommandLineExit(kExitUnavailable);
    settings.extra_target_hints.erase(settings.extra_target_hints.begin() + i);
    settings.extra_target_exact_matches.erase(settings.extra_target_exact_matches.begin() + i);
    --settings.extra_target_count;
  }
  return found;
}

// hasTarget means that a target word was given, not that a process was found for it. Extra targets
// dropped by ResolveExtraTargets no longer count, so a target plus one missing extra under
// "-sampleWithoutTarget" arrives here with a count of 0 and is refused by the second rule.
void CheckLiveCombinations(const CommandLineSettings& s) {
  bool hasTarget = s.targetHint != nullptr;
  if (s.onlyTarget && !hasTarget && s.extra_target_count == 0) {
    Refuse(kExitUsage, "Must specify a process with -onlyTarget");
  }
  if (s.onlyTarget && s.sampleWithoutTarget &&
      ((!hasTarget && s.extra_target_count < 2) || (hasTarget && s.extra_target_count == 0))) {
    Refuse(kExitUsage,
           "Cannot specify both -onlyTarget and -sampleWithoutTarget with less than two processes");
  }
  if (s.extra_target_count >= 1 && !s.onlyTarget) {
    Refuse(
        kExitUsage,
        "Cannot specify multiple processes without -onlyTarget (without onlyTarget all processes are always "
        "sampled)");
  }
}

std::uint32_t LiveStartOptions(pid_t targetPid, bool sampleWithoutTarget) {
  std::uint32_t options = kStartSamplingOverride | kStartSamplingUrgent;
  if (targetPid > 0 && !sampleWithoutTarget) options |= kStartSamplingTargetMustExist;
  return options;
}

std::string LiveProcessList(const char* targetName, pid_t targetPid,
                            const std::vector<std::string>& extraNames, const std::vector<pid_t>& extraPids) {
  char list[kProcessListSize] = {};
  std::size_t used = 0;
  auto append = [&](const char* format, auto... args) {
    // used must count only characters really stored in list: if it passed the end, sizeof list -
    // used would wrap to a huge size. Once just the terminator fits, further pieces are dropped.
    if (used + 1 >= sizeof list) return;
    used += static_cast<std::size_t>(ClampedSnprintf(list + used, sizeof list - used, format, args...));
  };
  bool hasTarget = targetName != nullptr;
  // The shorter list decides, so lists of unequal length cannot be read past their end.
  std::size_t count = extraNames.size() < extraPids.size() ? extraNames.size() : extraPids.size();
  std::size_t total = count + (hasTarget ? 1 : 0);
  if (hasTarget) append(" %s [%d]", targetName, static_cast<int>(targetPid));
  for (std::size_t k = 0; k < count; ++k) {
    // The separator goes before an entry, and the first entry gets none. Two processes read " a
    // [1] and b [2]"; from three on, a comma also precedes each later entry, including the one
    // after "and".
    if (hasTarget || k > 0) {
      if (total >= 3) append("%s", ",");
      if (k + 1 == count) append("%s", " and");
    }
    append(" %s [%d]", extraNames[k].c_str(), static_cast<int>(extraPids[k]));
  }
  return std::string(list, used);
}

// 20000 is announced as 20 milliseconds, while 1500 is not a whole number of milliseconds and
// stays 1500 microseconds.
void LiveIntervalForAnnouncement(std::uint32_t intervalUs, int* value, const char** unit) {
  if (intervalUs % 1000 == 0) {
    *value = static_cast<int>(intervalUs / 1000);
    *unit = "milli";
  } else {
    *value = static_cast<int>(intervalUs);
    *unit = "micro";
  }
}

// Only the shutdown stall hands a value back to the caller. On the other paths the process ends in
// a refusal, in a signal or timer handler, or in the completion.
int RunLiveSampling(CommandLineSettings& settings, KvSamplePrintOptions& printOptions) {
  // A reader of standard output that went away is a failed write, not a
  // silent end of the run.
  ::signal(SIGPIPE, SIG_IGN);
  if (::geteuid() != 0) {
    Refuse(kExitNotRoot, "%s must be run as root when sampling the live system", ProgramName());
  }

  // The target.
  pid_t targetPid = -1;
  std::optional<std::string> targetFullName;
  if (settings.targetHint != nullptr) {
    Log(LogLevel::kInfo, "Looking for %s%s", settings.targetHint, ExactText(settings.targetExactMatch));
    // With "-wait" this process itself is not accepted as a match, or a hint that fits its own
    // name would end the wait at once.
    targetPid = FindPidByName(settings.targetHint, settings.targetExactMatch, !settings.waitForTarget,
                              &targetFullName);
    if (targetPid > 0 && IsKernelThread(targetPid)) {
      // Reported as a thread of the kernel: the run reads exactly as one
      // asked for pid 0 with this thread as the target thread.
      Log(LogLevel::kInfo, "%d is a kernel thread: sampling it as a thread of the kernel [0]",
          static_cast<int>(targetPid));
      // A thread id given by the user is kept; only 0, meaning none, is replaced. The hint and
      // full name change along with it, so that the messages and the report do not name the thread
      // as a process of its own.
      if (settings.targetThreadId == 0) settings.targetThreadId = static_cast<std::uint64_t>(targetPid);
      settings.targetHint = "0";
      targetFullName.reset();
      targetPid = 0;
    }
    if (targetPid >= 0) {
      settings.waitForTarget = false;
    } else if (!settings.waitForTarget) {
      Log(LogLevel::kError, "Cannot find process with pid or %s name %s",
          settings.targetExactMatch ? "exact" : "partial", settings.targetHint);
      // Only "-sampleWithoutTarget" gets past this line, and then the run goes on with pid -1.
      if (!settings.sampleWithoutTarget) CommandLineExit(kExitUnavailable);
      targetPid = -1;
    }
  }

  LiveExtraTargets extras;
  // Must come before CheckLiveCombinations, which judges the count left after missing extras are
  // dropped.
  if (settings.extra_target_count >= 1) extras = ResolveExtraTargets(settings, FindPidByName);
  CheckLiveCombinations(settings);

  std::uint32_t interval =
      settings.samplingIntervalUs != 0 ? settings.samplingIntervalUs : kDefaultLiveIntervalUs;
  int duration = settings.samplingDurationSec;
  if (duration == 0) duration = settings.wakeMode ? 0 : kDefaultLiveDurationSec;

  if (targetPid < 0 && settings.waitForTarget) {
    if (settings.targetHint == nullptr) Refuse(kExitUsage, "Process name required when using -wait");
    // Flushed explicitly because the text has no newline and could otherwise sit in the buffer for
    // the whole wait.
    std::printf("Waiting for '%s' to appear...", settings.targetHint);
    std::fflush(stdout);
    // Polls about every 10 ms with no limit of its own. The name is cleared each round so that
    // only the successful lookup can supply it.
    do {
      targetFullName.reset();
      ::usleep(10000);
      targetPid = FindPidByName(settings.targetHint, settings.targetExactMatch, false, &targetFullName);
    } while (targetPid < 0);
    std::printf("%s appeared.\n", targetFullName ? targetFullName->c_str() : settings.targetHint);
    std::fflush(stdout);
  }

  if (settings.shutdownStall) {
    // The shutdown stall settles its own time limit and duration first.
    settings.samplingIntervalUs = interval;
    settings.samplingDurationSec = duration;
    return RunShutdownStall(settings, printOptions);
  }
  // Armed only after the wait for the target, so waiting uses up none of the time limit. endTime
  // is likewise counted from here, which leaves the full duration for sampling.
  ArmTimeLimit(settings.timeLimitSec);
  double endTime = KvMachAbsTimeSecondsGetCurrent() + duration;

  if (settings.wakeMode) Refuse(kExitUnavailable, "Wake monitoring not available");

  RegisterExitHandlers(InterruptHandler(settings.delayOnSignalSec));

  // Without extra targets this stays nullopt rather than becoming an empty set, so
  // StartSamplingProcess can tell the two apart.
  std::optional<HvPidSet> extraPids;
  if (settings.extra_target_count >= 1) {
    extraPids.emplace();
    for (pid_t pid : extras.pids) {
      if (pid >= 0) extraPids->insert(pid);
    }
  }

  // The completion captures this shared pointer by value, which keeps the copies alive on its
  // queue. The print options are copied as well, so it does not depend on the caller's object.
  auto values = std::make_shared<LiveCompletionValues>();
  values->printOptions = std::make_shared<KvSamplePrintOptions>(printOptions);
  values->findVexonsForIDs = settings.findVexonsForIDs;
  values->vexonPaths = settings.vexonPaths;
  values->targetHint = Copy(settings.targetHint);
  values->targetThreadId = settings.targetThreadId;
  values->signature = settings.signature;
  values->reason = Copy(settings.reason);
  values->reportOutputPath = Copy(settings.reportOutputPath);
  values->toStdout = settings.toStdout;
  values->waitForSiginfo = settings.waitForSiginfo;
  values->useVexonForUUID = settings.useVexonForUUID;
  values->noText = settings.noText;
  values->noBinary = settings.noBinary;

  std::shared_ptr<HvSampledProcess> sampledProcess = StartSamplingProcess(
      targetPid, interval, kOccasionalDataIntervalSec,
      settings.onlyTarget ? kHvSamplingModeListedProcesses : kHvSamplingModeAllProcesses, extraPids,
      LiveStartOptions(targetPid, settings.sampleWithoutTarget),
      dispatch::Queue::Global(dispatch::Qos::kUserInitiated),
      [values](const std::shared_ptr<HvSampledProcess>& process, DoneMonitoringReason reason) {
        SamplingCompletion(*values, process, reason);
      },
      endTime);
  if (!sampledProcess) {
    // errno is saved first, before another call can overwrite it.
    int failure = errno;
    Refuse(kExitUnavailable, "%s: no sampled process: %d (%s)", "sampledProcess", failure,
           std::strerror(failure));
  }

  // May point into targetFullName, so that string must stay untouched until the last log line
  // below has used it.
  const char* targetName = nullptr;
  if (settings.targetHint != nullptr)
    targetName = targetFullName ? targetFullName->c_str() : settings.targetHint;
  std::string list = " all processes";
  if (settings.onlyTarget) {
    std::vector<std::string> extraNames;
    for (int k = 0; k < settings.extra_target_count; ++k) {
      // Indexing by k relies on ResolveExtraTargets having kept names, pids and hints aligned. A
      // process without a full name is listed under its hint.
      const std::optional<std::string>& name = extras.fullNames[k];
      extraNames.push_back(name ? *name : std::string(settings.extra_target_hints[k]));
    }
    list = LiveProcessList(targetName, targetPid, extraNames, extras.pids);
  }
  int intervalValue = 0;
  const char* unit = "";
  LiveIntervalForAnnouncement(interval, &intervalValue, &unit);
  Log(LogLevel::kDefault, "Sampling%s for %d seconds with %d %sseconds of run time between samples",
      list.c_str(), duration, intervalValue, unit);
  // With "-onlyTarget" and no extras, the line above already names the target alone, so it is not
  // repeated.
  if (settings.targetHint != nullptr && (!settings.onlyTarget || settings.extra_target_count > 0)) {
    Log(LogLevel::kDefault, "Focusing on %s [%d]", targetName, static_cast<int>(targetPid));
  }

  // The main loop does not return, so these locals would never be destroyed; their memory is
  // released by hand.
  targetFullName.reset();
  extras = {};
  dispatch::MainLoop();
}
