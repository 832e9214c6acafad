/*
 * Turns hang, resource-limit and exhaustion reports into signposts and an analytics event. Each
 * public wrapper packs its arguments into EventRateTimes and EventRateValues and goes through
 * _HvEventRateReportEvent, which drops the call when neither output is wanted, fills in a missing
 * coalition id or path, and queues a PendingEventRate. On the serial queue the block finds the
 * bundle identifier, converts the times to continuous ticks and hands everything to _Emit. What
 * differs between kinds sits in kEventRateKinds, so the EventRateType enumerators, that table and
 * the log array must keep the same order and size.
 */
#include "service/HvEventRate.h"

#include <array>
#include <atomic>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "core/MonitoringConditions.h"
#include "core/Transaction.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/dispatch/Queue.h"
#include "platform/oslog/SystemLog.h"
#include "platform/sys/Bundle.h"
#include "platform/vantrix/Analytics.h"

namespace {

constexpr char kEventRateSubsystem[] = "com.quennet.halvork";
constexpr char kEventRateQueueLabel[] = "com.quennet.halvork.eventrate";
// A decimal megabyte: 1048576 bytes divide to 1, and so do 1999999.
constexpr std::uint64_t kBytesPerMegabyte = 1000000;

// Which pair of times a kind carries.
enum class EventRateClock : std::uint8_t { kNone, kContinuous, kAbsolute, kWall };

// What a wrapper captures for the kind's signposts and payload; each kind
// reads the fields it has.
struct EventRateValues {
  std::uint64_t conditions = 0;
  std::uint64_t otherConditions = 0;
  // Repeats PendingEventRate::pid, because _Emit is given the values but not the pending item.
  pid_t pid = 0;
  // Set and read for the CPU kind alone; for the other kinds it stays false and is not sent.
  bool fatal = false;
  double cpuUsedSeconds = 0;
  std::uint64_t count = 0;  // wakeups, bytes written, descriptors or ports
  std::uint64_t limit = 0;  // of descriptors or ports
};

using SignpostArguments = std::vector<oslog::SignpostArgument>;

// One row per kind, holding what _Emit and _Payload need to treat all kinds with the same code.
// The clock decides between an interval and a single signpost, and the two callbacks add the
// arguments and payload entries that only this kind has.
struct EventRateKind {
  std::string_view name;  // also the signpost name
  std::string_view category;
  // Passed to the log as a C string through data(), so it has to stay a view of a whole,
  // null-terminated literal.
  std::string_view event;
  EventRateClock clock;
  std::string_view message;  // of the begin signpost, or of the single one
  // Called between the pid and the condition bits, so what it appends must match, in number, order
  // and type, the conversions at that place in the kind's message.
  void (*signpostExtras)(const EventRateValues& values, SignpostArguments& arguments);
  void (*payloadExtras)(const EventRateValues& values, vantrix::AnalyticsPayload& payload);
};

// The conversions are filled by position from the argument list _Emit builds: bundle identifier,
// begin time, coalition id, pid, the kind's extras (none here), conditions, other conditions.
// Changing the order here means changing it there and in the other messages.
constexpr std::string_view kIntervalMessage =
    "BundleIdOverride=%{public, signpost.description:attribute}@ %{public, "
    "signpost.description:begin_time}llu "
    "cid=%{public,name=cid}llu pid=%{public,name=pid}u "
    "conditionsPreventingSubmission=%{public,name=conditionsPreventingSubmission}#llx "
    "otherConditions=%{public,name=otherConditions}#llx enableTelemetry=YES ";
constexpr std::string_view kCPUResourceMessage =
    "BundleIdOverride=%{public,signpost.description:attribute}@ %{public,signpost.description:begin_time}llu "
    "cid=%{public,name=cid}llu pid=%{public,name=pid}u fatal=%{public,name=fatal}d "
    "cpuUsed=%{public,name=cpuUsed}.0f "
    "conditionsPreventingSubmission=%{public,name=conditionsPreventingSubmission}#llx "
    "otherConditions=%{public,name=otherConditions}#llx enableTelemetry=YES ";
constexpr std::string_view kWakeupsResourceMessage =
    "BundleIdOverride=%{public, signpost.description:attribute}@ %{public, "
    "signpost.description:begin_time}llu "
    "cid=%{public,name=cid}llu pid=%{public,name=pid}u numWakeups=%{public,name=numWakeups}llu "
    "conditionsPreventingSubmission=%{public,name=conditionsPreventingSubmission}#llx "
    "otherConditions=%{public,name=otherConditions}#llx enableTelemetry=YES ";
constexpr std::string_view kDiskWritesResourceMessage =
    "BundleIdOverride=%{public, signpost.description:attribute}@ %{public, "
    "signpost.description:begin_time}llu "
    "cid=%{public,name=cid}llu pid=%{public,name=pid}u ioMB=%{public,name=ioMB}llu "
    "conditionsPreventingSubmission=%{public,name=conditionsPreventingSubmission}#llx "
    "otherConditions=%{public,name=otherConditions}#llx enableTelemetry=YES ";
// Has no begin_time conversion, unlike the interval messages: the kind's clock is kNone, so _Emit
// leaves the begin tick out of the arguments.
constexpr std::string_view kFileDescriptorExhaustionMessage =
    "BundleIdOverride=%{public, signpost.description:attribute}@ cid=%{public,name=cid}llu "
    "pid=%{public,name=pid}u numFDs=%{public,name=numFDs}llu numFDsLimit=%{public,name=numFDsLimit}llu "
    "conditionsPreventingSubmission=%{public,name=conditionsPreventingSubmission}#llx "
    "otherConditions=%{public,name=otherConditions}#llx enableTelemetry=YES ";
constexpr std::string_view kPortExhaustionMessage =
    "BundleIdOverride=%{public, signpost.description:attribute}@ cid=%{public,name=cid}llu "
    "pid=%{public,name=pid}u numPorts=%{public,name=numPorts}llu "
    "numPortsLimit=%{public,name=numPortsLimit}llu "
    "conditionsPreventingSubmission=%{public,name=conditionsPreventingSubmission}#llx "
    "otherConditions=%{public,name=otherConditions}#llx enableTelemetry=YES ";
// Carries the end time alone; the process, coalition and conditions have already gone out with the
// begin signpost.
constexpr std::string_view kEndMessage = "%{public, signpost.description:end_time}llu";

// Two overloads share this name so that a table row can use it for both callbacks; the type of the
// function pointer picks the right one.
void NoExtras(const EventRateValues&, SignpostArguments&) {}
void NoExtras(const EventRateValues&, vantrix::AnalyticsPayload&) {}

// Serves both exhaustion kinds, whose messages each take the current number first and the limit
// second.
void CountAndLimit(const EventRateValues& values, SignpostArguments& arguments) {
  arguments.emplace_back(values.count);
  arguments.emplace_back(values.limit);
}

// Indexed by EventRateType.
const std::array<EventRateKind, 9> kEventRateKinds = {{
    {"Hang", "HangTelemetry", "com.quennet.halvork.forcequitwhileunresponsive", EventRateClock::kContinuous,
     kIntervalMessage, NoExtras, NoExtras},
    {"SlowHIDResponse", "SpinTelemetry", "com.quennet.halvork.slowhidresponse", EventRateClock::kAbsolute,
     kIntervalMessage, NoExtras, NoExtras},
    {"CPUResource", "CPUResourceTelemetry", "com.quennet.halvork.cpuusageresource", EventRateClock::kWall,
     kCPUResourceMessage,
     [](const EventRateValues& values, SignpostArguments& arguments) {
       // Passed as an int because the message formats it with a d conversion.
       arguments.emplace_back(values.fatal ? 1 : 0);
       // Halves away from zero; the format's own rounding would take them to even.
       arguments.emplace_back(std::round(values.cpuUsedSeconds));
     },
     [](const EventRateValues& values, vantrix::AnalyticsPayload& payload) {
       // The payload keeps the fraction that the signpost rounds off: 2.5 seconds go out as 2.5
       // here and as 3 there.
       payload.emplace_back("CpuUsedS", values.cpuUsedSeconds);
     }},
    {"WakeupsResource", "WakeupsResourceTelemetry", "com.quennet.halvork.wakeupsresource",
     EventRateClock::kWall, kWakeupsResourceMessage,
     [](const EventRateValues& values, SignpostArguments& arguments) {
       arguments.emplace_back(values.count);
     },
     [](const EventRateValues& values, vantrix::AnalyticsPayload& payload) {
       payload.emplace_back("NumWakeups", values.count);
     }},
    {"DiskWritesResource", "DiskWritesResourceTelemetry", "com.quennet.halvork.diskwritesresource",
     EventRateClock::kWall, kDiskWritesResourceMessage,
     [](const EventRateValues& values, SignpostArguments& arguments) {
       // Integer division drops the remainder, so 2999999 bytes show as 2 and anything under
       // 1000000 as 0. The payload carries the exact byte count.
       arguments.emplace_back(values.count / kBytesPerMegabyte);
     },
     [](const EventRateValues& values, vantrix::AnalyticsPayload& payload) {
       payload.emplace_back("Bytes", values.count);
     }},
    {"FileDescriptorExhaustion", "FileDescriptorExhaustion", "com.quennet.halvork.filedescriptorexhaustion",
     EventRateClock::kNone, kFileDescriptorExhaustionMessage, CountAndLimit,
     [](const EventRateValues& values, vantrix::AnalyticsPayload& payload) {
       payload.emplace_back("NumFileDescriptors", values.count);
       payload.emplace_back("NumFileDescriptorsLimit", values.limit);
     }},
    {"PortExhaustion", "PortExhaustion", "com.quennet.halvork.portexhaustion", EventRateClock::kNone,
     kPortExhaustionMessage, CountAndLimit,
     [](const EventRateValues& values, vantrix::AnalyticsPayload& payload) {
       payload.emplace_back("NumPorts", values.count);
       payload.emplace_back("NumPortsLimit", values.limit);
     }},
    {"StuckApp", "StuckApp", "com.quennet.halvork.stuckapp", EventRateClock::kAbsolute, kIntervalMessage,
     NoExtras, NoExtras},
    {"ServiceWatchdog", "ServiceWatchdog", "com.quennet.halvork.servicewatchdog", EventRateClock::kAbsolute,
     kIntervalMessage, NoExtras, NoExtras},
}};

// A value past the last kind falls back to row 0, the Hang kind, instead of reading beyond the
// table: 9 gives index 0, while 8 still gives ServiceWatchdog.
const EventRateKind& KindOf(EventRateType type) {
  auto index = static_cast<std::size_t>(type);
  return kEventRateKinds[index < kEventRateKinds.size() ? index : 0];
}

// The log handle of each kind, in the order of the kinds.
const std::array<oslog::SystemLog*, 9>& CreateEventRateLogs() {
  // A function-local static is initialized once even when several threads make the first call
  // together, which matters because reports may come from any thread. Its size is written out
  // separately from the table's, so a new kind has to raise both.
  static const std::array<oslog::SystemLog*, 9> logs = [] {
    std::array<oslog::SystemLog*, 9> made{};
    for (std::size_t i = 0; i < made.size(); ++i) {
      // Only the address is kept, so the handle behind the returned reference must stay alive as
      // long as reports can be made.
      made[i] = &oslog::SystemLog::forCategory(kEventRateSubsystem, kEventRateKinds[i].category);
    }
    return made;
  }();
  return logs;
}

// Atomic because reports read these pointers on their own threads. Relaxed order is enough, as
// each pointer is used by itself and announces no other data.
std::atomic<std::uint64_t (*)(pid_t)> gCoalitionIdForPid{CoalitionIDForPid};
std::atomic<std::optional<std::string> (*)(pid_t)> gExecutablePathForPid{CopyExecutablePathForPid};

// One reported event on its way to the queue. It owns its path, time stamp
// and transaction, and gives them up once it has run.
struct PendingEventRate {
  pid_t pid = 0;
  // Empty when neither the caller nor the lookup had a path; the item then has no bundle
  // identifier and sends no analytics event.
  std::optional<std::string> path;
  std::uint64_t coalitionId = 0;
  EventRateTimes times;
  // Taken when the report is made, not when the block runs, so time spent waiting in the queue
  // does not shift the converted times.
  std::shared_ptr<KvTimestamp> now;
  // Not owned: it points to a handle from the static log array.
  const oslog::SystemLog* log = nullptr;
  std::unique_ptr<zelq::Transaction> transaction;
  EventRateType type = EventRateType::kHang;
  EventRateValues values;
};

// Gives nothing when there is no path or no bundle for the executable. _Emit still sends signposts
// in that case but skips the analytics event.
std::optional<std::string> _BundleIdentifierForPath(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  std::optional<sys::Bundle> bundle = sys::BundleForExecutable(*path);
  if (!bundle) return std::nullopt;
  return bundle->identifier;
}

// The wall-clock kinds count the span between the times the client gave;
// the mach-time kinds the ticks between begin and end.
double _Duration(EventRateClock clock, const EventRateTimes& times, const EventRateSpan& span) {
  // Uses the client's own times rather than the converted span, which may have been cut off at 0
  // or at now. Wall times 100.0 and 190.0 give 90.0 seconds even if the begin lies before boot.
  if (clock == EventRateClock::kWall) return times.endWall - times.beginWall;
  return KvSecondsFromMachTimeUsingLiveTimebase(span.end - span.begin);
}

// Builds the entries shared by all kinds around the kind's own ones. It runs from the lambda given
// to the analytics call, so the caller must already have made sure that there is a bundle
// identifier.
vantrix::AnalyticsPayload _Payload(const EventRateKind& kind, const EventRateValues& values,
                                   std::uint64_t coalitionId, const std::string& bundleId, double duration) {
  vantrix::AnalyticsPayload payload;
  payload.emplace_back("BundleID", bundleId);
  // Goes out as text, 512 as "512", whereas the condition bits below are passed as numbers.
  payload.emplace_back("CoalitionID", std::to_string(coalitionId));
  // The exhaustion kinds describe a moment and have no time span, so they leave the key out rather
  // than report a zero duration.
  if (kind.clock != EventRateClock::kNone) payload.emplace_back("Duration", duration);
  kind.payloadExtras(values, payload);
  payload.emplace_back("ConditionsPreventingSubmission", values.conditions);
  payload.emplace_back("OtherConditions", values.otherConditions);
  return payload;
}

// Sends the kind's signposts and analytics event; begin and end are
// mach-continuous ticks.
void _Emit(const EventRateKind& kind, const EventRateValues& values, const oslog::SystemLog& log,
           std::uint64_t coalitionId, const std::optional<std::string>& bundleId, const EventRateSpan& span,
           double duration) {
  // A kind with a clock gets a begin and an end signpost; one without gets a single event
  // signpost.
  bool interval = kind.clock != EventRateClock::kNone;
  // Needs its own check, because an item is also queued when only the analytics event is wanted.
  if (log.signpostsEnabled()) {
    // The order of the arguments from here on is the order of the conversions in kind.message. The
    // identifier is passed even when empty, so that the later arguments keep their places.
    SignpostArguments arguments{bundleId};
    // Only the interval messages have a conversion for this; added for an exhaustion kind, it
    // would push every later argument one place along.
    if (interval) arguments.emplace_back(span.begin);
    arguments.emplace_back(coalitionId);
    arguments.emplace_back(static_cast<std::uint32_t>(values.pid));
    kind.signpostExtras(values, arguments);
    arguments.emplace_back(values.conditions);
    arguments.emplace_back(values.otherConditions);
    // The event is already over, so the real times travel as arguments and not as the moment of
    // sending. The exclusive id expects one open interval per name and log at a time; the serial
    // queue keeps to this by sending begin and end back to back within one item.
    log.sendSignpost(interval ? oslog::SignpostType::kBegin : oslog::SignpostType::kEvent, kind.name,
                     oslog::kSignpostIdExclusive, kind.message, arguments);
  }
  if (interval && log.signpostsEnabled()) {
    const oslog::SignpostArgument end[] = {span.end};
    log.sendSignpost(oslog::SignpostType::kEnd, kind.name, oslog::kSignpostIdExclusive, kEndMessage, end);
  }
  // Leaves before a payload is built when it could not be used. The test of bundleId also covers
  // the dereference inside the lambda below.
  if (!vantrix::AnalyticsIsPresent() || !vantrix::AnalyticsIsEventUsed(kind.event) || !bundleId) return;
  // The lambda captures by reference, so it has to run, if at all, before this call returns.
  Status sent = vantrix::AnalyticsSendEventLazy(
      kind.event, [&] { return _Payload(kind, values, coalitionId, *bundleId, duration); });
  if (!sent)
    LogPid(LogLevel::kDebug, values.pid, "Unable to send %s: %s", kind.event.data(), sent.describe().c_str());
}

// Runs on the event-rate queue, one item at a time. It does the bundle lookup and the sending
// there, away from the thread that made the report.
void _HvEventRateReportEvent_block_invoke(PendingEventRate& item) {
  const EventRateKind& kind = KindOf(item.type);
  std::optional<std::string> bundleId = _BundleIdentifierForPath(item.path);
  std::optional<EventRateSpan> continuousTimes = EventRateContinuousSpan(item.times, *item.now);
  double duration = 0.0;
  // Without a usable pair the event is still counted: the error is logged, and the item goes on
  // with a span of 0 to 0 and a duration of 0.
  if (continuousTimes) {
    duration = _Duration(kind.clock, item.times, *continuousTimes);
  } else {
    const EventRateTimes& t = item.times;
    LogPid(LogLevel::kError, item.pid, "%s: No matching timestamps provided: %llu-%llu, %llu-%llu, %.2f-%.2f",
           "continuousTimes", static_cast<unsigned long long>(t.beginContinuous),
           static_cast<unsigned long long>(t.endContinuous), static_cast<unsigned long long>(t.beginAbsolute),
           static_cast<unsigned long long>(t.endAbsolute), t.beginWall, t.endWall);
    continuousTimes = EventRateSpan{};
  }
  _Emit(kind, item.values, *item.log, item.coalitionId, bundleId, *continuousTimes, duration);
  // Released only after _Emit has returned, so the transaction covers the sending. Resetting the
  // members here ties their end to the finished work, not to the moment the last copy of the
  // lambda lets go of the shared item.
  item.transaction.reset();
  item.path.reset();
  item.now.reset();
}

// The common path of all wrappers, up to the queue. It runs on the caller's thread and returns
// without waiting for the item.
void _HvEventRateReportEvent(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                             EventRateType type, const EventRateTimes& times, const EventRateValues& values) {
  // Each wrapper passes a fixed enumerator, which keeps this direct index within the nine entries.
  const oslog::SystemLog* log = CreateEventRateLogs()[static_cast<std::size_t>(type)];
  // Comes before the lookups, the time stamp and the transaction, so a kind that nobody collects
  // costs only these two checks. Either output alone is enough to go on.
  if (!log->signpostsEnabled() && !IsAnalyticsEventUsed(type)) return;
  // Looked up now and not on the queue: by the time the block runs, the process may have exited
  // and the system may have given its pid to another one.
  if (coalitionId == 0) coalitionId = gCoalitionIdForPid.load(std::memory_order_relaxed)(pid);
  if (!path) path = gExecutablePathForPid.load(std::memory_order_relaxed)(pid);
  // The item holds a unique_ptr and cannot be copied; sharing it lets the lambda below be copied
  // all the same.
  auto item = std::make_shared<PendingEventRate>();
  item->pid = pid;
  item->path = std::move(path);
  item->coalitionId = coalitionId;
  item->times = times;
  item->now = KvTimestamp::timestamp();
  item->log = log;
  // Created before the item is queued, so the transaction is already held while the item waits.
  item->transaction =
      CreateTransaction("Event rate report for [%d] type %lu", pid, static_cast<unsigned long>(type));
  item->type = type;
  item->values = values;
  CreateEventRateQueue()->async([item] { _HvEventRateReportEvent_block_invoke(*item); });
}

// Fills in what the kinds have in common. The fatal flag and the CPU seconds keep their defaults,
// and HvEventRateReportCPUResource sets them afterwards.
EventRateValues _Values(pid_t pid, std::uint64_t conditions, std::uint64_t otherConditions,
                        std::uint64_t count = 0, std::uint64_t limit = 0) {
  return EventRateValues{.conditions = conditions,
                         .otherConditions = otherConditions,
                         .pid = pid,
                         .count = count,
                         .limit = limit};
}

// The wrappers of the kinds that differ only in their type.
void _ReportAbsolutePair(EventRateType type, pid_t pid, std::optional<std::string> path,
                         std::uint64_t coalitionId, std::uint64_t conditions, std::uint64_t otherConditions,
                         std::uint64_t beginAbsolute, std::uint64_t endAbsolute) {
  // The pairs not named here stay zero, which makes EventRateContinuousSpan pass over the
  // continuous pair and take the absolute one.
  _HvEventRateReportEvent(pid, std::move(path), coalitionId, type,
                          {.beginAbsolute = beginAbsolute, .endAbsolute = endAbsolute},
                          _Values(pid, conditions, otherConditions));
}

void _ReportCountOverWallSpan(EventRateType type, pid_t pid, std::optional<std::string> path,
                              std::uint64_t coalitionId, std::uint64_t conditions,
                              std::uint64_t otherConditions, std::uint64_t count, double beginWall,
                              double endWall) {
  // Gives the wall pair alone, so the signpost times are counted back from now while the duration
  // comes straight from these seconds.
  _HvEventRateReportEvent(pid, std::move(path), coalitionId, type,
                          {.beginWall = beginWall, .endWall = endWall},
                          _Values(pid, conditions, otherConditions, count));
}

void _ReportCountAndLimit(EventRateType type, pid_t pid, std::optional<std::string> path,
                          std::uint64_t coalitionId, std::uint64_t conditions, std::uint64_t otherConditions,
                          std::uint64_t count, std::uint64_t limit) {
  // The empty braces leave all times zero, which EventRateContinuousSpan accepts as an event
  // without a span, so no error is logged.
  _HvEventRateReportEvent(pid, std::move(path), coalitionId, type, {},
                          _Values(pid, conditions, otherConditions, count, limit));
}

// Counts back from now: a wall time in the future is now, one before boot
// is the clock's zero.
std::uint64_t _ContinuousFromWall(double wall, const KvTimestamp& now) {
  std::uint64_t ago = KvMachTimeFromSecondsUsingLiveTimebase(now.wallTime() - wall);
  // The test keeps the unsigned subtraction from wrapping. With now at 1000 ticks, an event 300
  // ticks ago gives 700, and one 1200 ticks ago gives 0.
  return ago >= now.machContTime() ? 0 : now.machContTime() - ago;
}

}  // namespace

