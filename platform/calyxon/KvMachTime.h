// Mach-time clocks of the sampling framework, carried onto Linux: the
// mach-absolute clock is CLOCK_MONOTONIC, the mach-continuous clock is
// CLOCK_BOOTTIME, both counted in ticks of a timebase that is 1/1 here
// (nanoseconds), and wall time is seconds since 2001-01-01 00:00:00 UTC.
// Plain functions, safe from any thread.
#pragma once

#include <cstdint>

// Ticks × numer / denom = nanoseconds.
struct KvMachTimebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
  bool isValid() const { return numer != 0 && denom != 0; }
  friend bool operator==(const KvMachTimebase&, const KvMachTimebase&) = default;
};

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
inline constexpr double kKvWallTimeEpochOffset = 978307200.0;

// The timebase of this machine's clocks.
KvMachTimebase KvLiveMachTimebase();

std::uint64_t KvMachAbsTimeGetCurrent();
std::uint64_t KvMachContTimeGetCurrent();
// Wall time now, in seconds since 2001-01-01 UTC.
double KvWallTimeGetCurrent();

// The mach-absolute clock now, in seconds.
double KvMachAbsTimeSecondsGetCurrent();

// Tick counts and seconds in the given timebase. An invalid timebase reads as
// 1/1. Seconds that are negative or not a number give 0 ticks; seconds beyond
// the tick range give the largest tick count.
double KvSecondsFromMachTime(std::uint64_t machTime, KvMachTimebase timebase);
std::uint64_t KvMachTimeFromSeconds(double seconds, KvMachTimebase timebase);

// The same in the live timebase.
double KvSecondsFromMachTimeUsingLiveTimebase(std::uint64_t machTime);
std::uint64_t KvMachTimeFromSecondsUsingLiveTimebase(double seconds);
