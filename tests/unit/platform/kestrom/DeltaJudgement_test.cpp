// The delta judgement on made-up readings: each row is a thread or process
// whose misjudgement would either drop what ran from a delta capture or
// send what did not run in full.
#include "platform/kestrom/DeltaJudgement.h"

#include <gtest/gtest.h>

namespace kestrom {
namespace {

// A nonzero start shared by marks and readings, so a row that says nothing of the start cannot
// differ in it. Zero would not do, since a mark with start 0 is judged by its schedstat alone.
constexpr std::uint64_t kStart = 4200;

// The middle field stays 0 in each reading, so two readings differ in run time or timeslices or
// not at all when they are compared whole.
SchedStat Sched(std::uint64_t runNs, std::uint64_t timeslices) {
  return SchedStat{runNs, 0, timeslices};
}

// The defaults describe a thread that was asleep and left alone by the capture; a row names just
// the flag that sets it apart.
ThreadMark Mark(SchedStat sched, bool resumedByCapture = false, bool running = false,
                std::uint64_t startTicks = kStart) {
  return ThreadMark{sched, resumedByCapture, running, startTicks};
}

// For a thread the capture resumed, the count of timeslices decides and the run time may grow.
// From a mark of 40, exactly 40 + kSwitchesPerStop gives kUnchangedIfAsleep, while one more, or
// 41, or still 40, gives kChanged. Without that flag, equal readings mean unchanged, unless they
// are zero, which tells nothing.
TEST(DeltaJudgement, JudgesAThreadAgainstItsMark) {
  const SchedStat before = Sched(5'000'000, 40);
  struct Case {
    const char* name;
    std::optional<ThreadMark> reference;
    ThreadReading now;
    Verdict expected;
  } cases[] = {
      {"ran between the captures", Mark(before), {Sched(5'300'000, 41), kStart}, Verdict::kChanged},
      {"stayed on a cpu: more time, no switch",
       Mark(before),
       {Sched(5'300'000, 40), kStart},
       Verdict::kChanged},
      {"did not run", Mark(before), {before, kStart}, Verdict::kUnchanged},
      {"a reused tid: same readings, another start", Mark(before), {before, kStart + 1}, Verdict::kChanged},
      {"a mark of unknown start judged by its schedstat",
       Mark(before, false, false, 0),
       {before, kStart},
       Verdict::kUnchanged},
      {"not in the reference", std::nullopt, {before, kStart}, Verdict::kChanged},
      {"no scheduler statistics", Mark(Sched(0, 0)), {Sched(0, 0), kStart}, Verdict::kChanged},
      // The stop makes it run twice, on the cpu for however long that took.
      {"resumed only by the stop",
       Mark(before, true),
       {Sched(5'040'000, 40 + kSwitchesPerStop), kStart},
       Verdict::kUnchangedIfAsleep},
      {"resumed by the stop and ran once more",
       Mark(before, true),
       {Sched(5'040'000, 41 + kSwitchesPerStop), kStart},
       Verdict::kChanged},
      {"resumed by the stop, fewer switches than it makes",
       Mark(before, true),
       {Sched(5'040'000, 41), kStart},
       Verdict::kChanged},
      {"resumed by the stop, no switch since", Mark(before, true), {before, kStart}, Verdict::kChanged},
      {"resumed by the stop, another start",
       Mark(before, true),
       {Sched(5'040'000, 42), kStart + 1},
       Verdict::kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null reference stands for a thread the earlier capture did not take. The pointer leads
    // into the row itself, which outlives the call.
    ThreadJudgement judgement = JudgeThread(c.reference ? &*c.reference : nullptr, c.now);
    EXPECT_EQ(judgement.verdict, c.expected);
    // Whatever the verdict, the next delta judges by what was read now.
    EXPECT_EQ(judgement.mark.sched, c.now.sched);
    EXPECT_EQ(judgement.mark.startTicks, c.now.startTicks);
    // One stop may be allowed for once. Were the flag kept beside the new count of 40 +
    // kSwitchesPerStop, a thread that then slept on would be missing the switches expected of it
    // and be judged changed.
    EXPECT_FALSE(judgement.mark.resumedByCapture);
  }
}

TEST(DeltaJudgement, AnUnchangedThreadStillWaitingForACpuStaysMarkedRunning) {
  // The switch log cannot see a thread that stays on a cpu; losing the
  // flag would let the next delta take it from the log as quiet.
  const ThreadMark running = Mark(Sched(900, 3), false, true);
  // The reading passed in holds counters and a start but no state, so the running flag can come
  // from nowhere but the reference.
  ThreadJudgement judgement = JudgeThread(&running, {running.sched, kStart});
  EXPECT_EQ(judgement.verdict, Verdict::kUnchanged);
  EXPECT_TRUE(judgement.mark.running);
  // One that ran is looked at afresh, and its state noted then.
  judgement = JudgeThread(&running, {Sched(1900, 4), kStart});
  EXPECT_FALSE(judgement.mark.running);
}

// Settles the kUnchangedIfAsleep verdict by the state letter, where case matters: T is a
// job-control stop and counts as asleep, while t is a tracing stop, in which the thread has not
// yet returned to its wait.
TEST(DeltaJudgement, AResumedThreadIsUnchangedOnlyOnceBackAsleep) {
  struct Case {
    char state;
    bool asleep;
  } cases[] = {{'S', true}, {'D', true}, {'T', true}, {'R', false}, {'t', false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(SettledAsleep(c.state), c.asleep);
  }
}

// KeepQuietMark takes no new reading. It hands back the old mark, or nothing when the switch log
// alone cannot show that the thread stayed asleep.
TEST(DeltaJudgement, KeepsAQuietMarkOnlyWhereTheSwitchLogAnswersForTheThread) {
  // The three marks hold the same counters, so the flags, a null reference and ranSince are what
  // can decide a row.
  const ThreadMark quiet = Mark(Sched(100, 2));
  const ThreadMark running = Mark(Sched(100, 2), false, true);
  const ThreadMark resumed = Mark(Sched(100, 2), true);
  struct Case {
    const char* name;
    const ThreadMark* reference;
    bool ranSince;
    bool kept;
  } cases[] = {
      {"asleep and not switched since", &quiet, false, true},
      {"switched since", &quiet, true, false},
      {"on a cpu then: the log names it only once it leaves", &running, false, false},
      {"resumed by the reference's stop, which the log saw before", &resumed, false, false},
      {"not in the reference", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ThreadMark> kept = KeepQuietMark(c.reference, c.ranSince);
    // This has to stop the test on a mismatch: a mark returned for the row without a reference
    // would lead to a null dereference below.
    ASSERT_EQ(kept.has_value(), c.kept);
    if (kept) {
      EXPECT_EQ(kept->sched, c.reference->sched);
    }
  }
}

TEST(DeltaJudgement, AProcessIsQuietOnlyWhenEveryThreadOfItWas) {
  const pid_t pid = 300;
  // Marks are keyed by pid, then tid. Process 300 has threads 300 and 301, and its neighbours 299
  // and 302 each hold a mark that would spoil the quiet, so a scan that strays to either side
  // turns the first row false.
  auto marksWith = [&](ThreadMark second) {
    ThreadMarks marks;
    marks[{pid - 1, pid - 1}] = Mark(Sched(1, 1), false, true);  // a neighbour's running thread
    marks[{pid, pid}] = Mark(Sched(10, 1));
    marks[{pid, pid + 1}] = second;
    marks[{pid + 2, pid + 2}] = Mark(Sched(1, 1), true);
    return marks;
  };
  // A process without marks is not quiet, although "no thread of it ran" holds for an empty set;
  // at least one mark must be found.
  struct Case {
    const char* name;
    ThreadMarks marks;
    bool groupRan;
    bool quiet;
  } cases[] = {
      {"every thread asleep, none switched", marksWith(Mark(Sched(20, 2))), false, true},
      {"one of its tasks switched", marksWith(Mark(Sched(20, 2))), true, false},
      {"one thread was on a cpu", marksWith(Mark(Sched(20, 2), false, true)), false, false},
      {"one thread was resumed by the stop", marksWith(Mark(Sched(20, 2), true)), false, false},
      {"not taken by the reference", ThreadMarks(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProcessQuiet(c.marks, pid, c.groupRan), c.quiet);
  }
}

// A child whose parent exits gets another parent without running itself, so its own quiet does not
// prove its record current. Where the parent was looked at, being gone decides, even if it ran;
// where it was not, a parent held by the reference counts as still there, and for one not held,
// having run is enough to doubt it.
TEST(DeltaJudgement, AQuietProcessWhoseParentMayHaveExitedIsReadAfresh) {
  struct Case {
    const char* name;
    ParentReading parent;
    bool mayHaveChanged;
  } cases[] = {
      {"the parent exited while it slept", {.lookedAt = true, .gone = true, .held = true, .ran = true}, true},
      {"the parent ran and is still there",
       {.lookedAt = true, .gone = false, .held = true, .ran = true},
       false},
      {"a parent the reference did not take ran", {.ran = true}, true},
      {"a parent the reference did not take stayed quiet", {}, false},
      {"a parent the reference took, not looked at", {.held = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParentMayHaveChanged(c.parent), c.mayHaveChanged);
  }
}

// The same arithmetic as for the marks, from the moment of the unwind. After a stop, 12 timeslices
// must have become exactly 12 + kSwitchesPerStop; still 12 means the thread has yet to go back to
// sleep. Without a stop the readings must be equal and not zero.
TEST(DeltaJudgement, AThreadIsAtRestWhenItHasNotRunSinceItsUnwind) {
  const SchedStat atUnwind = Sched(7000, 12);
  struct Case {
    const char* name;
    UnwindMark unwind;
    SchedStat now;
    bool atRest;
  } cases[] = {
      {"unwound at rest, not run since", {atUnwind, false}, atUnwind, true},
      {"unwound at rest, ran since", {atUnwind, false}, Sched(7100, 13), false},
      {"stopped for the unwind, back asleep", {atUnwind, true}, Sched(7400, 12 + kSwitchesPerStop), true},
      {"stopped for the unwind, ran once more", {atUnwind, true}, Sched(7400, 13 + kSwitchesPerStop), false},
      {"stopped for the unwind, not yet back in", {atUnwind, true}, atUnwind, false},
      {"no scheduler statistics", {Sched(0, 0), false}, Sched(0, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NotRunSinceUnwind(c.unwind, c.now), c.atRest);
  }
}

}  // namespace
}  // namespace kestrom
