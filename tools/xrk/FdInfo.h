// /proc/PID/fdinfo/FD: "key:<tab>value" lines common to every descriptor
// (pos, flags, ino ...), the kind's own keys (eventfd-count, clockid, Pid
// ...), and for an epoll descriptor one "tfd:" line per watched descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xrk {

struct EpollTarget {
  int fd = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;
  std::uint64_t inode = 0;
  bool operator==(const EpollTarget&) const = default;
};

struct FdInfo {
  std::vector<std::pair<std::string, std::string>> fields;  // in the file's order, values trimmed
  std::vector<EpollTarget> epollTargets;

  // The first value of a key, if present.
  std::optional<std::string_view> field(std::string_view key) const;
  // The open flags ("flags:", octal); nothing when absent or malformed.
  std::optional<unsigned> flags() const;
};

// Lines it cannot read are left out; a kernel adds keys over time.
FdInfo ParseFdInfo(std::string_view text);

}  // namespace xrk
