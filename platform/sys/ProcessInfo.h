// Facts about processes from /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// The kernel appears as pid 0 with this name.
inline constexpr const char* kKernelName = "kernel";

// The short name of a process (/proc/PID/comm, at most 15 characters on
// Linux) into buffer, always terminated; "kernel" for pid 0. Returns false
// and an empty text when the process is gone or unreadable.
bool ProcessShortName(pid_t pid, char* buffer, std::size_t size);

// The executable path of a process (/proc/PID/exe) with a trailing
// " (deleted)" removed; nothing when it cannot be read.
std::optional<std::string> ProcessExecutablePath(pid_t pid);

// The thread-group id of a task from /proc/N/status (Tgid), so a thread id is
// not mistaken for a pid; nothing when there is no such task.
std::optional<pid_t> ThreadGroupOf(pid_t tid);

// All pids listed in /proc, ascending.
std::vector<pid_t> ListAllPids();

}  // namespace sys
