// Which tasks were on a cpu, told by the kernel as it switches them: one
// cpu-wide perf event per online cpu that logs nothing but context switches
// (each record names the task leaving and the task coming in) into a ring
// the engine drains at the start of every capture.
//
// A delta capture asks /proc, thread by thread, whether each thread ran
// since the reference; on a machine of thousands of sleeping threads that
// is thousands of reads of nothing new. With the log it asks only about the
// tasks the log names, and about none at all of a process none of whose
// tasks was switched in or out (a task also runs to exit, to stop, and to
// start its life, so neither new nor vanished tasks go unnoticed).
//
// What the log cannot see: a task that was already on a cpu when the
// reference looked at it and has stayed there since; the engine keeps for
// every thread whether it was running when last looked at.
//
// Owned through shared_ptr by the delta references that use it (a
// configuration's), so the kernel stops logging once none is left; only
// used under the engine's lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kestrom/CpuEvents.h"
#include "platform/kestrom/ProcFs.h"

namespace kestrom {

// A task a switch record names: its thread group and thread id, as seen
// from the pid namespace the log was opened in (0 for tasks outside it and
// for the idle task).
struct SwitchedTask {
  pid_t pid = 0;
  pid_t tid = 0;
};

// Visits the records of a ring's bytes [tail, head), wrapping at size (a
// power of two), and calls onTask for both tasks of every switch record.
// Answers false when records were lost (the kernel had no room) or a
// record is malformed: the span then says nothing reliable.
bool ReadSwitchRecords(const std::uint8_t* ring, std::size_t size, std::uint64_t tail, std::uint64_t head,
                       const std::function<void(const SwitchedTask&)>& onTask);

class SwitchLog {
 public:
  // Opens the log on every online cpu; null when the kernel refuses any of
  // them (no perf events, not allowed, too many cpus to map).
  static std::shared_ptr<SwitchLog> create();
  SwitchLog(const SwitchLog&) = delete;
  SwitchLog& operator=(const SwitchLog&) = delete;

  // Takes in what the cpus logged since the last call and answers the
  // generation of this moment: a task "ran since" generation g when a
  // record of it came in at a later call.
  std::uint64_t advance();
  // Whether the log holds every switch since generation g: records lost,
  // a change of the online cpus, or a generation older than the log
  // remembers (some thousand captures back) leave earlier ones uncovered.
  bool covers(std::uint64_t generation) const { return generation >= validSince_; }
  bool taskRanSince(pid_t tid, std::uint64_t generation) const { return RanSince(tasks_, tid, generation); }
  bool groupRanSince(pid_t pid, std::uint64_t generation) const { return RanSince(groups_, pid, generation); }
  // The thread groups with a task that ran since generation g, ascending.
  std::vector<pid_t> groupsRanSince(std::uint64_t generation) const;

 private:
  using Generations = std::unordered_map<pid_t, std::uint64_t>;

  SwitchLog() = default;
  static bool RanSince(const Generations& seen, pid_t id, std::uint64_t generation);
  bool openCpus(const std::string& online);
  void forgetBefore(std::uint64_t generation);

  std::vector<PerfRing> cpus_;
  ProcFile online_;
  std::string onlineText_;
  std::uint64_t generation_ = 0;
  std::uint64_t validSince_ = 0;
  Generations tasks_;
  Generations groups_;
};

}  // namespace kestrom
