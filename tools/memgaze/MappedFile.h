// Opening a file a process maps, to read its symbol tables. A process can map
// devices, and a path in /proc/PID/maps can name something else by the time
// it is read (a FIFO made where a deleted file was): only a regular file that
// is still the mapped one is opened for reading, and never in a way that can
// wait. The path is the process's own, so it is resolved inside the
// process's root directory (a container's paths are not the host's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"

namespace memgaze {

// The file a mapping shows, as /proc/PID/maps gives it.
struct FileIdentity {
  dev_t device = 0;
  std::uint64_t inode = 0;
};

// root: a directory descriptor that stands for "/" while path is resolved
// (symbolic links and ".." cannot leave it). Fails as the open did, with
// ENOTSUP ("not a regular file") for anything else than a regular file, and
// with ESTALE ("not the mapped file") when the path now names another file
// than the mapping's.
StatusOr<ScopedFd> OpenMappedFile(int root, const std::string& path, const FileIdentity& mapped);

// Why OpenMappedFile refused, without the path (which the output quotes
// apart): "not a regular file", "open: No such file or directory".
std::string RefusalText(const Status& refusal);

}  // namespace memgaze
