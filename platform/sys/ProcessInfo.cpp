/*
 * Answers questions about processes by reading /proc afresh on each call, with nothing cached
 * between them. A process may exit between two calls, so a pid from ListAllPids can already fail
 * in the others; they report that as false or an empty optional.
 */
#include "platform/sys/ProcessInfo.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/sys/TextFile.h"

namespace sys {

bool ProcessShortName(pid_t pid, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  if (pid == 0) {
    std::strncpy(buffer, kKernelName, size - 1);
    buffer[size - 1] = '\0';
    return true;
  }
  if (pid < 0) return false;
  // ReadTextFile may set errno for a vanished process; putting it back keeps the caller's value
  // intact.
  int saved = errno;
  std::optional<std::string> comm = ReadTextFile("/proc/" + std::to_string(pid) + "/comm");
  errno = saved;
  if (!comm) return false;
  std::string text = std::move(*comm);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return true;
}

std::optional<std::string> ProcessExecutablePath(pid_t pid) {
  std::string link = pid < 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without saying so and adds no terminator, so a completely filled
  // buffer is taken as cut off.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted))
    target.resize(target.size() - kDeleted.size());
  return target;
}

std::optional<pid_t> ThreadGroupOf(pid_t tid) {
  if (tid <= 0) return std::nullopt;
  std::optional<std::string> status = ReadTextFile("/proc/" + std::to_string(tid) + "/status");
  if (!status) return std::nullopt;
  const std::string& text = *status;
  // The newline ties the match to a line start; the 6 added below is the length of this searched
  // text, and strtol skips the tab after it.
  std::size_t at = text.find("\nTgid:");
  if (at == std::string::npos) return std::nullopt;
  long value = std::strtol(text.c_str() + at + 6, nullptr, 10);
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::vector<pid_t> ListAllPids() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    // Entries such as self or meminfo do not parse whole as a number and are skipped.
    if (end != entry->d_name && *end == '\0' && value > 0) pids.push_back(static_cast<pid_t>(value));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace sys
