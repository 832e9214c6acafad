/*
 * Resolves a typed word to a pid, first as a number and then by comparing it with the executable
 * names of the listed processes. The names are read once, and the match tiers run one after
 * another over that same list, so a looser match counts only when the stricter tiers found no
 * other process. The kernel thread test stands apart and reads the process's stat flags.
 */
#include "cli/ProcessLookup.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/ChildToolOutput.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/sys/ProcessInfo.h"

namespace {

constexpr std::size_t kNameLimit = 1024;
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An unreadable path gives an empty name, which the name search skips.
std::string ExecutableName(pid_t pid) {
  std::optional<std::string> path = sys::ProcessExecutablePath(pid);
  return path ? BaseName(*path) : std::string();
}

// Pid 0 is accepted first because it has no process entry to look up. If process 500 has a thread
// 503, the group of 503 is 500, so 503 is turned down here.
bool IsLiveProcess(pid_t pid) {
  if (pid == 0) return true;
  if (!ProcessExists(pid)) return false;
  std::optional<pid_t> group = sys::ThreadGroupOf(pid);
  return group && *group == pid;
}

bool ContainsIgnoringCase(const std::string& name, const std::string& word) {
  return ::strcasestr(name.c_str(), word.c_str()) != nullptr;
}

// The message serves as the log format and must take the name and then the pid.
struct Tier {
  bool (*matches)(const std::string& name, const std::string& word);
  const char* message;
};

// The order is the ranking, and FindPidByName refers to positions 1 and 2 by number, so a tier
// added or moved must be matched there. For "log" the tiers would in turn accept "log", "Log",
// "logd", "Logger", "syslog" and "SysLog".
constexpr Tier kTiers[] = {
    {[](const std::string& n, const std::string& w) { return n == w; }, "Found exact match %s [%d]"},
    {[](const std::string& n, const std::string& w) { return ::strcasecmp(n.c_str(), w.c_str()) == 0; },
     "Found case insensitive match %s [%d]"},
    {[](const std::string& n, const std::string& w) { return n.compare(0, w.size(), w) == 0; },
     "Found prefix match %s [%d]"},
    {[](const std::string& n, const std::string& w) {
       return ::strncasecmp(n.c_str(), w.c_str(), w.size()) == 0;
     },
     "Found case insensitive prefix match %s [%d]"},
    {[](const std::string& n, const std::string& w) { return n.find(w) != std::string::npos; },
     "Found partial match %s [%d]"},
    {ContainsIgnoringCase, "Found case insensitive partial match %s [%d]"},
};

}  // namespace

std::optional<pid_t> ParsePidWord(const char* word) {
  if (word == nullptr || *word == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(word, &end, 0);
  if (errno == ERANGE || end == word || *end != '\0') return std::nullopt;
  // The bound keeps the cast to pid_t from changing the number.
  if (value < 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

pid_t FindPidByName(const char* hint, bool exactMatch, bool allowOwnProcess,
                    std::optional<std::string>* fullName) {
  if (hint == nullptr || *hint == '\0') return -2;
  pid_t self = ::getpid();
  // A number that names no live process is not an error; it goes on as a name, so "7" can still
  // find "7z".
  if (std::optional<pid_t> pid = ParsePidWord(hint); pid && IsLiveProcess(*pid)) {
    std::string name = *pid == 0 ? std::string() : ExecutableName(*pid);
    if (!name.empty() && fullName != nullptr) *fullName = name;
    Log(LogLevel::kDebug, "Found pid %s [%d]", name.c_str(), static_cast<int>(*pid));
    return *pid;
  }
  std::vector<pid_t> pids = sys::ListAllPids();
  if (pids.empty()) {
    std::perror("proc_listallpids");
    return -2;
  }
  if (pids.size() > static_cast<std::size_t>(GetMaxProcs()))
    pids.resize(static_cast<std::size_t>(GetMaxProcs()));
  // Runs parallel to pids, so the list is trimmed before this and unreadable names keep their
  // place as empty strings.
  std::vector<std::string> names;
  names.reserve(pids.size());
  for (pid_t pid : pids) names.push_back(ExecutableName(pid));

  std::string word = hint;
  pid_t fallback = -1;
  for (std::size_t tier = 0; tier < std::size(kTiers); ++tier) {
    if (tier == 1 && exactMatch) break;
    // A word of 1024 characters or more is compared with whole names only.
    if (tier == 2 && word.size() >= kNameLimit) break;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      const std::string& name = names[i];
      if (name.empty() || !kTiers[tier].matches(name, word)) continue;
      Log(LogLevel::kDebug, kTiers[tier].message, name.c_str(), static_cast<int>(pids[i]));
      if (pids[i] == self) {
        // The search goes on after meeting its own process, so another process that matches only
        // partially still beats it. fullName is left alone in that case.
        if (allowOwnProcess) fallback = self;
        continue;
      }
      if (fullName != nullptr) *fullName = name;
      return pids[i];
    }
  }
  return fallback;
}

bool IsKernelThread(pid_t pid) {
  if (pid <= 0) return false;
  std::optional<kestrom::StatInfo> stat = kestrom::ReadStat(pid, 0);
  // A stat that cannot be read, as when the process has just ended, counts as not a kernel thread.
  return stat && (stat->flags & kKernelThreadFlag) != 0;
}