std::optional<EventRateSpan> EventRateContinuousSpan(const EventRateTimes& times, const KvTimestamp& now) {
  // Needs no conversion, so it comes first. A half-filled pair does not stop the search: a later
  // pair that is complete is still used.
  if (times.beginContinuous != 0 && times.endContinuous != 0) {
    return EventRateSpan{times.beginContinuous, times.endContinuous};
  }
  if (times.beginAbsolute != 0 && times.endAbsolute != 0) {
    // The continuous clock runs on during sleep and the absolute one does not, so their difference
    // is the time slept since boot. With now at 1000 and 700 the pair 500 to 600 moves by 300 to
    // 800 to 900. Both ends get the same shift, so the length is unchanged.
    std::uint64_t asleep = now.machContTime() - now.machAbsTime();
    return EventRateSpan{times.beginAbsolute + asleep, times.endAbsolute + asleep};
  }
  if (times.beginWall != 0 && times.endWall != 0) {
    return EventRateSpan{_ContinuousFromWall(times.beginWall, now), _ContinuousFromWall(times.endWall, now)};
  }
  // Reached when no pair is complete, and tells an event without times from one with half a pair.
  // A begin wall time of 5.0 with an end of 0 gives nothing, which the block logs as an error.
  bool allZero = times.beginContinuous == 0 && times.endContinuous == 0 && times.beginAbsolute == 0 &&
                 times.endAbsolute == 0 && times.beginWall == 0 && times.endWall == 0;
  if (allZero) return EventRateSpan{};
  return std::nullopt;
}

