// Why the sampling of a process ended, and what sampling covers.
#pragma once

#include <cstdint>

enum DoneMonitoringReason : std::uint8_t {
  kDoneMonitoringUnableToGatherSamples = 1,
  kDoneMonitoringProcessExited = 2,
  kDoneMonitoringTimerExpired = 3,
  kDoneMonitoringEventEnded = 4,
  kDoneMonitoringInterruptedByUser = 5,
  kDoneMonitoringMemoryPressure = 6,
  kDoneMonitoringSpinAlreadyTracked = 7,
  kDoneMonitoringNoHIDEvent = 8,
  kDoneMonitoringOverriddenByHighPriorityEvent = 9,
  kDoneMonitoringShouldNotMonitor = 10,
};

// The name of a reason; "unknown" outside 1..10.
const char* DoneMonitoringReasonName(std::int32_t reason);

// What a sampled process samples; a higher value covers more. 0 is no mode.
enum HvSamplingMode : std::uint8_t {
  kHvSamplingModeMainThreadsOfListedProcesses = 1,
  kHvSamplingModeListedProcesses = 2,
  kHvSamplingModeAllProcesses = 3,
};
