// Event-rate telemetry: every resource-limit and exhaustion event that
// reaches the service is counted, whether or not a report comes of it. One
// event gives signposts on the log category of its kind and an analytics
// event, both carrying the process, its coalition, the event's time span and
// the two condition-bit sets of the monitoring conditions (taken here as
// plain 64-bit sets).
//
// The wrappers are callable from any thread and never wait: they take what
// they need and queue the sending on the one serial background queue
// "com.quennet.halvork.eventrate", holding a keep-alive transaction until it
// has run, in the order of the calls. When nobody collects the kind's
// signposts or analytics event, a call does nothing at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KvTimestamp;
namespace dispatch {
class Queue;
}

enum class EventRateType : std::uint64_t {
  kHang = 0,
  kSlowHIDResponse = 1,
  kCPUResource = 2,
  kWakeupsResource = 3,
  kDiskWritesResource = 4,
  kFileDescriptorExhaustion = 5,
  kPortExhaustion = 6,
  kStuckApp = 7,
  kServiceWatchdog = 8,
};

// Every wrapper takes the pid, the path the request named (nothing: the
// pid's executable path), the coalition id (0: looked up from the pid), and
// the conditions that prevented a report and the other conditions of the
// event. Time pairs are mach-continuous or mach-absolute ticks, or wall
// clock seconds since 2001-01-01 UTC; a pair counts when both are non-zero.
void HvEventRateReportHang(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                           std::uint64_t conditions, std::uint64_t otherConditions,
                           std::uint64_t beginContinuous, std::uint64_t endContinuous);
void HvEventRateReportSlowHIDResponse(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                      std::uint64_t conditions, std::uint64_t otherConditions,
                                      std::uint64_t beginAbsolute, std::uint64_t endAbsolute);
void HvEventRateReportCPUResource(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                  std::uint64_t conditions, std::uint64_t otherConditions, bool fatal,
                                  double beginWall, double endWall, double cpuUsedSeconds);
void HvEventRateReportWakeupsResource(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                      std::uint64_t conditions, std::uint64_t otherConditions,
                                      std::uint64_t wakeups, double beginWall, double endWall);
void HvEventRateReportDiskWritesResource(pid_t pid, std::optional<std::string> path,
                                         std::uint64_t coalitionId, std::uint64_t conditions,
                                         std::uint64_t otherConditions, std::uint64_t bytesWritten,
                                         double beginWall, double endWall);
void HvEventRateReportFileDescriptorExhaustion(pid_t pid, std::optional<std::string> path,
                                               std::uint64_t coalitionId, std::uint64_t conditions,
                                               std::uint64_t otherConditions, std::uint64_t descriptors,
                                               std::uint64_t limit);
void HvEventRateReportPortExhaustion(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                     std::uint64_t conditions, std::uint64_t otherConditions,
                                     std::uint64_t ports, std::uint64_t limit);
void HvEventRateReportStuckApp(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                               std::uint64_t conditions, std::uint64_t otherConditions,
                               std::uint64_t beginAbsolute, std::uint64_t endAbsolute);
void HvEventRateReportServiceWatchdog(pid_t pid, std::optional<std::string> path, std::uint64_t coalitionId,
                                      std::uint64_t conditions, std::uint64_t otherConditions,
                                      std::uint64_t beginAbsolute, std::uint64_t endAbsolute);

// Whether the analytics event of the kind is being collected; false without
// the analytics framework. A value outside the kinds asks for the Hang event.
bool IsAnalyticsEventUsed(EventRateType type);

// The queue the sending runs on, made on first use. Work queued after the
// reports has run once it runs.
const std::shared_ptr<dispatch::Queue>& CreateEventRateQueue();

// The three time pairs of one event, as a report takes them.
struct EventRateTimes {
  std::uint64_t beginContinuous = 0;
  std::uint64_t endContinuous = 0;
  std::uint64_t beginAbsolute = 0;
  std::uint64_t endAbsolute = 0;
  double beginWall = 0;
  double endWall = 0;
};

// An event's span in mach-continuous ticks.
struct EventRateSpan {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const EventRateSpan&) const = default;
};

// The first pair that counts, in mach-continuous ticks as of now: a
// continuous pair as it is, an absolute pair moved by the time now spent
// asleep, a wall-clock pair counted back from now and kept within [0, now]
// (a time in the future is now, one before boot is 0); all times zero give
// 0 to 0. Nothing when only half of a pair is given.
std::optional<EventRateSpan> EventRateContinuousSpan(const EventRateTimes& times, const KvTimestamp& now);

// How a report learns what the system knows of a process: its coalition
// (0 when it cannot be read) and its executable path. By default the
// monitoring conditions' CoalitionIDForPid and CopyExecutablePathForPid;
// tests set their own. Set before the first report; read by every report
// afterwards.
struct HvEventRateProcessLookups {
  std::uint64_t (*coalitionIdForPid)(pid_t pid);
  std::optional<std::string> (*executablePathForPid)(pid_t pid);
};
void HvEventRateSetProcessLookups(const HvEventRateProcessLookups& lookups);
