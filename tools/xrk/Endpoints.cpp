#include "tools/xrk/Endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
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

}  // namespace

StatusOr<EndpointScan> ScanEndpoints(const toolkit::TargetProcess& process) {
  auto fds = NumericEntries(process.dirFd(), "fd");
  if (!fds) return fds.status();
  EndpointScan scan;
  for (int fd : *fds) {
    auto link = process.readLink("fd/" + std::to_string(fd));
    auto info =
        link ? process.read("fdinfo/" + std::to_string(fd), 1u << 20) : StatusOr<std::string>(link.status());
    if (!link || !info) {
      const Status& failure = link ? info.status() : link.status();
      if (process.exited()) {
        scan.exited = true;
        break;
      }
      if (process.vanished(failure)) continue;  // closed meanwhile, or the process is on its way out
      return failure;                           // refused: nothing of this process can be read
    }
    Endpoint endpoint{fd, ParseFdTarget(*link), ParseFdInfo(*info), {}};
    if (endpoint.target.kind == FdKind::kFile) ResolveFifo(process, endpoint);
    if (endpoint.target.kind == FdKind::kSocket) ReadProtocol(process, endpoint);
    scan.endpoints.push_back(std::move(endpoint));
  }
  if (!scan.exited && process.exited()) scan.exited = true;
  return scan;
}

}  // namespace xrk
