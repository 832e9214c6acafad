// The first code of every run of halvork: the logging channel, the start
// time, the "-debug" scan, re-execution without service connections, the
// scheduling raise and the choice of role. Never returns.
#pragma once

#include <cstdint>

// The start time of the run, absolute seconds.
extern double gStartTime;

// The command-line role after start-up: parses argv from its second element,
// runs one mode and answers the exit status.
using CommandLineRole = int (*)(int argc, char** argv);

// main's body. The command-line role is a parameter so the start-up road can
// be driven with a probe role.
[[noreturn]] void HalvorkMain(int argc, char** argv, CommandLineRole commandLineRole);

// Whether word equals option over its whole length, ignoring ASCII case.
bool IsOptionWord(const char* word, const char* option);
// How far "-debug" words lower a print threshold that starts at level.
std::int32_t ThresholdAfterDebugScan(int argc, char** argv, std::int32_t level);
// Whether the arguments ask for a process without service connections.
bool WantsRespawn(int argc, char** argv, const char* nullBootstrapValue);
// The parent's exit status for the child's wait status (69 for a signal).
int ExitStatusForChild(int waitStatus);
