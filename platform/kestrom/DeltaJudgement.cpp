/*
 * Compares a thread's scheduler counters with the mark a reference capture left, working only on
 * values handed in. A judgement starts as changed and is upgraded on evidence, so missing counters
 * or a missing mark lead to a full reading. JudgeThread also builds the mark the next capture
 * judges by, while the quiet checks let old marks stand when the switch log saw no run.
 */
#include "platform/kestrom/DeltaJudgement.h"

namespace kestrom {

ThreadJudgement JudgeThread(const ThreadMark* reference, const ThreadReading& now) {
  ThreadJudgement judgement{Verdict::kChanged, ThreadMark{now.sched}};
  judgement.mark.startTicks = now.startTicks;
  if (!reference || !now.sched.known()) return judgement;
  bool sameProcess =
      reference->startTicks == 0 || now.startTicks == 0 || reference->startTicks == now.startTicks;
  if (!sameProcess) return judgement;
  if (!reference->resumedByCapture) {
    if (!(reference->sched == now.sched)) return judgement;
    judgement.mark.running = reference->running;  // waiting for a cpu still, if it was
    judgement.verdict = Verdict::kUnchanged;
    return judgement;
  }
  // With a reference count of 10, a count of 12 is the stop alone; 13 means a further run, so the
  // verdict stays kChanged. The new mark keeps resumedByCapture false, since it holds the counters
  // as read now.
  if (now.sched.timeslices == reference->sched.timeslices + kSwitchesPerStop)
    judgement.verdict = Verdict::kUnchangedIfAsleep;
  return judgement;
}

bool SettledAsleep(char state) {
  return state != 'R' && state != 't';
}

std::optional<ThreadMark> KeepQuietMark(const ThreadMark* reference, bool ranSince) {
  if (!reference || reference->running || reference->resumedByCapture || ranSince) return std::nullopt;
  return *reference;
}

bool ProcessQuiet(const ThreadMarks& reference, pid_t pid, bool groupRan) {
  if (groupRan) return false;
  auto first = reference.firstOf(pid);
  auto end = reference.entries().end();
  // firstOf may land on the next pid's mark when this pid has none.
  if (first == end || first->first.first != pid) return false;
  for (auto it = first; it != end && it->first.first == pid; ++it) {
    if (it->second.running || it->second.resumedByCapture) return false;
  }
  return true;
}

bool ParentMayHaveChanged(const ParentReading& parent) {
  return parent.lookedAt ? parent.gone : !parent.held && parent.ran;
}

bool NotRunSinceUnwind(const UnwindMark& unwind, const SchedStat& now) {
  if (!now.known()) return false;
  return unwind.beforeStop ? now.timeslices == unwind.sched.timeslices + kSwitchesPerStop
                           : now == unwind.sched;
}

}  // namespace kestrom