// Asked on the caller's thread to decide whether a report is worth queuing; _Emit asks again for
// the same event name before sending.
bool IsAnalyticsEventUsed(EventRateType type) {
  return vantrix::AnalyticsIsEventUsed(KindOf(type).event);
}

const std::shared_ptr<dispatch::Queue>& CreateEventRateQueue() {
  // Serial execution keeps the events in call order and the begin and end signposts of one item
  // together. The background class lets the system favour more urgent work.
  static const std::shared_ptr<dispatch::Queue> queue =
      dispatch::Queue::createSerial(kEventRateQueueLabel, dispatch::Qos::kBackground);
  return queue;
}

// Replaces both lookups, so a caller that wants to change one has to pass the other as well. The
// two stores are separate, and a report running at the same time could see one new and one old
// function.
void HvEventRateSetProcessLookups(const HvEventRateProcessLookups& lookups) {
  gCoalitionIdForPid.store(lookups.coalitionIdForPid, std::memory_order_relaxed);
  gExecutablePathForPid.store(lookups.executablePathForPid, std::memory_order_relaxed);
}

// The only wrapper that hands over continuous ticks, which reach the signposts unchanged.
void HvEventRateReportHang(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                           std::uint64_t conditions, std::uint64_t otherConditions,
                           std::uint64_t beginContinuous, std::uint64_t endContinuous) {
  _HvEventRateReportEvent(pid, std::move(path), coalitionId, EventRateType::kHang,
                          {.beginContinuous = beginContinuous, .endContinuous = endContinuous},
                          _Values(pid, conditions, otherConditions));
}

