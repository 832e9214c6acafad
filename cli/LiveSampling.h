// The live road of the command line: resolving the target and the extra
// targets, the rules that tie "-onlyTarget", "-sampleWithoutTarget" and "-p"
// together, "-wait", the start of sampling and the completion that writes
// the report. The steps before sampling run on the main thread, which then
// parks in the main loop; the completion runs on the user-initiated global
// queue and ends the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLineSettings.h"

// The process lookup the live road uses (FindPidByName's shape), so the
// resolution rules can be driven without real processes.
using LivePidLookup = std::function<pid_t(const char* hint, bool exactMatch, bool allowOwnProcess,
                                          std::optional<std::string>* fullName)>;

inline constexpr std::uint32_t kDefaultLiveIntervalUs = 20000;
inline constexpr int kDefaultLiveDurationSec = 10;

// The extra targets found, index-aligned with settings.extra_target_hints.
struct LiveExtraTargets {
  std::vector<pid_t> pids;
  std::vector<std::optional<std::string>> fullNames;
};

// Looks every extra target up. One that is not found ends the run with 69,
// or with "-sampleWithoutTarget" is dropped: the later hints move down one
// place and extra_target_count shrinks, so the lists stay aligned.
LiveExtraTargets ResolveExtraTargets(CommandLineSettings& settings, const LivePidLookup& lookup);

// The combination rules, tested after the lookups; a broken one ends the run
// with 64.
void CheckLiveCombinations(const CommandLineSettings& settings);

// The option bits of the run: override and urgent, plus "the target must be
// alive and its exit ends the run" for a real target (pid above 0) unless
// "-sampleWithoutTarget".
std::uint32_t LiveStartOptions(pid_t targetPid, bool sampleWithoutTarget);

// The processes of the announcement (" a [1], b [2], and c [3]"), cut to
// fit 255 characters. targetName is null without a target word.
std::string LiveProcessList(const char* targetName, pid_t targetPid,
                            const std::vector<std::string>& extraNames, const std::vector<pid_t>& extraPids);

// The interval as announced: whole milliseconds as "milli", else
// microseconds as "micro".
void LiveIntervalForAnnouncement(std::uint32_t intervalUs, int* value, const char** unit);
