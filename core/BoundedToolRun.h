// Running a tool whose output becomes part of a report, without letting it
// hold the report back: it runs in a process group of its own, its output is
// read as it comes, and at a deadline the whole group is killed and what it
// wrote so far is kept. A stalled machine is exactly when tools block, in
// /proc reads or on a process that never answers.
//
// Each call blocks its thread until the tool has ended or been killed and
// its pipes are drained; calls on different threads do not interfere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

using ToolDeadline = std::chrono::steady_clock::time_point;

// Appends a chunk of a tool's output; a NUL byte is kept as the two
// characters "\0", so the text stays one C string.
void AppendToolOutput(std::string& output, const char* data, std::size_t size);

// What one non-blocking pass over a pipe gave.
struct ToolOutputRead {
  std::int64_t bytes = 0;
  bool ended = false;  // end of file, or the pipe failed
};

// Reads fd until nothing more is there now, or to its end.
ToolOutputRead ReadAvailableToolOutput(int fd, std::string& output);

struct BoundedToolOutput {
  std::int64_t bytes = 0;  // read from both pipes together
  bool killed = false;     // the deadline came first
};

// Collects what the child writes on both pipes into output until it ends
// or the deadline passes; then its process group (pgid = pid) is killed.
// Either way the child is reaped and what is left in the pipes is read
// without waiting, so a grandchild holding a pipe cannot hold the caller.
// Takes both descriptors and the pidfd and closes them. A pid of 0 or less
// is refused: everything is closed and nothing read.
BoundedToolOutput ReadChildOutputUntil(pid_t pid, int pidfd, int stdoutFd, int stderrFd, std::string& output,
                                       ToolDeadline deadline);

// A run of a platform binary (KvSpawnPlatformBinaryWithSigningIdentifier):
// started with an empty environment, both output streams on pipes, in a
// process group of its own, and read until the deadline.
struct BoundedToolRun {
  pid_t pid = -1;  // -1 when it could not start, with error
  int error = 0;
  BoundedToolOutput output;
};

BoundedToolRun RunPlatformToolUntil(const char* path, const char* signingIdentifier, char* const argv[],
                                    ToolDeadline deadline, std::string& output);
