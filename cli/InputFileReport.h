// The pieces of the input-file mode that decide something from the settings
// and the store alone, apart from the mode that runs them, so each can be
// checked on its own.
#pragma once

#include "cli/ReportWriting.h"

#include <sys/types.h>

#include <cstdint>
#include <utility>

#include "cli/CommandLineSettings.h"
#include "platform/calyxon/KvSampleStore.h"

// The 1-based inclusive sample index range asked for (0 = that side open),
// or none when no index option was given. With a sample count N and an end
// index E of N or less the range is the samples up to E.
bool InputFileSampleIndexRange(const CommandLineSettings& settings, std::uint64_t sampleCount,
                               std::pair<std::uint64_t, std::uint64_t>* range);

// Looks in a trace store for the event the trace was recorded for: an event
// time range already present, the slow-HID rule, or a reason that is a JSON
// object carrying "StartTime" and "EndTime" as unsigned 64-bit integers in
// mach-absolute time units. Never fails; at worst nothing is set.
void FindEventInTraceStore(KvSampleStore& store);

// The frame-count threshold handed to the text reparser's signed 32-bit
// setter: larger values are clamped, not wrapped.
int ClampOmitFramesBelowSampleCount(std::uint64_t count);
