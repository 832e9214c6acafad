/*
 * Looks up a reason's text in a table ordered like the enum.
 */
#include "core/DoneMonitoringReason.h"

const char* DoneMonitoringReasonName(std::int32_t reason) {
  static const char* const kNames[] = {
      "unable to gather samples",
      "process exited",
      "timer expired",
      "event ended",
      "interrupted by user",
      "memory pressure",
      "spin already tracked",
      "no HID event",
      "overridden by high priority event",
      "should not monitor",
  };
  // Unsigned wrap lets one comparison reject both ends: 0 becomes 4294967295, while 10 becomes
  // index 9.
  auto index = static_cast<std::uint32_t>(reason - 1);
  return index < 10 ? kNames[index] : "unknown";
}
