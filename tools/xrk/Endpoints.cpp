#include "tools/xrk/Endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>

#include "tools/xrk/Directory.h"

namespace xrk {
namespace {

// A named FIFO is a path like any file; its type shows only in a stat of the
// descriptor's link. AT_STATX_DONT_SYNC keeps a network file system from
// asking its server, which may not answer.
void ResolveFifo(const toolkit::TargetProcess& process, Endpoint& endpoint) {
  struct statx info {};
  std::string link = "fd/" + std::to_string(endpoint.fd);
  if (::statx(process.dirFd(), link.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &info) != 0) return;
  if (!S_ISFIFO(info.stx_mode)) return;
  endpoint.target.kind = FdKind::kFifo;
  endpoint.target.inode = info.stx_ino;
}

// The socket file system names each socket's protocol in an attribute of its
// inode; the path goes through the held directory, so a reused pid is never
// asked in its place.
void ReadProtocol(const toolkit::TargetProcess& process, Endpoint& endpoint) {
  std::string path =
      "/proc/self/fd/" + std::to_string(process.dirFd()) + "/fd/" + std::to_string(endpoint.fd);
  char name[64];
  ssize_t n = ::getxattr(path.c_str(), "system.sockprotoname", name, sizeof name);
  if (n > 0) endpoint.protocol.assign(name, ::strnlen(name, static_cast<std::size_t>(n)));
}

constexpr std::size_t kMaxFdInfoBytes = 1u << 20;  // an epoll watching some thousand descriptors

StatusOr<Endpoint> ReadEndpoint(const toolkit::TargetProcess& process, int fd) {
  std::string name = std::to_string(fd);
  auto link = process.readLink("fd/" + name);
  if (!link) return link.status();
  auto info = process.read("fdinfo/" + name, kMaxFdInfoBytes);
  if (!info) return info.status();
  Endpoint endpoint{fd, ParseFdTarget(*link), ParseFdInfo(*info), {}};
  if (endpoint.target.kind == FdKind::kFile) ResolveFifo(process, endpoint);
  if (endpoint.target.kind == FdKind::kSocket) ReadProtocol(process, endpoint);
  return endpoint;
}

}  // namespace

StatusOr<EndpointScan> ScanEndpoints(const toolkit::TargetProcess& process) {
  auto fds = NumericEntries(process.dirFd(), "fd");
  if (!fds) return fds.status();
  EndpointScan scan;
  for (int fd : *fds) {
    auto endpoint = ReadEndpoint(process, fd);
    if (endpoint) {
      scan.endpoints.push_back(std::move(*endpoint));
      continue;
    }
    if (process.exited()) break;
    // Closed meanwhile, or the process is on its way out; anything else
    // (a refusal) holds for every descriptor.
    if (!process.vanished(endpoint.status())) return endpoint.status();
  }
  scan.exited = process.exited();
  return scan;
}

}  // namespace xrk
