/*
 * Asks the kernel over a netlink socket for a dump of Unix sockets and gathers the answer in a
 * table keyed by inode. ListUnixSockets sends one request, then hands each received datagram to
 * ParseUnixDiagReply until that reports the end of the dump or an error. The parser walks the
 * messages in a datagram, and ReadAttributes fills in the optional name and peer of each socket.
 * Lengths found in the data are checked against the bytes received before anything is read through
 * them.
 */
#include "tools/xrk/UnixDiag.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sys/ScopedFd.h"

namespace xrk {
namespace {

// The limit applies to each recv, not to the dump as a whole; when it runs out, recv fails and the
// listing fails with it.
constexpr int kReplyTimeoutSeconds = 5;
constexpr std::uint32_t kSequence = 1;

// Copies the bytes out, so offset need not be aligned for T. The caller must have checked that
// sizeof(T) bytes remain there.
template <typename T>
T ReadAt(std::span<const unsigned char> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

Status Malformed() {
  return Status::Error("parse", "socket diagnostics reply", EPROTO);
}

void ReadAttributes(std::span<const unsigned char> attributes, UnixSocket& socket) {
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= attributes.size()) {
    auto header = ReadAt<rtattr>(attributes, at);
    // A length of 0 would keep the loop in place forever. A bad attribute ends the walk but keeps
    // the socket and what was already read.
    if (header.rta_len < sizeof(rtattr) || at + header.rta_len > attributes.size()) return;
    auto payload = attributes.subspan(at + RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0));
    if (header.rta_type == UNIX_DIAG_NAME) {
      std::string name(reinterpret_cast<const char*>(payload.data()), payload.size());
      // A path is as long as the binder said, which may count its terminating
      // 0; an abstract name (a leading 0) is every byte.
      if (!name.empty() && name.front() != '\0') name.erase(name.find_last_not_of('\0') + 1);
      socket.name = std::move(name);
    } else if (header.rta_type == UNIX_DIAG_PEER && payload.size() >= sizeof(std::uint32_t)) {
      socket.peer = ReadAt<std::uint32_t>(payload, 0);
    }
    // Attributes start on 4-byte boundaries: one of length 7 is followed by a padding byte, so the
    // next begins 8 bytes on.
    at += RTA_ALIGN(header.rta_len);
  }
}

struct NameRow {
  std::uint8_t value;
  const char* name;
};
constexpr NameRow kTypeNames[] = {
    {SOCK_STREAM, "stream"}, {SOCK_DGRAM, "dgram"}, {SOCK_SEQPACKET, "seqpacket"}};
constexpr NameRow kStateNames[] = {
    {TCP_LISTEN, "listening"}, {TCP_ESTABLISHED, "connected"}, {TCP_CLOSE, "unconnected"}};

template <std::size_t N>
std::string NameOf(const NameRow (&table)[N], std::uint8_t value) {
  for (const NameRow& row : table) {
    if (row.value == value) return row.name;
  }
  return std::to_string(value);
}

}  // namespace

std::string UnixTypeName(std::uint8_t type) {
  return NameOf(kTypeNames, type);
}

std::string UnixStateName(std::uint8_t state) {
  return NameOf(kStateNames, state);
}

StatusOr<bool> ParseUnixDiagReply(std::span<const unsigned char> datagram, UnixSocketTable& table) {
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= datagram.size()) {
    auto header = ReadAt<nlmsghdr>(datagram, at);
    // Unlike a bad attribute, a bad message length fails the whole reply, since the start of the
    // next message can't be found.
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > datagram.size()) return Malformed();
    auto body = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_DONE) return true;
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (body.size() < sizeof(int)) return Malformed();
      int error = ReadAt<int>(body, 0);
      // The kernel sends a negated errno, so -2 is reported as 2; zero or a positive number is no
      // valid failure code here and becomes EPROTO.
      return Status::Error("sock_diag", "unix sockets", error < 0 ? -error : EPROTO);
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (body.size() < sizeof(unix_diag_msg)) return Malformed();
      auto message = ReadAt<unix_diag_msg>(body, 0);
      UnixSocket socket;
      socket.inode = message.udiag_ino;
      socket.type = message.udiag_type;
      socket.state = message.udiag_state;
      // A message without attributes may end before the aligned offset; the clamp then gives an
      // empty span instead of one starting past the end.
      std::size_t attributesAt = std::min<std::size_t>(NLMSG_ALIGN(sizeof(unix_diag_msg)), body.size());
      ReadAttributes(body.subspan(attributesAt), socket);
      table[socket.inode] = std::move(socket);
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  // No end marker yet: the dump goes on in another datagram, and the caller must pass the same
  // table again.
  return false;
}

StatusOr<UnixSocketTable> ListUnixSockets() {
  ScopedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return Status::FromErrno("socket", "NETLINK_SOCK_DIAG");
  timeval timeout{kReplyTimeoutSeconds, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return Status::FromErrno("setsockopt(SO_RCVTIMEO)", "NETLINK_SOCK_DIAG");
  }

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.header.nlmsg_seq = kSequence;
  query.request.sdiag_family = AF_UNIX;
  // One bit per state, all set, so listening, connected and unconnected sockets are all asked for.
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return Status::FromErrno("sendto", "NETLINK_SOCK_DIAG");
  }

  UnixSocketTable table;
  alignas(nlmsghdr) unsigned char buffer[32768];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("recv", "NETLINK_SOCK_DIAG");
    if (n == 0) return Status::Error("recv", "NETLINK_SOCK_DIAG", EPROTO);
    auto done =
        ParseUnixDiagReply(std::span<const unsigned char>(buffer, static_cast<std::size_t>(n)), table);
    // An error partway drops the sockets gathered so far; the caller gets a full table or none.
    if (!done) return done.status();
    if (*done) return table;
  }
}

}  // namespace xrk
