// The descriptors of a process as xrk reports them: what each one is (its
// link, the file type behind a path, a socket's protocol) and its fdinfo.
#pragma once

#include <string>
#include <vector>

#include "platform/sys/StatusOr.h"
#include "tools/toolkit/TargetProcess.h"
#include "tools/xrk/FdInfo.h"
#include "tools/xrk/FdTarget.h"

namespace xrk {

struct Endpoint {
  int fd = -1;
  FdTarget target;
  FdInfo info;
  std::string protocol;  // a socket's protocol as the kernel names it ("UNIX-STREAM", "TCP"); may be empty
};

struct EndpointScan {
  std::vector<Endpoint> endpoints;  // every descriptor read, by fd
  bool exited = false;              // the process ended before all were read
};

// Reads only procfs entries and never opens what a descriptor refers to, so
// it cannot block on a FIFO or a device. A descriptor closed while it is read
// is left out. Fails when the descriptors cannot be read (no permission, or
// the process already gone).
StatusOr<EndpointScan> ScanEndpoints(const toolkit::TargetProcess& process);

}  // namespace xrk
