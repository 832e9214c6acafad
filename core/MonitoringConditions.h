// The conditions of a process and of the machine under which a resource or
// exhaustion event is reported or not, and the bits that carry them. The
// microkestrom reports read them and the request service evaluates them, so
// they live below both. The probes keep process-wide once-only state of their
// own (each guarded by a once flag); CheckMonitoringConditions runs on the
// request service's serial queue, the two look-ups on any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sys/StatusOr.h"

// Sets of the condition bits below: the conditions that stopped a report (0
// when it was taken and saved), and those that were present but did not.
using ConditionsPreventingSubmission = std::uint64_t;
using OtherConditions = std::uint64_t;

// Who sets a condition bit.
enum class ConditionSetter {
  kMonitoringConditions,    // CheckMonitoringConditions
  kSubmitGate,              // the resource and exhaustion events' submit gates
  kSamplingRoll,            // the disk-writes events' sampling percentage
  kMicrokestromReport,      // the microkestrom report, passed on by the resource events
  kReportFiling,            // the microkestrom report and the exhaustion report files
  kExhaustionTool,          // the exhaustion events' tool runs
  kMicrokestromStatistics,  // the resource events, from the report's statistics (other only)
};

struct ConditionBit {
  std::uint64_t bit;
  const char* name;
  ConditionSetter setBy;
};

inline constexpr std::uint64_t HvConditionBeingDebugged = 0x10;
inline constexpr std::uint64_t HvConditionSuspended = 0x20;
inline constexpr std::uint64_t HvConditionMemoryPressure = 0x80;
inline constexpr std::uint64_t HvConditionThermalPressure = 0x100;
inline constexpr std::uint64_t HvConditionSubmissionSuppressed = 0x8000;
inline constexpr std::uint64_t HvConditionSamplingRoll = 0x200000;
inline constexpr std::uint64_t HvConditionNoMicrokestroms = 0x800000;
inline constexpr std::uint64_t HvConditionReportNotSaved = 0x1000000;
inline constexpr std::uint64_t HvConditionAudioRunning = 1ull << 34;
inline constexpr std::uint64_t HvConditionToolFailedProcessGone = 1ull << 36;
inline constexpr std::uint64_t HvConditionToolFailedProcessAlive = 1ull << 37;
inline constexpr std::uint64_t HvConditionMissingLoadInfos = 1ull << 40;
inline constexpr std::uint64_t HvConditionOutOfOrderMicrokestroms = 1ull << 41;
inline constexpr std::uint64_t HvConditionInvalidBytes = 1ull << 42;

// Every bit there is; no other is ever set.
inline constexpr std::array<ConditionBit, 14> kConditionBits = {{
    {HvConditionBeingDebugged, "being debugged", ConditionSetter::kMonitoringConditions},
    {HvConditionSuspended, "suspended", ConditionSetter::kMonitoringConditions},
    {HvConditionMemoryPressure, "memory pressure", ConditionSetter::kMonitoringConditions},
    {HvConditionThermalPressure, "thermal pressure", ConditionSetter::kMonitoringConditions},
    {HvConditionSubmissionSuppressed, "submission suppressed", ConditionSetter::kSubmitGate},
    {HvConditionSamplingRoll, "sampling roll", ConditionSetter::kSamplingRoll},
    {HvConditionNoMicrokestroms, "no microkestroms", ConditionSetter::kMicrokestromReport},
    {HvConditionReportNotSaved, "report not saved", ConditionSetter::kReportFiling},
    {HvConditionAudioRunning, "audio running", ConditionSetter::kMonitoringConditions},
    {HvConditionToolFailedProcessGone, "tool failed, process gone", ConditionSetter::kExhaustionTool},
    {HvConditionToolFailedProcessAlive, "tool failed, process alive", ConditionSetter::kExhaustionTool},
    {HvConditionMissingLoadInfos, "missing load infos", ConditionSetter::kMicrokestromStatistics},
    {HvConditionOutOfOrderMicrokestroms, "out-of-order microkestroms",
     ConditionSetter::kMicrokestromStatistics},
    {HvConditionInvalidBytes, "invalid bytes", ConditionSetter::kMicrokestromStatistics},
}};

inline constexpr std::uint64_t kAllConditionBits = [] {
  std::uint64_t all = 0;
  for (const ConditionBit& bit : kConditionBits) all |= bit.bit;
  return all;
}();

// The ignore masks of the callers: what each kind of event only records.
// Resource-limit events are stopped by a debugger alone; exhaustion events by
// none of the conditions.
inline constexpr std::uint64_t kResourceEventIgnoreMask = 0x4000001A0;
inline constexpr std::uint64_t kExhaustionEventIgnoreMask = 0x4000001B0;

// Tests the five conditions of pid, always all of them, in the order being
// debugged, thermal pressure, memory pressure, suspended, audio running.
// Returns those that prevent a report of this kind; those the mask (or the
// preferences) make recorded-only are ORed into other, which is never
// cleared. A preventing condition is logged at debug level as "LABEL: WORDS".
// A probe that cannot be read counts as the condition being absent and is
// logged; nothing here fails the caller.
ConditionsPreventingSubmission CheckMonitoringConditions(pid_t pid, const char* label,
                                                         std::uint64_t ignoreMask, OtherConditions& other);

// Whether the machine's thermal pressure level is above 29. The first call
// resolves the probe (RegisterThermalPressureNotification); a machine without
// thermal zones reads level 0.
bool IsUnderThermalPressure();
void RegisterThermalPressureNotification();

// Whether the memory-pressure level is above 3: level 4 when "full avg10" of
// the memory stall information is 10 or more, 2 when "some avg10" is, else 0.
// The first call resolves the probe (ResolveMemoryPressureMib); a failure to
// resolve or to read is a fault and turns the probe off for good.
bool IsUnderMemoryPressure();
void ResolveMemoryPressureMib();
// The level itself, read afresh; fails when the stall information cannot be
// read.
inline constexpr std::uint32_t kMemoryLevelNormal = 0;
inline constexpr std::uint32_t kMemoryLevelWarning = 2;
inline constexpr std::uint32_t kMemoryLevelCritical = 4;
StatusOr<std::uint32_t> ReadMemoryPressureLevel();

// Whether HALVORK_IGNORE_SUSPENSION makes suspension untested, read once per
// process: set when present and not exactly "0" (an empty value counts).
bool ReadIgnoreSuspensionEnv();
// The rule itself, for a value of the variable (null when absent).
bool IgnoreSuspensionFromValue(const char* value);

// The id of the process's resource coalition: the inode of its cgroup v2
// directory, the id a capture of it records; 0 when it cannot be read.
std::uint64_t CoalitionIDForPid(pid_t pid);

// The path of the process's executable, " (deleted)" removed; nothing when it
// cannot be read.
std::optional<std::string> CopyExecutablePathForPid(pid_t pid);
