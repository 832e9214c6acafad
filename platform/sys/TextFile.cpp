/*
 * Reads until end of file or the cap instead of asking for a size, which /proc files commonly
 * report as 0.
 */
#include "platform/sys/TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys/ScopedFd.h"

namespace sys {

std::optional<std::string> ReadTextFile(const std::string& path, std::size_t maxBytes) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (text.size() < maxBytes) {
    // Asking for no more than the room left keeps text within maxBytes; a longer file is cut
    // without notice.
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, maxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace sys
