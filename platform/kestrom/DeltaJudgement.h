// Whether a thread ran since the capture a delta capture is made against:
// the marks a capture leaves of every thread, and the rules that compare a
// thread as read now with its mark. Nothing here reads /proc or stops a
// thread; the engine reads, these rules judge, so every rule can be tried on
// made-up readings.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/kestrom/ProcFs.h"

namespace kestrom {

// A thread as the reference capture saw it. "Has not run since" means
// neither its time on the cpu nor the number of times it was switched in
// changed (both from schedstat).
//
// Stopping a sleeping thread makes it run twice (once into the stop, once
// back into its sleep), so the mark of a thread the capture stopped is the
// one from before the stop with resumedByCapture set; the capture does not
// wait for it to sleep again. Such a thread counts as not having run when it
// was switched in exactly those two more times and is asleep now: being
// switched in only twice means it was never preempted on the way, so both
// times it gave up the cpu of its own accord. Its mark is then the exact one
// taken at that judgement; its time on the cpu is only brought up to date as
// it leaves the cpu, so should it not have left yet, that mark differs at the
// next capture and the thread is recorded in full, the safe side.
//
// running: the thread was running (or waiting for a cpu) when last looked
// at. The switch log names every thread switched in or out since, but not
// one that was on a cpu then and has stayed there.
//
// startTicks: when the thread's process started (0: not known). A process
// under a reused pid started at another time, and its threads are not the
// marked ones whatever their schedstat says; a thread id reused within one
// process is told apart by the engine's kept descriptors, which answer only
// for the task they were opened on.
struct ThreadMark {
  SchedStat sched;
  bool resumedByCapture = false;
  bool running = false;
  std::uint64_t startTicks = 0;
};
inline constexpr std::uint64_t kSwitchesPerStop = 2;

// The marks of one capture by (pid, tid), kept sorted in one block: a
// capture makes them in ascending order (kernel threads under pid 0 first,
// then processes and their threads ascending), so making them appends, and
// looking one up touches a few neighbouring entries instead of a node per
// thread, which matters for a delta capture, where this is most of the work.
class ThreadMarks {
 public:
  using Key = std::pair<pid_t, pid_t>;
  using Entries = std::vector<std::pair<Key, ThreadMark>>;

  const ThreadMark* find(const Key& key) const {
    auto it = LowerBound(entries_, key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  ThreadMark& operator[](const Key& key) {
    if (entries_.empty() || entries_.back().first < key)
      return entries_.emplace_back(key, ThreadMark{}).second;
    auto it = LowerBound(entries_, key);
    if (it == entries_.end() || it->first != key) it = entries_.insert(it, {key, ThreadMark{}});
    return it->second;
  }
  void erase(const Key& key) {
    auto it = LowerBound(entries_, key);
    if (it != entries_.end() && it->first == key) entries_.erase(it);
  }
  std::size_t size() const { return entries_.size(); }
  void reserve(std::size_t count) { entries_.reserve(count); }
  // All of them, ascending by (pid, tid).
  const Entries& entries() const { return entries_; }
  // The first mark of pid (or past it when it has none).
  Entries::const_iterator firstOf(pid_t pid) const { return LowerBound(entries_, Key{pid, 0}); }

 private:
  // The first entry not below key, of a const or mutable block alike.
  template <typename Block>
  static auto LowerBound(Block& entries, const Key& key) -> decltype(entries.begin()) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const Entries::value_type& entry, const Key& k) { return entry.first < k; });
  }
  Entries entries_;
};

// A thread as this capture reads it before judging: its schedstat, and
// when its process started (0: not known).
struct ThreadReading {
  SchedStat sched;
  std::uint64_t startTicks = 0;
};

// kUnchangedIfAsleep: resumed by the reference capture and switched in only
// for that; unchanged when it is asleep now (see SettledAsleep).
enum class Verdict { kChanged, kUnchanged, kUnchangedIfAsleep };

struct ThreadJudgement {
  Verdict verdict = Verdict::kChanged;
  ThreadMark mark;  // this capture's, for the next delta to judge by
};

// Judges a thread against its mark in the reference (null: none, or no
// delta capture). Without scheduler statistics nothing is known to stand.
ThreadJudgement JudgeThread(const ThreadMark* reference, const ThreadReading& now);

// Whether a thread judged kUnchangedIfAsleep, in this state now, went back
// to its sleep after the stop: neither running nor in someone's stop.
bool SettledAsleep(char state);

// The reference's mark kept as this capture's for a thread the switch log
// answers for (ranSince: the log saw it switched in or out since the
// reference); nothing when the thread must be read: the log cannot tell of
// one that stayed on a cpu, nor of the runs the reference's stop caused.
std::optional<ThreadMark> KeepQuietMark(const ThreadMark* reference, bool ranSince);

// Whether none of a process's threads can have run, from its marks in the
// reference and whether the log saw any of its tasks switched (groupRan). A
// process with no marks was not taken, and so is not known.
bool ProcessQuiet(const ThreadMarks& reference, pid_t pid, bool groupRan);

// What this capture knows of the parent of a quiet process. A quiet
// process's parent pid changes without it running when its parent exits.
// lookedAt: the parent was read afresh for this capture, and then gone says
// whether it is gone (or dead, or another process now); held: the reference
// took it; ran: the switch log saw it switched since the reference.
struct ParentReading {
  bool lookedAt = false;
  bool gone = false;
  bool held = false;
  bool ran = false;
};

// Whether the parent pid kept of a quiet process may be out of date, so its
// stat must be read afresh: a parent the reference did not take and that
// ran may have exited without this capture knowing.
bool ParentMayHaveChanged(const ParentReading& parent);

// Where a thread's last unwind left it: its schedstat then, and whether
// that was read just before the stop that unwind made.
struct UnwindMark {
  SchedStat sched;
  bool beforeStop = false;
};

// Whether a thread has not run since its last unwind: its schedstat is the
// one then, or, when that was read before the stop, exactly the switches
// the stop made.
bool NotRunSinceUnwind(const UnwindMark& unwind, const SchedStat& now);

}  // namespace kestrom
