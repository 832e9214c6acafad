// The Unix sockets of this network namespace with their bound names and
// peers, from the kernel's socket diagnostics (NETLINK_SOCK_DIAG, UNIX_DIAG).
// The peer of a socket is the inode of the socket at the other end, which
// /proc then ties to a process and descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/sys/StatusOr.h"

namespace xrk {

struct UnixSocket {
  std::uint32_t inode = 0;
  std::uint8_t type = 0;              // SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET
  std::uint8_t state = 0;             // TCP_LISTEN, TCP_ESTABLISHED, TCP_CLOSE
  std::optional<std::string> name;    // bound name; an abstract one starts with a 0 byte
  std::optional<std::uint32_t> peer;  // inode of the other end
};
using UnixSocketTable = std::unordered_map<std::uint64_t, UnixSocket>;  // by inode

// One datagram of a dump reply: adds the sockets it describes to table and
// answers whether it ended the dump. Fails on an error message or on a
// message that does not fit the datagram; the sockets read before stay.
StatusOr<bool> ParseUnixDiagReply(std::span<const unsigned char> datagram, UnixSocketTable& table);

// The words the output uses for a socket's type and state ("stream",
// "listening"); a number for ones it does not know.
std::string UnixTypeName(std::uint8_t type);
std::string UnixStateName(std::uint8_t state);

// Every Unix socket of the namespace. Fails when the facility cannot be
// opened or answers with an error; a reply that does not come within a few
// seconds is a failure too, so the caller never waits without bound.
StatusOr<UnixSocketTable> ListUnixSockets();

}  // namespace xrk
