// Output of child tools and the kernel's process limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Collects everything a started tool writes on standard output and standard
// error into output while waiting for it to end, draining both pipes as it
// runs so the tool never blocks on a full pipe. Reaps the child and closes
// both descriptors. A NUL byte in the output is kept as the two characters
// "\0". Answers the number of bytes read from both. A pid of 0 or less is
// refused (waitpid would wait for any child): both descriptors are closed
// and 0 returned. The final drain reads until end of file or until nothing
// more is there, so a background grandchild holding a pipe cannot hang it.
// It waits as long as the tool runs; ReadChildOutputUntil
// (core/BoundedToolRun.h) is the form with a deadline.
std::int64_t ReadChildOutput(pid_t pid, int stdoutFd, int stderrFd, std::string& output);

// The kernel's limit on the number of processes (/proc/sys/kernel/pid_max),
// read once; 1064 when it cannot be read, after one error line.
std::int32_t GetMaxProcs();
