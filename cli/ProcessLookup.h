// Turning a word typed on the command line into a running process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Looks a word up as a pid or a process name. A pid is a number read in base
// 0 without overflow, 0 (the kernel) or 1..INT_MAX, naming a live process
// whose thread-group id is that number (so a thread id is not taken for a
// process). Otherwise names are matched against executable file names in six
// tiers, strictest first: exact, exact ignoring case, prefix, prefix ignoring
// case, contained, contained ignoring case (exactMatch: the first tier only).
// halvork itself is the answer only as a last resort and only with
// allowOwnProcess. Answers the pid; -1 when nothing matches; -2 for a missing
// or empty word or when the pid list cannot be read. On a match of another
// process, or a pid with a readable executable, fullName receives the
// executable's file name.
pid_t FindPidByName(const char* hint, bool exactMatch, bool allowOwnProcess,
                    std::optional<std::string>* fullName);

// Reads a word as a pid by the strict rule above, without looking at /proc.
std::optional<pid_t> ParsePidWord(const char* word);

// Whether the pid names a kernel thread. Kernel threads are threads of the
// kernel (pid 0) in every report, so the command line reads such a pid as
// pid 0 with that thread as the target thread.
bool IsKernelThread(pid_t pid);
