// Continuous and wall times for events stamped with CLOCK_MONOTONIC. The
// kernel stamps every event with one clock (tracepoints refuse the others),
// so the other two are derived from offsets measured now and then: every
// second, after a resume (boot time moved against monotonic time) and when
// the wall clock is stepped. Each time stamp takes the offsets in force at
// its own moment, so a sample drained late after a step keeps its true wall
// time.
//
// Thread use: any thread; the history is guarded by a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/sys/ScopedFd.h"

namespace qorrin {

// One measurement: the offsets of CLOCK_BOOTTIME and CLOCK_REALTIME from
// CLOCK_MONOTONIC at a monotonic moment, in nanoseconds.
struct ClockSample {
  std::uint64_t monotonicNs = 0;
  std::int64_t bootOffsetNs = 0;  // CLOCK_BOOTTIME - CLOCK_MONOTONIC
  std::int64_t wallOffsetNs = 0;  // CLOCK_REALTIME - CLOCK_MONOTONIC
};

class ClockOffsets {
 public:
  static constexpr std::size_t kHistory = 64;

  // Measures once and arms the wall-step timer; without a timer (timerfd
  // refused) steps are caught only by the once-a-second re-measure.
  ClockOffsets();
  ClockOffsets(const ClockOffsets&) = delete;
  ClockOffsets& operator=(const ClockOffsets&) = delete;

  // Measures now; keeps a short history (bounded) of (monotonic,
  // boottime-monotonic, wall-monotonic) samples.
  void measure();
  // Adds one measurement; samples older than the newest are dropped, since
  // the history is kept in monotonic order.
  void add(const ClockSample& sample);
  // Whether a re-measure is due: a second passed, the wall clock stepped (a
  // CLOCK_REALTIME timerfd with TFD_TIMER_CANCEL_ON_SET reports ECANCELED),
  // or boottime-monotonic changed (a resume).
  bool due();
  int wallStepFd() const { return wallStep_.get(); }  // pollable, for a loop that wants to wake on a step
  // CLOCK_BOOTTIME ns at that moment.
  std::uint64_t continuousAt(std::uint64_t monotonicNs) const;
  // Seconds since 2001 at that moment.
  double wallAt(std::uint64_t monotonicNs) const;

 private:
  ClockSample sampleAt(std::uint64_t monotonicNs) const;
  bool wallStepped();
  void armWallStep();

  mutable std::mutex lock_;
  std::deque<ClockSample> history_;
  ScopedFd wallStep_;
};

}  // namespace qorrin
