/*
 * Decides whether a CPU, wakeups or disk-writes event gets a report, files that report in the
 * background and sends telemetry in either case. The public handlers convert their argument to a
 * common ResourceEvent and pass it with a row of kFamilies to HandleResource, which collects
 * reasons against reporting as bits. With no bit set, a background block runs FileResourceReport,
 * and telemetry follows with the report's result; otherwise telemetry goes out at once with the
 * reasons. The block owns all it needs in a ResourceReport, so the calling thread shares only the
 * preferences and the locked submitter with it.
 */
#include "service/ResourceEvents.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/MonitoringConditions.h"
#include "core/RuntimeHelpers.h"
#include "core/Transaction.h"
#include "microkestrom/Microkestrom.h"
#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/calyxon/KvMicrokestromStatistics.h"
#include "platform/dispatch/Queue.h"
#include "service/HvEventRate.h"
#include "service/ResourceRoll.h"

namespace {

// One event of any of the three kinds: a CPU event has no count, the
// others no thread and no CPU time; what a kind does not carry stays 0.
struct ResourceEvent : CountedResourceEvent {
  std::uint64_t tid = 0;
  double cpu = 0;
  double cpuLimit = 0;

  // An endtime of 1000 with a duration of 180 begins at 820. MendTimes makes sure the duration is
  // not negative, so this never lies after endtime.
  double begin() const { return endtime - duration; }
  // Only the lowest bit counts: flags of 5 are fatal, flags of 4 are not.
  bool fatal() const { return (flags & 1) != 0; }
};

using EventLogger = void (*)(const ResourceEvent& event);
using CpuTelemetry = decltype(&HvEventRateReportCPUResource);
using CountTelemetry = decltype(&HvEventRateReportWakeupsResource);
using CountMember = std::uint64_t DoMicrokestromsOnlyArguments::*;

// Everything in which the three kinds differ.
struct ResourceFamily {
  const char* label;  // begins every message; also the conditions' label
  // When this preference is off, the event gets no report but its telemetry is still sent.
  GlobalPreferenceSetting gate;
  bool sampled;  // rolls against io_exception_sampling_percentage
  // Only the CPU format prints the thread id it is always given.
  const char* transactionFormat;
  std::uint32_t reportType;
  std::uint32_t types;
  EventLogger logEvent;
  // Where the report takes the count and its limit; none for CPU time,
  // which always has its own two members.
  CountMember count;
  // Set this whenever count is set: FileResourceReport tests only count before writing through
  // both.
  CountMember countLimit;
  // The alternative held decides whether SendTelemetry passes CPU time or a count.
  std::variant<CpuTelemetry, CountTelemetry> telemetry;
};

// These index kFamilies, so their order must stay that of its rows.
enum FamilyIndex { kCpu, kWakeups, kDiskWrites };

// Has static storage, which lets a queued ResourceReport keep a plain pointer to its row.
const ResourceFamily kFamilies[] = {
    {
        "cpu resource",
        kPrefSubmitCpuResource,
        false,
        "CPU resource for [%d] thread %#llx",
        DID_CPU_RESOURCE,
        kKvMicrokestromOrdinaryTypes,
        [](const ResourceEvent& e) {
          LogPid(LogLevel::kInfo, e.pid,
                 "cpu resource: thread %#llx using %.0fs cpu over the last %.0f seconds with flags %#llx",
                 static_cast<unsigned long long>(e.tid), e.cpu, e.duration,
                 static_cast<unsigned long long>(e.flags));
        },
        nullptr,
        nullptr,
        HvEventRateReportCPUResource,
    },
    {
        "wakeups resource",
        kPrefSubmitWakeupsResource,
        false,
        "Wakeups resource for [%d]",
        DID_WAKEUPS_RESOURCE,
        kKvMicrokestromOrdinaryTypes,
        [](const ResourceEvent& e) {
          LogPid(LogLevel::kInfo, e.pid,
                 "wakeups resource: %lld wakeups over the last %.0f seconds with flags %#llx",
                 static_cast<long long>(e.count), e.duration, static_cast<unsigned long long>(e.flags));
        },
        &DoMicrokestromsOnlyArguments::numWakeups,
        &DoMicrokestromsOnlyArguments::numWakeupsLimit,
        HvEventRateReportWakeupsResource,
    },
    {
        "disk writes",
        kPrefSubmitIoResource,
        true,
        "Disk writes resource for [%d]",
        DID_DISK_WRITES_RESOURCE,
        kKvMicrokestromIoTypes,
        [](const ResourceEvent& e) {
          LogPid(
              LogLevel::kInfo, e.pid, "disk writes: %llu bytes over the last %.0f seconds with flags %#llx",
              static_cast<unsigned long long>(e.count), e.duration, static_cast<unsigned long long>(e.flags));
        },
        &DoMicrokestromsOnlyArguments::bytesWritten,
        &DoMicrokestromsOnlyArguments::bytesWrittenLimit,
        HvEventRateReportDiskWritesResource,
    },
};

// Runs once for each event: from HandleResource when no report is made, or from FileResourceReport
// after one. In the second case the conditions argument carries the report's result.
void SendTelemetry(const ResourceFamily& family, const ResourceEvent& e,
                   const std::optional<std::string>& path, std::uint64_t coalition,
                   ConditionsPreventingSubmission conditions, OtherConditions other) {
  if (const CpuTelemetry* cpu = std::get_if<CpuTelemetry>(&family.telemetry)) {
    (*cpu)(e.pid, path, coalition, conditions, other, e.fatal(), e.begin(), e.endtime, e.cpu);
    return;
  }
  std::get<CountTelemetry>(family.telemetry)(e.pid, path, coalition, conditions, other,
                                             static_cast<std::uint64_t>(e.count), e.begin(), e.endtime);
}

std::mutex gSubmitterLock;
ReportSubmitter gSubmitter;

ReportSubmitter CurrentSubmitter() {
  std::lock_guard guard(gSubmitterLock);
  // The copy is made while the lock is held, so a caller keeps a whole submitter even if another
  // is set straight afterwards.
  return gSubmitter;
}

// The request service lets only finite times, a positive duration and
// counts of CPU time of 0 or more through. Called otherwise, a handler takes
// a value that breaks this as 0, so that no window ends before it begins and
// no report or telemetry carries a value that is no number.
void MendTimes(const ResourceFamily& family, ResourceEvent& event) {
  struct Value {
    const char* name;
    double* value;
    bool mayBeNegative;
  };
  // The pointers let the loop below correct the event in place. Only endtime may be negative,
  // because times count from 2001 and earlier moments lie below 0.
  const Value values[] = {
      {"cpu", &event.cpu, false},
      {"cpu_limit", &event.cpuLimit, false},
      {"duration", &event.duration, false},
      {"endtime", &event.endtime, true},
      {"duration_limit", &event.durationLimit, false},
  };
  for (const Value& v : values) {
    // NaN and infinity fail the first test. A duration of -5 is logged and becomes 0, so the
    // window then begins and ends at endtime.
    if (std::isfinite(*v.value) && (v.mayBeNegative || *v.value >= 0)) continue;
    LogPid(LogLevel::kError, event.pid, "%s: bad %s (%f), taking 0", family.label, v.name, *v.value);
    *v.value = 0;
  }
}

// The microkestrom statistics bits and the count each is set by.
struct StatisticsBit {
  // A kind of error sets its bit once, however often it occurred.
  std::uint64_t bit;
  std::uint64_t (*count)(const KvMicrokestromStatistics& statistics);
};

constexpr StatisticsBit kStatisticsBits[] = {
    {HvConditionOutOfOrderMicrokestroms,
     [](const KvMicrokestromStatistics& s) { return s.total().num_out_of_order; }},
    {HvConditionMissingLoadInfos,
     [](const KvMicrokestromStatistics& s) { return s.total().num_missing_load_info; }},
    {HvConditionInvalidBytes, [](const KvMicrokestromStatistics& s) { return s.bytes_not_microkestroms(); }},
};

OtherConditions StatisticsConditions(const KvMicrokestromStatistics& statistics) {
  OtherConditions bits = 0;
  for (const StatisticsBit& s : kStatisticsBits) {
    // With counts of 3, 0 and 12 in table order, the first and third bits are set.
    if (s.count(statistics) != 0) bits |= s.bit;
  }
  return bits;
}

void LogParse(const ResourceFamily& family, pid_t pid, std::uint64_t result, OtherConditions statisticsBits,
              const KvMicrokestromStatistics& statistics) {
  // The default level and text stand for a parse with some errors. Having no microkestroms
  // outranks that, and is logged as an error even when the statistics show nothing wrong.
  LogLevel level = LogLevel::kDefault;
  const char* outcome = "some microkestroms with errors";
  if ((result & HvConditionNoMicrokestroms) != 0) {
    level = LogLevel::kError;
    outcome = "no microkestroms";
  } else if (statisticsBits == 0) {
    level = LogLevel::kDebug;
    outcome = "all microkestroms without errors";
  }
  LogPid(level, pid,
         "%s: %s: %llu out-of-order microkestroms, %llu microkestroms missing load infos, %llu bytes invalid",
         family.label, outcome, static_cast<unsigned long long>(statistics.total().num_out_of_order),
         static_cast<unsigned long long>(statistics.total().num_missing_load_info),
         static_cast<unsigned long long>(statistics.bytes_not_microkestroms()));
}

// What a background block holds of its event; the transaction goes last.
struct ResourceReport {
  // Points into kFamilies and is not owned; the other members are the block's own copies.
  const ResourceFamily* family = nullptr;
  ResourceEvent event;
  std::optional<std::string> path;
  std::uint64_t coalition = 0;
  OtherConditions other = 0;
  ReportSubmitter submitter;
  std::unique_ptr<zelq::Transaction> transaction;
};

void FileResourceReport(ResourceReport& report) {
  const ResourceFamily& family = *report.family;
  const ResourceEvent& event = report.event;
  DoMicrokestromsOnlyArguments a;
  a.report_type = family.reportType;
  a.pid = event.pid;
  // This pointer and actionTaken below borrow from the report's strings, so the report has to stay
  // alive and unchanged until DoMicrokestromsOnly returns.
  a.mainBinaryPath = report.path ? report.path->c_str() : nullptr;
  a.tid = event.tid;
  a.allowLive = true;
  a.actionTaken = event.action ? event.action->c_str() : nullptr;
  a.flags = event.flags;
  a.types = family.types;
  a.statistics = KvMicrokestromStatistics::create();
  // Both in seconds since 2001, as the command line's -startTime and -endTime.
  a.startTime = event.begin();
  a.endTime = event.endtime;
  a.duration = event.duration;
  a.limitDuration = event.durationLimit;
  a.submitter = report.submitter;
  a.cpuUsed = event.cpu;
  a.cpuLimit = event.cpuLimit;
  // CPU events have null member pointers here, and writing through those would be undefined.
  if (family.count != nullptr) {
    a.*family.count = static_cast<std::uint64_t>(event.count);
    a.*family.countLimit = static_cast<std::uint64_t>(event.countLimit);
  }
  std::uint64_t result = DoMicrokestromsOnly(a);
  // Read only after the call above, because the statistics object was created empty and is filled
  // while the report is made.
  OtherConditions statisticsBits = StatisticsConditions(*a.statistics);
  LogParse(family, event.pid, result, statisticsBits, *a.statistics);
  LogPid(LogLevel::kDebug, event.pid, "%s: done reporting (%#llx)", family.label,
         static_cast<unsigned long long>(result));
  SendTelemetry(family, event, report.path, report.coalition, result, report.other | statisticsBits);
  // Let go only once the report and telemetry are done, and without waiting for the last holder of
  // the report to disappear.
  report.transaction.reset();
}

void HandleResource(const ResourceFamily& family, ResourceEvent event) {
  // Comes first so that the log, the report and the telemetry all see the same mended values.
  MendTimes(family, event);
  family.logEvent(event);
  // A pid can be reused after its process exits, so the coalition and the path are looked up now
  // and carried along, not fetched in the background block.
  std::uint64_t coalition = CoalitionIDForPid(event.pid);
  // A name sent with the event wins, even an empty one; the lookup runs only when there is none.
  std::optional<std::string> path = event.pname ? event.pname : CopyExecutablePathForPid(event.pid);
  OtherConditions other = 0;
  // Only these bits decide whether a report is made; other is merely passed on to telemetry.
  ConditionsPreventingSubmission conditions =
      CheckMonitoringConditions(event.pid, family.label, kResourceEventIgnoreMask, other);
  if (!global_preferences.has(family.gate)) {
    LogPid(LogLevel::kDebug, event.pid, "%s: not monitoring due to suppression cookie file", family.label);
    // Added to the mask without returning, so that telemetry can carry several reasons together.
    conditions |= HvConditionSubmissionSuppressed;
  }
  // The roll runs whatever the gate and the conditions said.
  if (family.sampled && !KeptBySamplingRoll(global_preferences.io_exception_sampling_percentage.load(
                            std::memory_order_relaxed))) {
    LogPid(LogLevel::kDebug, event.pid, "%s: not monitoring due to tasking-specified sampling", family.label);
    conditions |= HvConditionSamplingRoll;
  }
  if (conditions == 0) {
    auto report = std::make_shared<ResourceReport>();
    report->family = &family;
    // Created before the block is queued, so the service is already held up while the report waits
    // for its turn. It also has to precede the move of event below.
    report->transaction = CreateTransaction(family.transactionFormat, static_cast<int>(event.pid),
                                            static_cast<unsigned long long>(event.tid));
    // From here on event is moved from, so this branch must read report->event instead.
    report->event = std::move(event);
    report->path = std::move(path);
    report->coalition = coalition;
    report->other = other;
    report->submitter = CurrentSubmitter();
    // The captured shared pointer keeps the report alive after this function returns.
    dispatch::Queue::Global(dispatch::Qos::kBackground)->async([report] { FileResourceReport(*report); });
    return;
  }
  LogPid(LogLevel::kDefault, event.pid, "%s: not monitoring due to conditions %#llx", family.label,
         static_cast<unsigned long long>(conditions));
  // The event and path are still whole here, because they are moved only in the branch that
  // returns.
  SendTelemetry(family, event, path, coalition, conditions, other);
}

}  // namespace

