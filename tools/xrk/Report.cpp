/*
 * Renders what was gathered about a process as text, without reading anything itself.
 * LinksToLookUp names the pipe and peer socket links whose holders the report will ask for, so it
 * has to run before the holder table is built. RenderReport then settles the kind of each endpoint
 * with ReportedKind, counts it and calls the detail function that kDetails holds for that kind.
 * The detail functions search the socket and holder tables by inode or link, and a missing entry
 * shortens or changes the line rather than failing the report.
 */
#include "tools/xrk/Report.h"

#include <fcntl.h>
#include <netinet/tcp.h>

#include <array>
#include <cinttypes>
#include <cstdio>

#include "tools/toolkit/Text.h"

namespace xrk {
namespace {

using toolkit::Quote;

// Must match the text of the /proc link exactly, since holders are looked up by that string.
std::string SocketLink(std::uint64_t inode) {
  return "socket:[" + std::to_string(inode) + "]";
}

std::string PipeLink(std::uint64_t inode) {
  return "pipe:[" + std::to_string(inode) + "]";
}

// An abstract name starts with a 0 byte, shown as '@' the way the socket
// tools of the system write it.
std::string SocketName(const std::string& name) {
  // The leading 0 byte is replaced and the rest is escaped as usual: a 0 byte followed by ab
  // prints as "@ab".
  if (!name.empty() && name.front() == '\0') return Quote("@" + name.substr(1));
  return Quote(name);
}

std::string AccessMode(const Endpoint& endpoint) {
  auto flags = endpoint.info.flags();
  if (!flags) return "unknown-mode";
  // The access mode is a value in two bits, not a flag each: O_RDONLY is 0, so only the masked
  // comparison finds it. Octal 0100002 leaves 2, read-write.
  switch (*flags & O_ACCMODE) {
    case O_RDONLY:
      return "read";
    case O_WRONLY:
      return "write";
    default:
      return "read-write";
  }
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::string FieldOr(const Endpoint& endpoint, std::string_view key, std::string_view absent = "?") {
  return std::string(endpoint.info.field(key).value_or(absent));
}

// Every holder of link but the descriptor itself, as
// "pid 12 "name" fd 5, pid 40 "other" fd 3"; empty when there is none.
std::string HoldersOf(const ReportInput& input, const std::string& link, int ownFd) {
  auto found = input.holders.find(link);
  if (found == input.holders.end()) return {};
  std::string text;
  for (const Holder& holder : found->second) {
    // Both tests are needed, as another process may hold the same link under the same number, and
    // this one may hold it again under another.
    if (holder.pid == input.pid && holder.fd == ownFd) continue;
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(holder.pid) + " " + Quote(holder.command) + " fd " +
            std::to_string(holder.fd);
  }
  return text;
}

std::string UnixDetail(const Endpoint& endpoint, const ReportInput& input) {
  std::string text = "unix";
  auto self = input.unixSockets.find(endpoint.target.inode);
  // Happens when only the protocol attribute told that the socket is a Unix one.
  if (self == input.unixSockets.end()) return text + " inode " + std::to_string(endpoint.target.inode);
  const UnixSocket& socket = self->second;
  text += " " + UnixTypeName(socket.type) + " " + UnixStateName(socket.state) + " inode " +
          std::to_string(socket.inode);
  if (socket.name) text += " path " + SocketName(*socket.name);
  if (!socket.peer) return text;
  text += " peer " + std::to_string(*socket.peer);
  if (auto peer = input.unixSockets.find(*socket.peer);
      peer != input.unixSockets.end() && peer->second.name) {
    text += " path " + SocketName(*peer->second.name);
  }
  // No descriptor number is -1, so nothing is skipped: the peer is a different socket, and this
  // process may well hold that end too, as with a socketpair.
  std::string holders = HoldersOf(input, SocketLink(*socket.peer), -1);
  text += holders.empty() ? " (holder not visible)" : " (" + holders + ")";
  return text;
}

// A UDP socket nobody connected has the state of a closed TCP one.
std::string InetDetail(const InetSocket& socket) {
  bool unconnectedUdp = socket.protocol.starts_with("udp") && socket.state == TCP_CLOSE;
  std::string text = socket.protocol + " " + (unconnectedUdp ? "unconnected" : InetStateName(socket.state)) +
                     " " + socket.local;
  if (!socket.remote.ends_with(":0")) text += " -> " + socket.remote;
  return text;
}

std::string SocketDetail(const Endpoint& endpoint, const ReportInput& input) {
  std::string inode = " inode " + std::to_string(endpoint.target.inode);
  // The address tables come first, as they say more; a socket of another family, or one whose
  // table could not be read, falls back to the protocol name from its inode.
  auto inet = input.inetSockets.find(endpoint.target.inode);
  if (inet != input.inetSockets.end()) return "socket " + InetDetail(inet->second) + inode;
  std::string protocol = endpoint.protocol.empty() ? "unknown" : endpoint.protocol;
  return "socket " + protocol + inode;
}

std::string PipeDetail(const Endpoint& endpoint, const ReportInput& input) {
  std::string text = "pipe " + AccessMode(endpoint) + " inode " + std::to_string(endpoint.target.inode);
  // Both ends of a pipe share one inode, so the list covers readers and writers, including other
  // descriptors of this process.
  std::string holders = HoldersOf(input, PipeLink(endpoint.target.inode), endpoint.fd);
  if (!holders.empty()) text += " (also " + holders + ")";
  return text;
}

std::string FifoDetail(const Endpoint& endpoint, const ReportInput&) {
  return "fifo " + AccessMode(endpoint) + " inode " + std::to_string(endpoint.target.inode) + " path " +
         Quote(endpoint.target.name);
}

// The kernel prints the counter in hex.
std::string EventfdDetail(const Endpoint& endpoint, const ReportInput&) {
  std::uint64_t count = 0;
  auto text = endpoint.info.field("eventfd-count");
  // A value of "a" prints as 10, a missing or malformed one as "?".
  std::string countText = text && toolkit::ParseWhole(*text, count, 16) ? std::to_string(count) : "?";
  return "eventfd count " + countText + " semaphore " + FieldOr(endpoint, "eventfd-semaphore", "0");
}

std::string SignalfdDetail(const Endpoint& endpoint, const ReportInput&) {
  return "signalfd sigmask " + FieldOr(endpoint, "sigmask");
}

std::string TimerfdDetail(const Endpoint& endpoint, const ReportInput&) {
  return "timerfd clockid " + FieldOr(endpoint, "clockid") + " ticks " + FieldOr(endpoint, "ticks") +
         " value " + FieldOr(endpoint, "it_value") + " interval " + FieldOr(endpoint, "it_interval");
}

// The kernel shows -1 once the process a pidfd refers to has been reaped.
std::string PidfdDetail(const Endpoint& endpoint, const ReportInput&) {
  return "pidfd pid " + FieldOr(endpoint, "Pid");
}

std::string EpollDetail(const Endpoint& endpoint, const ReportInput&) {
  if (endpoint.info.epollTargets.empty()) return "epoll watching nothing";
  std::string text = "epoll watching";
  bool first = true;
  for (const EpollTarget& target : endpoint.info.epollTargets) {
    text += first ? " fd " : ", fd ";
    text += std::to_string(target.fd) + " events " + Hex(target.events);
    first = false;
  }
  return text;
}

std::string InotifyDetail(const Endpoint& endpoint, const ReportInput&) {
  std::size_t watches = 0;
  // Adds 0 or 1. ParseFdInfo cuts "inotify wd:1 ..." at the first colon, so each watch leaves one
  // field with this key.
  for (const auto& [key, value] : endpoint.info.fields) watches += key == "inotify wd";
  return "inotify watches " + std::to_string(watches);
}

std::string OtherAnonDetail(const Endpoint& endpoint, const ReportInput&) {
  return "anon " + Quote(endpoint.target.name);
}

using DetailFunction = std::string (*)(const Endpoint&, const ReportInput&);
// By kind; a kind without a function is counted but not listed.
constexpr std::array<DetailFunction, kFdKindCount> kDetails = {
    UnixDetail,    SocketDetail, PipeDetail,  FifoDetail,    EventfdDetail,   SignalfdDetail,
    TimerfdDetail, PidfdDetail,  EpollDetail, InotifyDetail, OtherAnonDetail, nullptr,
};

std::string LimitText(const std::optional<std::uint64_t>& limit) {
  return limit ? std::to_string(*limit) : "unlimited";
}

}  // namespace

FdKind ReportedKind(const Endpoint& endpoint, const UnixSocketTable& unixSockets) {
  if (endpoint.target.kind != FdKind::kSocket) return endpoint.target.kind;
  // The link says "socket:" whatever the family. The Unix table is asked first; the protocol name
  // catches a Unix socket that table lacks.
  if (unixSockets.contains(endpoint.target.inode) || endpoint.protocol.starts_with("UNIX")) {
    return FdKind::kUnixSocket;
  }
  return FdKind::kSocket;
}

std::set<std::string> LinksToLookUp(const EndpointScan& scan, const UnixSocketTable& unixSockets) {
  std::set<std::string> links;
  for (const Endpoint& endpoint : scan.endpoints) {
    // A pipe is looked up by its own link, a Unix socket by its peer's, since the two ends of a
    // socket pair have different inodes.
    if (endpoint.target.kind == FdKind::kPipe) links.insert(PipeLink(endpoint.target.inode));
    if (endpoint.target.kind != FdKind::kSocket) continue;
    auto socket = unixSockets.find(endpoint.target.inode);
    if (socket != unixSockets.end() && socket->second.peer) links.insert(SocketLink(*socket->second.peer));
  }
  return links;
}

std::string RenderReport(const ReportInput& input) {
  std::string text = "xrk " + std::to_string(input.pid) + " " + Quote(input.command) + "\n";
  for (const std::string& note : input.notes) text += "note: " + note + "\n";
  std::array<std::size_t, kFdKindCount> totals{};
  for (const Endpoint& endpoint : input.scan.endpoints) {
    FdKind kind = ReportedKind(endpoint, input.unixSockets);
    // Counted before the detail lookup, so kinds without a line, such as files, still reach the
    // totals, and the totals add up to the descriptor count below.
    ++totals[static_cast<std::size_t>(kind)];
    if (DetailFunction detail = kDetails[static_cast<std::size_t>(kind)]) {
      text += "fd " + std::to_string(endpoint.fd) + ": " + detail(endpoint, input) + "\n";
    }
  }
  if (input.scan.exited) text += "process " + std::to_string(input.pid) + " exited\n";
  text += "totals:";
  for (std::size_t kind = 0; kind < kFdKindCount; ++kind) {
    text += kind == 0 ? " " : ", ";
    text += std::string(KindName(static_cast<FdKind>(kind))) + " " + std::to_string(totals[kind]);
  }
  text += "\ndescriptors: " + std::to_string(input.scan.endpoints.size()) + " open, limit ";
  // An absent limit prints "unknown", while one that is present with no soft or hard value prints
  // "unlimited" there.
  text += input.limit ? LimitText(input.limit->soft) + " soft, " + LimitText(input.limit->hard) + " hard\n"
                      : std::string("unknown\n");
  return text;
}

}  // namespace xrk
