/*
 * Reads one process's entries in /proc through a directory descriptor that create opens once. The
 * descriptor stays with that process: if it ends and its number goes to another, reads fail
 * instead of showing the newcomer. stat is built on read, exited on stat and vanished on exited,
 * and no answer is kept between calls.
 */
#include "tools/toolkit/TargetProcess.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "tools/toolkit/Text.h"

namespace toolkit {

std::optional<pid_t> ParsePid(std::string_view text) {
  // Digits alone pass, so a sign or a space is refused before the conversion.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long value = 0;
  // With a 32-bit pid_t, 0 and 2147483648 are both refused here.
  if (!ParseWhole(text, value) || value <= 0 || value > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

StatusOr<TargetProcess> TargetProcess::create(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid);
  ScopedFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Status::FromErrno("open", path);
  return TargetProcess(pid, std::move(dir));
}

StatusOr<std::string> TargetProcess::read(const std::string& name, std::size_t maxBytes) const {
  ScopedFd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Status::FromErrno("open", "/proc/" + std::to_string(pid_) + "/" + name);
  std::string text;
  char buffer[16384];
  while (text.size() < maxBytes) {
    // Asks for no more than is left: under stat's limit of 4096 the first read asks for 4096
    // bytes, not 16384. Text that reaches the limit is returned without an error.
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, maxBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", "/proc/" + std::to_string(pid_) + "/" + name);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

StatusOr<std::string> TargetProcess::readLink(const std::string& name) const {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlinkat(dir_.get(), name.c_str(), buffer, sizeof buffer);
  if (n < 0) return Status::FromErrno("readlink", "/proc/" + std::to_string(pid_) + "/" + name);
  // readlinkat adds no terminating null, so the length comes from n.
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<kestrom::StatInfo> TargetProcess::stat() const {
  auto text = read("stat", 4096);
  if (!text) return std::nullopt;
  return kestrom::ParseStat(*text);
}

bool TargetProcess::exited() const {
  auto info = stat();
  // A process whose stat cannot be read or parsed counts as exited, like a zombie (Z) or a dead
  // one (X).
  return !info || info->state == 'Z' || info->state == 'X';
}

bool TargetProcess::vanished(const Status& failure) const {
  return failure.error() == ENOENT || failure.error() == ESRCH || exited();
}

}  // namespace toolkit