// Takes absolute ticks, which stand still during sleep; they are moved to the continuous clock
// once the item runs.
void HvEventRateReportSlowHIDResponse(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                      std::uint64_t conditions, std::uint64_t otherConditions,
                                      std::uint64_t beginAbsolute, std::uint64_t endAbsolute) {
  _ReportAbsolutePair(EventRateType::kSlowHIDResponse, pid, std::move(path), coalitionId, conditions,
                      otherConditions, beginAbsolute, endAbsolute);
}

void HvEventRateReportCPUResource(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                  std::uint64_t conditions, std::uint64_t otherConditions, bool fatal,
                                  double beginWall, double endWall, double cpuUsedSeconds) {
  // Starts from the shared values and adds the two fields that only this kind's callbacks read,
  // which is why it does not use _ReportCountOverWallSpan.
  EventRateValues values = _Values(pid, conditions, otherConditions);
  values.fatal = fatal;
  values.cpuUsedSeconds = cpuUsedSeconds;
  _HvEventRateReportEvent(pid, std::move(path), coalitionId, EventRateType::kCPUResource,
                          {.beginWall = beginWall, .endWall = endWall}, values);
}

void HvEventRateReportWakeupsResource(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                      std::uint64_t conditions, std::uint64_t otherConditions,
                                      std::uint64_t wakeups, double beginWall, double endWall) {
  // The number of wakeups travels as the generic count and goes unscaled to both the signpost and
  // the payload.
  _ReportCountOverWallSpan(EventRateType::kWakeupsResource, pid, std::move(path), coalitionId, conditions,
                           otherConditions, wakeups, beginWall, endWall);
}

