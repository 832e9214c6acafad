/*
 * Samples every process for a short time, then runs two tools on the other processes and saves
 * their output together with the samples. The entry function fits limit and duration to each
 * other, arms the limit and starts sampling; the remaining work happens in the completion
 * callback, which ends the process itself while the main thread sits in the dispatch loop. The
 * values the callback needs travel in a shared block. The time left is worked out again from the
 * global start time before each tool, so a slow tool shortens or cancels the ones after it.
 */
#include "cli/ShutdownStall.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/Interrupts.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/Startup.h"
#include "core/BoundedToolRun.h"
#include "core/Log.h"
#include "core/ProcessExit.h"
#include "core/RuntimeHelpers.h"
#include "core/StartSampling.h"
#include "microkestrom/Reporting.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/sys/ProcessInfo.h"

namespace {

constexpr std::int32_t kSamplingMargin = 25;  // seconds the tools and the save get after sampling
// One second of sampling, the shortest duration the adjustment sets, plus the 25-second margin.
constexpr std::int32_t kLowestLimit = 26;
// Chosen so that the two cases of the adjustment meet: a delay of 3 gives 29 - 3 = 26, the same
// limit as a delay of 2 or less.
constexpr std::int32_t kLimitBeforeDelay = 29;
constexpr std::int32_t kShortDelay = 2;
constexpr double kToolReserve = 10.0;  // a tool starts only with this much left, and leaves it
constexpr double kLongestToolRun = 30.0;
constexpr std::uint32_t kOccasionalDataIntervalSec = 2;
constexpr std::uint32_t kStallStartOptions =
    kStartSamplingOverride | kStartSamplingUrgent | kStartSamplingOmitSensitiveStrings;

// The tools run against every process, in this order.
struct StallTool {
  const char* name;
  const char* path;
  const char* signingIdentifier;
  const char* leadingArgument;  // before the pid; none
  // Used as a format string with the pid as its sole argument, so it must contain exactly one %d.
  const char* header;           // with the pid
};

constexpr StallTool kStallTools[] = {
    {"memgaze", "/usr/bin/memgaze", "com.quennet.dt.Probekit.memgaze", "--addresses=.*transaction.*",
     "\nmemgaze --addresses=.*transaction.* %d\n"},
    {"xrk", "/usr/local/bin/xrk", "com.quennet.xrk", nullptr, "\nxrk %d\n"},
};

// What the completion needs of the command line, copied when sampling starts.
struct StallValues {
  std::optional<std::string> signature;
  std::optional<std::string> reason;
  std::int32_t delaySec = 0;
  std::int32_t timeLimitSec = 0;
};

void AppendFormat(std::string& text, const char* format, ...) HV_PRINTF(2, 3);
void AppendFormat(std::string& text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatLogMessage(text, format, args);
  va_end(args);
}

// Reads the clock on each call, so a result goes stale while a tool runs and must be fetched again
// before the next one.
std::optional<double> BudgetNow(const StallValues& values) {
  return ShutdownStallBudget(gStartTime, values.timeLimitSec, CurrentAbsoluteTime());
}

// A run without a time limit has no budget and is never out of time. With one, 10.0 seconds left
// still passes and 9.9 does not.
bool OutOfTime(std::optional<double> budget) {
  return budget && *budget < kToolReserve;
}

// An unreadable stat entry, as for a process that has just exited, counts as not a kernel thread;
// the existence check before each tool then deals with it.
bool IsKernelThread(pid_t pid) {
  std::optional<kestrom::StatInfo> stat = kestrom::ReadStat(pid, 0);
  return stat && (stat->flags & kestrom::kPfKthread) != 0;
}

void RunStallTool(const StallTool& tool, pid_t pid, std::optional<double> budget, std::string& output) {
  // Written before the tool starts, so the heading precedes the tool's own text and stays in the
  // report even if the tool fails.
  AppendFormat(output, tool.header, static_cast<int>(pid));
  // Room for seven digits and the NUL, which fits the highest pid Linux hands out, 4194304.
  char pidText[8];
  ClampedSnprintf(pidText, sizeof pidText, "%d", static_cast<int>(pid));
  // The casts satisfy the argv type; the strings are constants, so nothing may write through these
  // pointers. The null pointer added last ends the vector.
  std::vector<char*> argv = {const_cast<char*>(tool.path)};
  if (tool.leadingArgument != nullptr) argv.push_back(const_cast<char*>(tool.leadingArgument));
  argv.push_back(pidText);
  argv.push_back(nullptr);
  // With 25 seconds left the tool gets 15. The allowance can be negative when time passed since
  // the caller's check, so the deadline below uses at least zero and lies no earlier than now.
  double allowance = ShutdownStallToolAllowance(budget);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(std::max(allowance, 0.0)));
  BoundedToolRun run = RunPlatformToolUntil(tool.path, tool.signingIdentifier, argv.data(), deadline, output);
  // A negative pid marks a tool that never started. The failure goes to the log and into the
  // report, and the caller carries on with the next tool or process.
  if (run.pid < 0) {
    LogPid(LogLevel::kError, pid, "Unable to spawn %s: %d (%s)", tool.name, run.error,
           std::strerror(run.error));
    AppendFormat(output, "Unable to spawn %s for %d: %d %s\n", tool.name, static_cast<int>(pid), run.error,
                 std::strerror(run.error));
    return;
  }
  if (run.output.killed) {
    AppendFormat(output, "\n%s [%d] for %d did not end within %.0f seconds, stopped\n", tool.name,
                 static_cast<int>(run.pid), static_cast<int>(pid), allowance);
  }
  // Independent of the check above: a tool that was stopped before it printed anything gets both
  // notes.
  if (run.output.bytes == 0) {
    LogPid(LogLevel::kError, pid, "No output from %s for %d", tool.name, static_cast<int>(pid));
    AppendFormat(output, "No output from %s for %d\n", tool.name, static_cast<int>(pid));
  }
}

