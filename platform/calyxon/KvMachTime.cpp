/*
 * Reads the Linux clocks and converts between ticks and seconds. Both conversions first replace an
 * unusable timebase, then calculate in long double; the live variants pass in the 1/1 timebase.
 */
#include "platform/calyxon/KvMachTime.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace {

std::uint64_t ReadClock(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// Replaces the whole pair, not just the zero half: 125/0 becomes 1/1. This keeps both conversions
// from dividing by zero.
KvMachTimebase Usable(KvMachTimebase timebase) {
  return timebase.isValid() ? timebase : KvMachTimebase{};
}

}  // namespace

KvMachTimebase KvLiveMachTimebase() {
  return KvMachTimebase{1, 1};
}

std::uint64_t KvMachAbsTimeGetCurrent() {
  return ReadClock(CLOCK_MONOTONIC);
}

std::uint64_t KvMachContTimeGetCurrent() {
  return ReadClock(CLOCK_BOOTTIME);
}

double KvWallTimeGetCurrent() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) - kKvWallTimeEpochOffset + static_cast<double>(now.tv_nsec) / 1e9;
}

double KvMachAbsTimeSecondsGetCurrent() {
  return KvSecondsFromMachTimeUsingLiveTimebase(KvMachAbsTimeGetCurrent());
}

double KvSecondsFromMachTime(std::uint64_t machTime, KvMachTimebase timebase) {
  timebase = Usable(timebase);
  // With a timebase of 125/3, 24000000 ticks are 1000000000 ns, one second. An integer product
  // could overflow for large tick counts.
  long double nanoseconds = static_cast<long double>(machTime) * timebase.numer / timebase.denom;
  return static_cast<double>(nanoseconds / 1e9L);
}

std::uint64_t KvMachTimeFromSeconds(double seconds, KvMachTimebase timebase) {
  timebase = Usable(timebase);
  if (!(seconds > 0)) return 0;  // also NaN
  long double ticks = static_cast<long double>(seconds) * 1e9L * timebase.denom / timebase.numer;
  // Converting a value beyond the integer's range is undefined, so large values and infinity are
  // caught before the cast.
  if (ticks >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  // The cast truncates, so the half rounds to nearest: 1.6 ticks give 2.
  return static_cast<std::uint64_t>(ticks + 0.5L);
}

double KvSecondsFromMachTimeUsingLiveTimebase(std::uint64_t machTime) {
  return KvSecondsFromMachTime(machTime, KvLiveMachTimebase());
}

std::uint64_t KvMachTimeFromSecondsUsingLiveTimebase(double seconds) {
  return KvMachTimeFromSeconds(seconds, KvLiveMachTimebase());
}
