// File-descriptor and port exhaustion events: a process that ran out is
// reported by another one; unless a condition or the suppression marker
// stops it, a report is gathered (one kestrom of the process and the output
// of lsof or xrk for it) and written by ExhaustionReportFile. Every event is
// counted in event-rate telemetry exactly once, with the conditions that
// kept its report from being saved (0 when it was).
//
// The fatal port an event carries keeps the reporting process waiting; it
// is closed exactly once on every road, after the gathering and before the
// file is written.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sys/ScopedFd.h"
#include "service/ExhaustionReportFile.h"
#include "service/Reading.h"

// How long a tool may run before its process group is killed; what it wrote
// until then is kept.
inline constexpr std::chrono::seconds kExhaustionToolTimeLimit{60};

// The entry points, called on the communication queue.
void HandleFileDescriptorExhaustion(ExhaustionEvent event);
void HandlePortExhaustion(ExhaustionEvent event);

// What a report needs besides the event; the completion is called once.
struct ExhaustionRequest {
  ExhaustionResourceType kind = ExhaustionResourceType::kFileDescriptors;
  pid_t pid = -1;
  std::optional<std::string> processName;
  std::uint64_t flags = 0;
  std::optional<std::string> action;
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  ScopedFd fatalPort;
  ExhaustionCompletion completion;
};

// Returns at once; the report is gathered on a user-initiated queue and
// written on a background one. A pid of 0 or less runs no tool and takes
// no kestrom: the completion gets the tool-failure bit of ProcessExists.
void GenerateExhaustionReport(ExhaustionRequest request);

// The tool step alone: the command line, then what the tool wrote on its
// standard output as text, then "\n". Nothing when the tool could not start
// or wrote nothing.
std::optional<std::string> ExhaustionToolOutput(ExhaustionResourceType kind, pid_t pid);
