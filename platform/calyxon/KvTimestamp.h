// A time point of the sampling framework: the mach-absolute clock, the
// mach-continuous clock (both as ticks and as seconds) and wall time (seconds
// since 2001-01-01 UTC). Any clock may be absent, which reads as 0. Shared
// through std::shared_ptr; a time point is not changed once handed to others,
// except by its creator through guessMissingTimesBasedOnTimestamp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/calyxon/KvMachTime.h"

// Ascending: the receiver is earlier than the argument.
enum class KvComparisonResult { kAscending = -1, kSame = 0, kDescending = 1 };

class KvTimestamp {
 public:
  // Now, on all three clocks.
  static std::shared_ptr<KvTimestamp> timestamp();
  // Ticks in the given timebase; the seconds follow from it.
  static std::shared_ptr<KvTimestamp> timestampWithMachAbsTime(std::uint64_t machAbsTime,
                                                               std::uint64_t machContTime, double wallTime,
                                                               KvMachTimebase machTimebase);
  // Ticks and seconds given separately in the live timebase; where only one of
  // a pair is non-zero the other is derived from it.
  static std::shared_ptr<KvTimestamp> timestampWithMachAbsTime(std::uint64_t machAbsTime,
                                                               double machAbsTimeSec,
                                                               std::uint64_t machContTime,
                                                               double machContTimeSec, double wallTime);
  static std::shared_ptr<KvTimestamp> timestampWithWallTime(double wallTime);

  std::uint64_t machAbsTime() const { return machAbsTime_; }
  double machAbsTimeSeconds() const { return machAbsTimeSec_; }
  std::uint64_t machContTime() const { return machContTime_; }
  double machContTimeSeconds() const { return machContTimeSec_; }
  double wallTime() const { return wallTime_; }
  KvMachTimebase machTimebase() const { return timebase_; }

  // Orders by the first clock both time points hold: mach-absolute, then
  // mach-continuous, then wall time. Time points without a common clock
  // cannot be ordered and compare as the same.
  KvComparisonResult compare(const KvTimestamp& other) const;
  // Strictly later than the argument (by compare).
  bool gt(const KvTimestamp& other) const { return compare(other) == KvComparisonResult::kDescending; }

  // Fills each absent clock from the reference: the distance to the reference
  // on a clock both hold (in the order of compare) is carried over to the
  // reference's value of the absent clock. Nothing changes when no clock is
  // shared or the result would fall before the clock's zero.
  void guessMissingTimesBasedOnTimestamp(const KvTimestamp& reference);

  // "mach-abs 12.345678s, mach-cont 12.400000s, wall 2026-12-26 10:19:29.123 UTC";
  // absent clocks are left out, "no time" when all are.
  std::string debugDescription() const;

  bool hasAnyTime() const { return machAbsTimeSec_ != 0 || machContTimeSec_ != 0 || wallTime_ != 0; }

 private:
  friend class KvBinaryFormat;
  KvTimestamp() = default;

  std::uint64_t machAbsTime_ = 0;
  double machAbsTimeSec_ = 0;
  std::uint64_t machContTime_ = 0;
  double machContTimeSec_ = 0;
  double wallTime_ = 0;
  KvMachTimebase timebase_ = KvLiveMachTimebase();
};

// A range between two time points. Either end may be absent. Immutable.
class KvTimeRange {
 public:
  static std::shared_ptr<KvTimeRange> timeRangeStart(std::shared_ptr<KvTimestamp> start,
                                                     std::shared_ptr<KvTimestamp> end);
  const std::shared_ptr<KvTimestamp>& startTime() const { return start_; }
  const std::shared_ptr<KvTimestamp>& endTime() const { return end_; }

 private:
  KvTimeRange(std::shared_ptr<KvTimestamp> start, std::shared_ptr<KvTimestamp> end)
      : start_(std::move(start)), end_(std::move(end)) {}
  std::shared_ptr<KvTimestamp> start_;
  std::shared_ptr<KvTimestamp> end_;
};