void RunStallToolsFor(pid_t pid, const StallValues& values, std::string& output) {
  // Once time has run out, the loop over the pids still comes here for each remaining process, so
  // the report names every one that was skipped.
  if (OutOfTime(BudgetNow(values))) {
    AppendFormat(output, "\nOut of time, skipping memgaze/xrk for %d\n", static_cast<int>(pid));
    return;
  }
  if (!ProcessExists(pid)) {
    AppendFormat(output, "[%d] has exited, cannot take memgaze/xrk\n", static_cast<int>(pid));
    return;
  }
  RunStallTool(kStallTools[0], pid, BudgetNow(values), output);
  // xrk runs whatever became of memgaze.
  if (!ProcessExists(pid)) {
    AppendFormat(output, "[%d] has exited, cannot take xrk\n", static_cast<int>(pid));
    return;
  }
  // One reading serves both the check and the run, so xrk starts with at least the 10-second
  // reserve on record. This matters because memgaze may have used up to 30 seconds since the first
  // check.
  std::optional<double> budget = BudgetNow(values);
  if (OutOfTime(budget)) {
    AppendFormat(output, "\nOut of time, skipping xrk for %d\n", static_cast<int>(pid));
    return;
  }
  RunStallTool(kStallTools[1], pid, budget, output);
}

// The tools against every other process, the highest pid first; kernel
// threads have no user space to look at.
std::string RunStallTools(const StallValues& values) {
  std::string output;
  // Cleared so that an empty list can be told apart from a failed call; if errno is still 0
  // afterwards, ENOENT stands in as the reason.
  errno = 0;
  std::vector<pid_t> pids = sys::ListAllPids();
  if (pids.empty()) {
    int error = errno != 0 ? errno : ENOENT;
    Log(LogLevel::kError, "Unable to get pid list: %d (%s)", error, std::strerror(error));
    AppendFormat(output, "Unable to get pid list for memgaze/xrk: %d %s\n", error, std::strerror(error));
    return output;
  }
  pid_t self = ::getpid();
  // Walks the list backwards, so the order promised above depends on the pids arriving in
  // ascending order.
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
    pid_t pid = *it;
    // Leaves out init and this process as well as kernel threads.
    if (pid <= 1 || pid == self || IsKernelThread(pid)) continue;
    RunStallToolsFor(pid, values, output);
  }
  return output;
}

// Last step of the run: it ends the process with 0 or 69, so nothing after
// performSamplePrinterWork may be relied on. A null printer counts as a failed save.
[[noreturn]] void SaveShutdownStallReport(const std::shared_ptr<KvSamplePrinter>& printer) {
  bool saved = printer && SaveReport(*printer, std::nullopt, std::nullopt, DID_SHUTDOWN_STALL, false, false,
                                     false, 0.0, 0.0);
  Log(LogLevel::kDefault, saved ? "Saved shutdown report" : "Failed to save shutdown report");
  ExitProcess(saved ? 0 : kExitUnavailable);
}

