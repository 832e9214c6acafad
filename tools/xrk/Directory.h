// Listings of the numeric entries of a /proc directory: pids of /proc,
// descriptors of /proc/PID/fd.
#pragma once

#include <vector>

#include "platform/sys/StatusOr.h"

namespace xrk {

// The entries of path (relative to atFd, or AT_FDCWD) whose names are
// numbers, ascending. Fails as opening or reading the directory did.
StatusOr<std::vector<int>> NumericEntries(int atFd, const char* path);

}  // namespace xrk
