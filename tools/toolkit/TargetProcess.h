// The process a tool looks at, through its /proc directory held open: every
// later read is relative to that descriptor, so a pid reused after the
// target exits is never read in its place (reads then fail as for a process
// that is gone). Move-only; owns the descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/kestrom/ProcFs.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"

namespace toolkit {

// Exit codes of the tools: an exit of the target while a tool runs is an
// ordinary end (kExitOk with what was gathered); a target that cannot be read
// at all (no such process, no permission) is kExitTargetUnreadable.
inline constexpr int kExitOk = 0;
inline constexpr int kExitTargetUnreadable = 1;
inline constexpr int kExitUsage = 64;   // EX_USAGE
inline constexpr int kExitOutput = 74;  // EX_IOERR: the output could not be written

// A pid argument: decimal digits only, above 0, within pid_t.
std::optional<pid_t> ParsePid(std::string_view text);

class TargetProcess {
 public:
  // Fails with ENOENT when there is no such process, ESRCH when it is
  // ending.
  static StatusOr<TargetProcess> create(pid_t pid);

  pid_t pid() const { return pid_; }
  int dirFd() const { return dir_.get(); }

  // A file below the process directory ("maps", "fdinfo/3"), at most
  // maxBytes of it. Opened without blocking; fails as the open or read did.
  StatusOr<std::string> read(const std::string& name, std::size_t maxBytes = 64u << 20) const;
  // The target of a link below it ("fd/3").
  StatusOr<std::string> readLink(const std::string& name) const;
  std::optional<kestrom::StatInfo> stat() const;
  // True once the process has ended: reaped, or a zombie with nothing left
  // to look at.
  bool exited() const;
  // True when a failed read means the process is going or gone: procfs
  // answers ENOENT or ESRCH for the entries of a process in its exit before
  // its state says so.
  bool vanished(const Status& failure) const;

 private:
  TargetProcess(pid_t pid, ScopedFd dir) : pid_(pid), dir_(std::move(dir)) {}
  pid_t pid_;
  ScopedFd dir_;
};

}  // namespace toolkit
