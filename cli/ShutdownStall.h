// The shutdown-stall mode ("-shutdownstall DELAY"): samples every process
// for a moment, runs memgaze and xrk against every other process as far as
// the time budget allows, and files the text report as a "ShutdownStall"
// file in the crash-log directory. Exit 0 when filed, 69 when not, 75 when
// the time limit ran out first.
#pragma once

#include <cstdint>
#include <optional>

// The time limit and sampling duration fitted to the delay, so that the
// tools and the save still fit after sampling.
struct ShutdownStallTiming {
  std::int32_t timeLimitSec = 0;  // 0: none; 0 or less after an adjustment: out of time
  std::int32_t durationSec = 0;
  bool upped = false;  // the limit was raised ("Upping time limit ...")
};

ShutdownStallTiming AdjustShutdownStallTiming(std::int32_t timeLimitSec, std::int32_t durationSec,
                                              std::int32_t delaySec);

// The seconds left of the run's time limit at now (absolute seconds); none
// without a time limit.
std::optional<double> ShutdownStallBudget(double startTime, std::int32_t timeLimitSec, double now);

// How long one tool may run with that budget left: 30 s at most, and with a
// budget, 10 s less than what is left.
double ShutdownStallToolAllowance(std::optional<double> budget);
