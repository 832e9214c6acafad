// What a descriptor of another process is, told by the target of its
// /proc/PID/fd link: "socket:[123]", "pipe:[45]", "anon_inode:[eventfd]", or
// a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace xrk {

// In the order the totals are printed.
enum class FdKind : std::uint8_t {
  kUnixSocket,
  kSocket,  // any other family, or a Unix socket the socket listing did not show
  kPipe,
  kFifo,
  kEventfd,
  kSignalfd,
  kTimerfd,
  kPidfd,
  kEpoll,
  kInotify,
  kOtherAnon,  // an anonymous inode of another kind (io_uring, perf_event, bpf ...)
  kFile,       // a path: a file, directory or device, or a named FIFO until looked at
};
inline constexpr std::size_t kFdKindCount = static_cast<std::size_t>(FdKind::kFile) + 1;

// The word the output uses for a kind.
std::string_view KindName(FdKind kind);

struct FdTarget {
  FdKind kind = FdKind::kFile;
  std::uint64_t inode = 0;  // sockets and pipes: from the link
  std::string name;         // the anonymous inode's name, or the path
};

// Never fails: what it does not know is a path.
FdTarget ParseFdTarget(std::string_view link);

}  // namespace xrk