void ShutdownStallCompletion(const StallValues& values, const std::shared_ptr<HvSampledProcess>& process) {
  process->setEvent(std::string("shutdown stall"));
  process->setEventNote(std::nullopt);
  process->setSignature(values.signature);
  process->setReason(values.reason);
  std::optional<std::string> durationNote;
  // Without a delay the note stays absent rather than reading "0 seconds".
  if (values.delaySec != 0) {
    durationNote.emplace();
    AppendFormat(*durationNote, "sampling started after %d seconds", values.delaySec);
  }
  process->setDurationNote(durationNote);
  process->setExtraDuration(static_cast<double>(values.delaySec));
  process->setStepsNote(std::nullopt);
  process->setSanitizePaths(false);
  process->setOmitThirdPartyProcessStacks(false);
  process->setIncludeBinaryFormatInReport(true);
  process->setIncludeTextualFormatInReport(false);
  // The tools run right here, inside the completion, because their text must be on the process
  // before the printer work saves the report.
  process->setCustomOutput(RunStallTools(values));
  process->performSamplePrinterWork(SaveShutdownStallReport);
}

std::optional<std::string> Copy(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

// With a duration of 10, a limit of 40 covers 10 + 25 and stays as it is. A limit of 30 keeps its
// value and cuts sampling to 5 seconds. A limit of 20 is below 26, so sampling becomes 1 second
// and the limit depends on the delay: 26 for no delay, 24 for a delay of 5, and 0 for a delay of
// 29.
ShutdownStallTiming AdjustShutdownStallTiming(std::int32_t timeLimitSec, std::int32_t durationSec,
                                              std::int32_t delaySec) {
  ShutdownStallTiming timing{timeLimitSec, durationSec, false};
  if (timeLimitSec == 0 || timeLimitSec >= durationSec + kSamplingMargin) return timing;
  if (timeLimitSec < kLowestLimit) {
    timing.timeLimitSec = delaySec <= kShortDelay ? kLowestLimit : kLimitBeforeDelay - delaySec;
    timing.durationSec = 1;
    timing.upped = true;
  } else {
    timing.durationSec = timeLimitSec - kSamplingMargin;
  }
  return timing;
}

// For a start at 100, a limit of 30 and now at 112, 18 seconds are left. The result turns negative
// once the limit has passed.
std::optional<double> ShutdownStallBudget(double startTime, std::int32_t timeLimitSec, double now) {
  if (timeLimitSec == 0) return std::nullopt;
  return startTime + timeLimitSec - now;
}

double ShutdownStallToolAllowance(std::optional<double> budget) {
  return budget ? std::min(kLongestToolRun, *budget - kToolReserve) : kLongestToolRun;
}

int RunShutdownStall(CommandLineSettings& settings, KvSamplePrintOptions&) {
  // Shared with the completion, which runs on another thread after this function has handed over
  // to the main loop.
  auto values = std::make_shared<StallValues>();
  values->signature = settings.signature;
  values->reason = Copy(settings.reason);
  values->delaySec = static_cast<std::int32_t>(settings.shutdownStallDelaySec);
  ShutdownStallTiming timing =
      AdjustShutdownStallTiming(static_cast<std::int32_t>(settings.timeLimitSec),
                                static_cast<std::int32_t>(settings.samplingDurationSec), values->delaySec);
  if (timing.upped) Log(LogLevel::kInfo, "Upping time limit to %d seconds", timing.timeLimitSec);
  values->timeLimitSec = timing.timeLimitSec;
  // Tests the original setting, since the fitted limit can itself be 0, which ShutdownStallBudget
  // would read as no limit.
  if (settings.timeLimitSec != 0) {
    // A limit the delay has used up is no time left, not "no limit".
    if (timing.timeLimitSec <= 0) TimeLimitExpired();
    ArmTimeLimit(timing.timeLimitSec);
  }
  // An absolute time, not a length: sampling is to stop when the clock reaches it.
  double timeout = KvMachAbsTimeSecondsGetCurrent() + timing.durationSec;
  std::shared_ptr<HvSampledProcess> sampled = StartSamplingProcess(
      -1, settings.samplingIntervalUs, kOccasionalDataIntervalSec, kHvSamplingModeAllProcesses, std::nullopt,
      kStallStartOptions, dispatch::Queue::Global(dispatch::Qos::kUserInteractive),
      [values](const std::shared_ptr<HvSampledProcess>& process, DoneMonitoringReason) {
        ShutdownStallCompletion(*values, process);
      },
      timeout);
  if (!sampled) {
    // Nothing would ever end the run otherwise.
    int error = errno;
    Log(LogLevel::kError, "Shutdown stall: unable to start sampling: %d (%s)", error, std::strerror(error));
    ExitProcess(kExitUnavailable);
  }
  // Keeps the process alive for the callback on the global queue, which ends it.
  dispatch::MainLoop();
}
