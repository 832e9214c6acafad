// The TCP and UDP sockets of a network namespace with their addresses and
// states, from /proc/PID/net/{tcp,tcp6,udp,udp6}: the tables of the
// namespace the process is in, whichever the caller is in. A socket
// descriptor's inode finds its row, which is what a report of port
// exhaustion looks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/toolkit/TargetProcess.h"

namespace xrk {

struct InetSocket {
  std::string protocol;  // "tcp", "tcp6", "udp", "udp6"
  std::string local;     // "127.0.0.1:8080", "[::1]:53"
  std::string remote;
  std::uint8_t state = 0;  // TCP_ESTABLISHED ... (UDP uses the same numbers)
  bool operator==(const InetSocket&) const = default;
};
using InetSocketTable = std::unordered_map<std::uint64_t, InetSocket>;  // by inode

// One table's text; rows it cannot read are left out.
void ParseInetTable(std::string_view text, std::string_view protocol, InetSocketTable& table);

// "listening", "established", "time-wait" ...; a number for one it does not know.
std::string InetStateName(std::uint8_t state);

// Every table the kernel has; a table that cannot be read (no IPv6) adds nothing.
InetSocketTable ReadInetSockets(const toolkit::TargetProcess& process);

}  // namespace xrk