void HvEventRateReportDiskWritesResource(pid_t pid, std::optional<std::string> path,
                                         std::uint64_t coalitionId, std::uint64_t conditions,
                                         std::uint64_t otherConditions, std::uint64_t bytesWritten,
                                         double beginWall, double endWall) {
  // The count is in bytes here; only the signpost callback turns it into megabytes.
  _ReportCountOverWallSpan(EventRateType::kDiskWritesResource, pid, std::move(path), coalitionId, conditions,
                           otherConditions, bytesWritten, beginWall, endWall);
}

void HvEventRateReportFileDescriptorExhaustion(pid_t pid, std::optional<std::string> path,
                                               std::uint64_t coalitionId, std::uint64_t conditions,
                                               std::uint64_t otherConditions, std::uint64_t descriptors,
                                               std::uint64_t limit) {
  // Has no times to pass, so the result is one event signpost and a payload without a duration.
  _ReportCountAndLimit(EventRateType::kFileDescriptorExhaustion, pid, std::move(path), coalitionId,
                       conditions, otherConditions, descriptors, limit);
}

void HvEventRateReportPortExhaustion(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                     std::uint64_t conditions, std::uint64_t otherConditions,
                                     std::uint64_t ports, std::uint64_t limit) {
  // The ports use the same two generic fields as the descriptors; the kind's message and payload
  // keys give them their names.
  _ReportCountAndLimit(EventRateType::kPortExhaustion, pid, std::move(path), coalitionId, conditions,
                       otherConditions, ports, limit);
}

void HvEventRateReportStuckApp(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                               std::uint64_t conditions, std::uint64_t otherConditions,
                               std::uint64_t beginAbsolute, std::uint64_t endAbsolute) {
  // Shares the interval message and the empty extras with the slow-HID kind; the type alone
  // selects another log category and event name.
  _ReportAbsolutePair(EventRateType::kStuckApp, pid, std::move(path), coalitionId, conditions,
                      otherConditions, beginAbsolute, endAbsolute);
}

void HvEventRateReportServiceWatchdog(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                      std::uint64_t conditions, std::uint64_t otherConditions,
                                      std::uint64_t beginAbsolute, std::uint64_t endAbsolute) {
  // An absolute pair as for a stuck app, so the duration is the tick difference in seconds and
  // leaves out time asleep.
  _ReportAbsolutePair(EventRateType::kServiceWatchdog, pid, std::move(path), coalitionId, conditions,
                      otherConditions, beginAbsolute, endAbsolute);
}