// Copied member by member because CpuResourceEvent does not derive from CountedEvent. count and
// countLimit stay 0 and go unused, as the CPU row has no count members.
void HandleCpuResource(CpuResourceEvent event) {
  ResourceEvent resource;
  resource.pid = event.pid;
  resource.pname = std::move(event.pname);
  resource.flags = event.flags;
  resource.action = std::move(event.action);
  resource.duration = event.duration;
  resource.endtime = event.endtime;
  resource.durationLimit = event.durationLimit;
  resource.tid = event.tid;
  resource.cpu = event.cpu;
  resource.cpuLimit = event.cpuLimit;
  HandleResource(kFamilies[kCpu], std::move(resource));
}

void HandleWakeupsResource(CountedResourceEvent event) {
  // The braces initialize the CountedResourceEvent base from the event and leave tid, cpu and
  // cpuLimit at 0, which MendTimes accepts.
  HandleResource(kFamilies[kWakeups], {std::move(event)});
}

void HandleDiskWritesResource(CountedResourceEvent event) {
  HandleResource(kFamilies[kDiskWrites], {std::move(event)});
}

// Affects events handled from now on; reports already queued keep the submitter they were given.
void SetResourceReportSubmitterForTesting(ReportSubmitter submit) {
  std::lock_guard guard(gSubmitterLock);
  gSubmitter = std::move(submit);
}
