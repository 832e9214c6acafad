// The analytics framework of the platform: events with small payloads that a
// collector gathers from the whole machine. On Linux a collector keeps its
// state in the root-owned directory kVantrixDirectory: which events it
// gathers, and a spool it reads events from, one JSON line each.
//
// The framework is bound weakly: without the directory (absent, or not
// root's alone) it is not there, and nothing is ever collected or sent. The
// directory and the list of collected events are looked at once per process,
// so asking is cheap on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/sys/Status.h"

namespace vantrix {

inline constexpr char kVantrixDirectory[] = "/var/db/vantrix";
// "key=value" lines (sys::ReadTrustedKeyValueFile): an event is collected when
// its name has the value "1", "true" or "yes".
inline constexpr char kVantrixCollectedPath[] = "/var/db/vantrix/collected.conf";
// Appended to, never rewritten: {"event":NAME,"payload":{KEY:VALUE,...}}.
inline constexpr char kVantrixSpoolPath[] = "/var/db/vantrix/events.jsonl";

// A payload value: a string, an unsigned integer written exactly (all 64
// bits), or a double (written with a fraction or exponent, null when not
// finite).
using AnalyticsValue = std::variant<std::string, std::uint64_t, double>;
// Entries in the order they are written.
using AnalyticsPayload = std::vector<std::pair<std::string, AnalyticsValue>>;
using AnalyticsPayloadBuilder = std::function<AnalyticsPayload()>;

// Whether the framework is there at all.
bool AnalyticsIsPresent();

// Whether the event is being collected; false without the framework.
bool AnalyticsIsEventUsed(std::string_view eventName);

// Sends the event when it is collected, calling builder for its payload only
// then; ok when it was spooled or is not collected. Fails with the errno of
// the failed open or write, EPERM for a spool or directory that is not root's
// alone, EIO for a short write.
Status AnalyticsSendEventLazy(std::string_view eventName, const AnalyticsPayloadBuilder& builder);

// The spool line of one event, newline included.
std::string AnalyticsEventLine(std::string_view eventName, const AnalyticsPayload& payload);

}  // namespace vantrix
