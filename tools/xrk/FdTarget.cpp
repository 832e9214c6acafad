/*
 * Classifies a descriptor by matching its link text against two tables, first the forms that carry
 * an inode number, then the anonymous inode names; a link that fits neither form is taken as a
 * path.
 */
#include "tools/xrk/FdTarget.h"

#include <charconv>
#include <iterator>

namespace xrk {
namespace {

// Indexed by the value of FdKind, so a new kind needs its word at the same position. The assertion
// below checks the count, not the order.
constexpr std::string_view kKindNames[] = {
    "unix",    "socket", "pipe",  "fifo",    "eventfd", "signalfd",
    "timerfd", "pidfd",  "epoll", "inotify", "anon",    "other",
};
static_assert(std::size(kKindNames) == kFdKindCount);

struct InodeLinkRow {
  std::string_view prefix;  // followed by the inode number and ']'
  FdKind kind;
};
// Kernels with a pid file system name pidfds "pidfd:[INODE]".
constexpr InodeLinkRow kInodeLinks[] = {
    {"socket:[", FdKind::kSocket},
    {"pipe:[", FdKind::kPipe},
    {"pidfd:[", FdKind::kPidfd},
};

struct AnonInodeRow {
  std::string_view name;
  FdKind kind;
};
constexpr AnonInodeRow kAnonInodes[] = {
    {"[eventfd]", FdKind::kEventfd}, {"[signalfd]", FdKind::kSignalfd}, {"[timerfd]", FdKind::kTimerfd},
    {"[pidfd]", FdKind::kPidfd},     {"[eventpoll]", FdKind::kEpoll},   {"inotify", FdKind::kInotify},
};

constexpr std::string_view kAnonPrefix = "anon_inode:";

}  // namespace

std::string_view KindName(FdKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

FdTarget ParseFdTarget(std::string_view link) {
  for (const InodeLinkRow& row : kInodeLinks) {
    if (!link.starts_with(row.prefix) || !link.ends_with(']')) continue;
    // For "socket:[123]" the prefix is 8 of 12 characters, which leaves 12 - 8 - 1 = 3 digits.
    std::string_view digits = link.substr(row.prefix.size(), link.size() - row.prefix.size() - 1);
    std::uint64_t inode = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    // A number that is empty, too large or followed by something else is no inode; the link then
    // falls through to the path case.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) break;
    return FdTarget{row.kind, inode, {}};
  }
  if (link.starts_with(kAnonPrefix)) {
    std::string_view name = link.substr(kAnonPrefix.size());
    for (const AnonInodeRow& row : kAnonInodes) {
      if (name == row.name) return FdTarget{row.kind, 0, std::string(name)};
    }
    return FdTarget{FdKind::kOtherAnon, 0, std::string(name)};
  }
  return FdTarget{FdKind::kFile, 0, std::string(link)};
}

}  // namespace xrk
