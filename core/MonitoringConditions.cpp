/*
 * Decides whether the state of a process or of the machine holds back an event report.
 * CheckMonitoringConditions walks a table of probes and sorts what is present into conditions that
 * prevent the report and conditions that are merely recorded. The process probes read the kernel's
 * files afresh on each call, while the thermal and memory probes first pass a once-only trial that
 * switches them on. A source that cannot be read counts as the condition being absent, so a failed
 * probe does not stop a report.
 */
#include "core/MonitoringConditions.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/calyxon/KvAuxiliaryData.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/sys/ProcessInfo.h"
#include "platform/sys/Thermal.h"

namespace {

// A reader of /proc that answered nothing leaves errno as the failed open or
// read set it; a process gone between two reads may leave none.
int LastError() {
  // Means something only if the caller cleared errno before the read. ESRCH keeps the log from
  // showing error 0 for a failure.
  return errno != 0 ? errno : ESRCH;
}

// ---- being debugged ----

// Whether a tracing thread is this process's own (a capture attaches from the
// sampling thread) or one of a halvork child of it (the separate-process
// road's child ptraces its targets): a child by its parent and executable.
bool TracerIsOurs(pid_t tracerTid) {
  std::optional<kestrom::StatusInfo> tracer = kestrom::ReadStatus(tracerTid, 0);
  // A tracer that is already gone counts as foreign, so IsBeingDebugged then answers true.
  if (!tracer) return false;
  pid_t self = ::getpid();
  // The tracer is given as a thread id, so it is its thread group that is compared with our pid.
  if (tracer->tgid == self) return true;
  std::optional<kestrom::StatInfo> stat = kestrom::ReadStat(tracer->tgid, 0);
  if (!stat || stat->parentPid != self) return false;
  std::optional<std::string> executable = sys::ProcessExecutablePath(tracer->tgid);
  std::optional<std::string> ours = sys::ProcessExecutablePath(self);
  // Parentage alone is not enough, since a child of ours may have started another program. If
  // either path is unknown, the tracer is not ours.
  return executable && ours && *executable == *ours;
}

bool IsBeingDebugged(pid_t pid) {
  errno = 0;
  std::optional<kestrom::StatusInfo> status = kestrom::ReadStatus(pid, 0);
  if (!status) {
    int error = LastError();
    LogPid(LogLevel::kError, pid, "Unable to get proc info, assuming not being debugged: %d (%s)", error,
           std::strerror(error));
    return false;
  }
  return status->tracerPid != 0 && !TracerIsOurs(status->tracerPid);
}

// ---- suspended ----

std::once_flag gIgnoreSuspensionOnce;
// Needs no atomic: it is written inside the call_once that each reader passes first.
bool gIgnoreSuspension = false;

// A job-control stop ('T') or a frozen cgroup; a tracer's stop ('t') is a
// brief look at a process that otherwise runs.
bool IsSuspended(pid_t pid) {
  // With the override on, suspension is neither preventing nor recorded in the other set.
  if (ReadIgnoreSuspensionEnv()) return false;
  errno = 0;
  std::optional<kestrom::StatInfo> stat = kestrom::ReadStat(pid, 0);
  if (!stat) {
    LogPid(LogLevel::kError, pid, "Unable to inspect task for suspended state (%d), assuming not suspended",
           LastError());
    return false;
  }
  if (stat->state == 'T') return true;
  // Cleared again because the successful read above may have left a value behind.
  errno = 0;
  std::optional<kestrom::CgroupFacts> cgroup = kestrom::ReadCgroup(pid);
  if (!cgroup) {
    LogPid(LogLevel::kError, pid, "Unable to get suspended state (%d), assuming not suspended", LastError());
    return false;
  }
  return cgroup->frozen;
}

// ---- thermal pressure ----

std::once_flag gThermalOnce;
// Relaxed order is enough, as the flag guards no other data and call_once already orders its
// setting before the load.
std::atomic<bool> gThermalRegistered{false};

void RegisterThermalPressureNow() {
  // Only whether the level can be read matters here. After a failure the probe stays off for the
  // life of the process, because the once flag is spent.
  StatusOr<std::uint64_t> level = sys::ReadThermalLevel();
  if (!level.ok()) {
    Log(LogLevel::kError, "Failed to get thermal level: %d", level.status().error());
    return;
  }
  gThermalRegistered.store(true, std::memory_order_relaxed);
}

// ---- memory pressure ----

std::once_flag gMemoryOnce;
// Unlike the thermal flag, this one can be cleared again after a failed read, and nothing sets it
// a second time.
std::atomic<bool> gMemoryProbeOn{false};

void ResolveMemoryPressureNow() {
  StatusOr<KvMemoryPressure> pressure = ReadPressureMemory();
  if (!pressure.ok()) {
    int error = pressure.status().error();
    Log(LogLevel::kFault, "sysctlnametomib for kern.mempalt_vm_pressure_level failed: %d (%s)", error,
        std::strerror(error));
    return;
  }
  gMemoryProbeOn.store(true, std::memory_order_relaxed);
}

// ---- the conditions, in the order they are tested ----

bool ThermalPressurePresent(pid_t) {
  return IsUnderThermalPressure();
}
bool MemoryPressurePresent(pid_t) {
  return IsUnderMemoryPressure();
}
bool AudioRunningPresent(pid_t) {
  return AudioIsActive();
}

bool Never() {
  return false;
}
bool IgnoringThermalPressure() {
  return global_preferences.has(kPrefIgnoreThermalPressure);
}
bool NotAvoidingAudio() {
  return !global_preferences.avoid_affecting_audio();
}

// One row of the test table. format must hold exactly one %s, for the label; it is passed on as a
// variable, so the compiler may not check it against the argument.
struct Condition {
  std::uint64_t bit;
  const char* format;  // the debug line of a condition that prevents
  bool (*present)(pid_t pid);
  bool (*recordedOnly)();  // beyond the caller's mask
};

// The order of the rows is also the order of the debug lines.
constexpr std::array<Condition, 5> kConditions = {{
    {HvConditionBeingDebugged, "%s: being debugged", IsBeingDebugged, Never},
    {HvConditionThermalPressure, "%s: under thermal pressure", ThermalPressurePresent,
     IgnoringThermalPressure},
    {HvConditionMemoryPressure, "%s: under memory pressure", MemoryPressurePresent, Never},
    {HvConditionSuspended, "%s: suspended", IsSuspended, Never},
    {HvConditionAudioRunning, "%s: audio running", AudioRunningPresent, NotAvoidingAudio},
}};

}  // namespace

