/*
 * Walks the processes in /proc and compares their descriptor links with the wanted set, collecting
 * the matches by link.
 */
#include "tools/xrk/Holders.h"

#include <fcntl.h>

#include <optional>

#include "tools/toolkit/TargetProcess.h"
#include "tools/xrk/Directory.h"

namespace xrk {
namespace {

void AddHoldersOf(pid_t pid, const std::set<std::string>& links, HolderTable& holders) {
  auto process = toolkit::TargetProcess::create(pid);
  if (!process) return;
  auto fds = NumericEntries(process->dirFd(), "fd");
  if (!fds) return;
  std::optional<std::string> command;
  for (int fd : *fds) {
    auto target = process->readLink("fd/" + std::to_string(fd));
    if (!target) continue;
    auto found = links.find(*target);
    if (found == links.end()) continue;
    // Read on the first match only, so a process holding none of the links costs no stat read;
    // empty when stat gives nothing.
    if (!command) {
      auto stat = process->stat();
      command = stat ? stat->comm : std::string();
    }
    holders[*found].push_back(Holder{pid, fd, *command});
  }
}

}  // namespace

HolderTable FindHolders(const std::set<std::string>& links) {
  HolderTable holders;
  if (links.empty()) return holders;
  auto pids = NumericEntries(AT_FDCWD, "/proc");
  if (!pids) return holders;
  // Ascending pids, with ascending descriptors inside, give each list its promised order.
  for (int pid : *pids) AddHoldersOf(pid, links, holders);
  return holders;
}

}  // namespace xrk
