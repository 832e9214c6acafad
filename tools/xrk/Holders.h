// Which processes hold the other end of an endpoint: every process /proc
// shows is looked through for descriptors whose link is one of those asked
// for ("socket:[5]", "pipe:[7]").
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace xrk {

struct Holder {
  pid_t pid = 0;
  int fd = -1;
  std::string command;
  bool operator==(const Holder&) const = default;
};
using HolderTable = std::map<std::string, std::vector<Holder>>;  // by link; each list by pid, then fd

// Processes whose descriptors cannot be read (another user's, or gone
// meanwhile) are left out, so an end held there is "not visible". Bounded
// by the processes and descriptors there are: only directory listings and
// link reads, nothing that waits.
HolderTable FindHolders(const std::set<std::string>& links);

}  // namespace xrk