ConditionsPreventingSubmission CheckMonitoringConditions(pid_t pid, const char* label,
                                                         std::uint64_t ignoreMask, OtherConditions& other) {
  ConditionsPreventingSubmission preventing = 0;
  OtherConditions recorded = 0;
  for (const Condition& condition : kConditions) {
    if (!condition.present(pid)) continue;
    // With kResourceEventIgnoreMask (0x4000001A0), a debugged process on a machine short of memory
    // returns 0x10 and adds 0x80 to other. recordedOnly is asked only when the mask does not
    // decide, so a preference can demote a condition but not promote it.
    if ((ignoreMask & condition.bit) != 0 || condition.recordedOnly()) {
      recorded |= condition.bit;
      continue;
    }
    LogPid(LogLevel::kDebug, pid, condition.format, label);
    preventing |= condition.bit;
  }
  other |= recorded;
  return preventing;
}

void RegisterThermalPressureNotification() {
  std::call_once(gThermalOnce, RegisterThermalPressureNow);
}

bool IsUnderThermalPressure() {
  RegisterThermalPressureNotification();
  if (!gThermalRegistered.load(std::memory_order_relaxed)) return false;
  StatusOr<std::uint64_t> read = sys::ReadThermalLevel();
  // A failed read counts as level 0 but leaves the probe on, so the next call tries again.
  std::uint64_t level = read.ok() ? *read : 0;
  Log(LogLevel::kDebug, "Got thermal level: %lld", static_cast<long long>(level));
  // Level 29 is still no pressure; 30 is.
  return level > 29;
}

void ResolveMemoryPressureMib() {
  std::call_once(gMemoryOnce, ResolveMemoryPressureNow);
}

bool IsUnderMemoryPressure() {
  ResolveMemoryPressureMib();
  if (!gMemoryProbeOn.load(std::memory_order_relaxed)) return false;
  std::uint32_t level = 0;
  StatusOr<std::uint32_t> read = ReadMemoryPressureLevel();
  if (read.ok()) {
    level = *read;
  } else {
    int error = read.status().error();
    Log(LogLevel::kFault, "sysctl for kern.mempalt_vm_pressure_level failed: %d (%s)", error,
        std::strerror(error));
    // Switched off so that the same fault is not logged on each later check. level is still 0, so
    // this call answers false.
    gMemoryProbeOn.store(false, std::memory_order_relaxed);
  }
  Log(LogLevel::kDebug, "Memory pressure %d", static_cast<int>(level));
  // Of the three levels only critical (4) passes; warning (2) does not, so partial stalls alone
  // are not counted as pressure.
  return level > 3;
}

StatusOr<std::uint32_t> ReadMemoryPressureLevel() {
  // The warning level when some task stalled a tenth of the time, the
  // critical level when all did.
  constexpr double kStallPercentForLevel = 10.0;
  StatusOr<KvMemoryPressure> pressure = ReadPressureMemory();
  if (!pressure.ok()) return pressure.status();
  // Must be tested before the partial figure. With fullAvg10 at 12 and someAvg10 at 40 the answer
  // is critical; the other order would give warning.
  if (pressure->fullAvg10 >= kStallPercentForLevel) return kMemoryLevelCritical;
  if (pressure->someAvg10 >= kStallPercentForLevel) return kMemoryLevelWarning;
  return kMemoryLevelNormal;
}

bool IgnoreSuspensionFromValue(const char* value) {
  // The comparison is textual, so "00" and "false" both turn the override on.
  return value != nullptr && std::strcmp(value, "0") != 0;
}

bool ReadIgnoreSuspensionEnv() {
  std::call_once(gIgnoreSuspensionOnce, [] {
    gIgnoreSuspension = IgnoreSuspensionFromValue(std::getenv("HALVORK_IGNORE_SUSPENSION"));
  });
  return gIgnoreSuspension;
}

std::uint64_t CoalitionIDForPid(pid_t pid) {
  std::optional<kestrom::CgroupFacts> cgroup = kestrom::ReadCgroup(pid);
  return cgroup ? cgroup->id : 0;
}

std::optional<std::string> CopyExecutablePathForPid(pid_t pid) {
  return sys::ProcessExecutablePath(pid);
}
