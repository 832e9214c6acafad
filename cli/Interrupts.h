// How a live run reacts to the termination signals, holds its report back
// until SIGINFO (SIGUSR1 here) with "-siginfo", and ends at its time limit.
//
// The interrupt handler runs on the signal sources' queue (concurrent), the
// SIGINFO handler on the user-initiated global queue and the time-limit
// handler on the user-interactive one; each may end the process.
#pragma once

#include <mutex>

#include "cli/ExitHandlers.h"

inline constexpr int kExitTimeLimit = 75;

// What one interrupt leads to.
enum class InterruptOutcome {
  kFirst,      // the first interrupt: its time is recorded
  kAgainNear,  // again, within a second of the first: handled like a first
  kExit,       // again, more than a second after the first: exit 75
};

// The memory of a run's interrupts: the first one's time, never moved by
// later ones. The test and update are one step under a lock, since the
// sources of different signals may fire at the same time.
class InterruptState {
 public:
  // now is mach-absolute seconds; sinceFirst receives the time since the
  // first interrupt (0 for the first).
  InterruptOutcome record(double now, double* sinceFirst);

 private:
  std::mutex lock_;
  bool received_ = false;
  double firstTime_ = 0;
};

// The exit handler of the live road. A delay of 0 or less is no delay: a
// negative value would otherwise turn into a sleep of years.
ExitHandler InterruptHandler(long delayOnSignalSec);

// "Timed out, exiting" and exit 75: what the time-limit timer does when it
// fires, and what a run does that finds its limit used up before it starts.
[[noreturn]] void TimeLimitExpired();

// Arms the one-shot time-limit timer: timeLimitSec seconds from now (the low
// 32 bits taken as signed; 0 or less arms nothing), "Timed out, exiting" and
// exit 75 when it fires.
void ArmTimeLimit(long timeLimitSec);
