// xrk's output, made from what was read: one line per IPC endpoint by
// descriptor, totals per kind, and the count of open descriptors against
// the process's limits. Pure, so that its layout is tested on fixed input.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/xrk/Endpoints.h"
#include "tools/xrk/Holders.h"
#include "tools/xrk/InetSockets.h"
#include "tools/xrk/Limits.h"
#include "tools/xrk/UnixDiag.h"

namespace xrk {

struct ReportInput {
  pid_t pid = 0;
  std::string command;
  EndpointScan scan;
  UnixSocketTable unixSockets;
  InetSocketTable inetSockets;
  HolderTable holders;
  std::optional<DescriptorLimit> limit;
  std::vector<std::string> notes;  // what could not be read, said in the output
};

// The kind a descriptor is reported as: a socket the Unix socket list knows,
// or whose protocol says so, is a Unix socket.
FdKind ReportedKind(const Endpoint& endpoint, const UnixSocketTable& unixSockets);

// The links whose holders the report names: the peers of Unix sockets and
// the pipes, so that both ends of each pair up.
std::set<std::string> LinksToLookUp(const EndpointScan& scan, const UnixSocketTable& unixSockets);

std::string RenderReport(const ReportInput& input);

}  // namespace xrk
