/*
 * Builds points in time that carry up to three clocks (absolute, continuous and wall), and orders,
 * completes and prints them. A clock whose seconds are 0 or not finite counts as missing, and
 * every step after construction relies on that through Present. The factories fill in ticks and
 * seconds as pairs under one timebase; compare then uses the first clock both sides have, and
 * guessMissingTimesBasedOnTimestamp carries the distance measured on one shared clock over to the
 * missing ones.
 */
#include "platform/calyxon/KvTimestamp.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// The finite test is needed beside the zero test because NaN and infinity both differ from 0.
// Negative values count as present, which matters for wall times before their epoch.
bool Present(double seconds) {
  return seconds != 0 && std::isfinite(seconds);
}

KvComparisonResult Order(double a, double b) {
  if (a < b) return KvComparisonResult::kAscending;
  if (a > b) return KvComparisonResult::kDescending;
  return KvComparisonResult::kSame;
}

}  // namespace

std::shared_ptr<KvTimestamp> KvTimestamp::timestamp() {
  // Read the three clocks as close together as possible.
  std::uint64_t abs = KvMachAbsTimeGetCurrent();
  std::uint64_t cont = KvMachContTimeGetCurrent();
  double wall = KvWallTimeGetCurrent();
  return timestampWithMachAbsTime(abs, cont, wall, KvLiveMachTimebase());
}

std::shared_ptr<KvTimestamp> KvTimestamp::timestampWithMachAbsTime(std::uint64_t machAbsTime,
                                                                   std::uint64_t machContTime,
                                                                   double wallTime,
                                                                   KvMachTimebase machTimebase) {
  std::shared_ptr<KvTimestamp> t(new KvTimestamp());
  // An invalid timebase is replaced before the conversions below, which both depend on it.
  t->timebase_ = machTimebase.isValid() ? machTimebase : KvLiveMachTimebase();
  t->machAbsTime_ = machAbsTime;
  t->machAbsTimeSec_ = KvSecondsFromMachTime(machAbsTime, t->timebase_);
  t->machContTime_ = machContTime;
  t->machContTimeSec_ = KvSecondsFromMachTime(machContTime, t->timebase_);
  // A wall time that is not finite becomes 0, the mark for a missing clock.
  t->wallTime_ = std::isfinite(wallTime) ? wallTime : 0;
  return t;
}

std::shared_ptr<KvTimestamp> KvTimestamp::timestampWithMachAbsTime(std::uint64_t machAbsTime,
                                                                   double machAbsTimeSec,
                                                                   std::uint64_t machContTime,
                                                                   double machContTimeSec, double wallTime) {
  std::shared_ptr<KvTimestamp> t(new KvTimestamp());
  KvMachTimebase live = KvLiveMachTimebase();
  t->timebase_ = live;
  // Unusable seconds become 0 first, so that the lines below treat them as not given and derive
  // them from the ticks instead.
  if (!std::isfinite(machAbsTimeSec) || machAbsTimeSec < 0) machAbsTimeSec = 0;
  if (!std::isfinite(machContTimeSec) || machContTimeSec < 0) machContTimeSec = 0;
  // Each clock may come as ticks, seconds or both. A missing half is converted from the other with
  // the live timebase; when both are given, both are kept as they are, without a check that they
  // agree.
  t->machAbsTime_ = machAbsTime != 0 ? machAbsTime : KvMachTimeFromSeconds(machAbsTimeSec, live);
  t->machAbsTimeSec_ = machAbsTimeSec != 0 ? machAbsTimeSec : KvSecondsFromMachTime(machAbsTime, live);
  t->machContTime_ = machContTime != 0 ? machContTime : KvMachTimeFromSeconds(machContTimeSec, live);
  t->machContTimeSec_ = machContTimeSec != 0 ? machContTimeSec : KvSecondsFromMachTime(machContTime, live);
  t->wallTime_ = std::isfinite(wallTime) ? wallTime : 0;
  return t;
}

std::shared_ptr<KvTimestamp> KvTimestamp::timestampWithWallTime(double wallTime) {
  // The zeros mark both mach clocks as not given, so only the wall time takes part in a comparison
  // until the others are guessed.
  return timestampWithMachAbsTime(0, 0, 0, 0, wallTime);
}

// The clocks are tried in a fixed order: absolute, continuous, wall. A clock that only one side
// has is passed over, even if it comes earlier in that order.
KvComparisonResult KvTimestamp::compare(const KvTimestamp& other) const {
  if (Present(machAbsTimeSec_) && Present(other.machAbsTimeSec_)) {
    // Compare ticks when both share a timebase, so nanosecond neighbours stay apart.
    if (timebase_ == other.timebase_) {
      if (machAbsTime_ < other.machAbsTime_) return KvComparisonResult::kAscending;
      if (machAbsTime_ > other.machAbsTime_) return KvComparisonResult::kDescending;
      return KvComparisonResult::kSame;
    }
    // Ticks of different timebases have different lengths, so here only the seconds can be
    // compared.
    return Order(machAbsTimeSec_, other.machAbsTimeSec_);
  }
  if (Present(machContTimeSec_) && Present(other.machContTimeSec_)) {
    if (timebase_ == other.timebase_) {
      if (machContTime_ < other.machContTime_) return KvComparisonResult::kAscending;
      if (machContTime_ > other.machContTime_) return KvComparisonResult::kDescending;
      return KvComparisonResult::kSame;
    }
    return Order(machContTimeSec_, other.machContTimeSec_);
  }
  if (Present(wallTime_) && Present(other.wallTime_)) return Order(wallTime_, other.wallTime_);
  // Without a common clock the answer is also kSame, so that result alone does not prove that the
  // two times are equal.
  return KvComparisonResult::kSame;
}

// Fills only the missing clocks and leaves present ones alone. With a reference of absolute 100,
// continuous 150 and wall 1000, a timestamp holding just absolute 103 has delta 3 and gets
// continuous 153 and wall 1003.
void KvTimestamp::guessMissingTimesBasedOnTimestamp(const KvTimestamp& reference) {
  double delta = 0;
  if (Present(machAbsTimeSec_) && Present(reference.machAbsTimeSec_)) {
    delta = machAbsTimeSec_ - reference.machAbsTimeSec_;
  } else if (Present(machContTimeSec_) && Present(reference.machContTimeSec_)) {
    delta = machContTimeSec_ - reference.machContTimeSec_;
  } else if (Present(wallTime_) && Present(reference.wallTime_)) {
    delta = wallTime_ - reference.wallTime_;
  } else {
    // With no shared clock there is no distance to carry over, so nothing is changed.
    return;
  }
  if (!Present(machAbsTimeSec_) && Present(reference.machAbsTimeSec_)) {
    double seconds = reference.machAbsTimeSec_ + delta;
    // A guess at or below 0 is dropped: 0 would read as missing, and the unsigned ticks cannot
    // hold a negative time.
    if (seconds > 0) {
      machAbsTimeSec_ = seconds;
      machAbsTime_ = KvMachTimeFromSeconds(seconds, timebase_);
    }
  }
  if (!Present(machContTimeSec_) && Present(reference.machContTimeSec_)) {
    double seconds = reference.machContTimeSec_ + delta;
    if (seconds > 0) {
      machContTimeSec_ = seconds;
      machContTime_ = KvMachTimeFromSeconds(seconds, timebase_);
    }
  }
  // No sign test here, unlike for the mach clocks, since a wall time may lie before its epoch.
  if (!Present(wallTime_) && Present(reference.wallTime_)) {
    wallTime_ = reference.wallTime_ + delta;
  }
}

std::string KvTimestamp::debugDescription() const {
  std::string text;
  char buffer[96];
  auto append = [&text](const char* part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (Present(machAbsTimeSec_)) {
    std::snprintf(buffer, sizeof buffer, "mach-abs %.6fs", machAbsTimeSec_);
    append(buffer);
  }
  if (Present(machContTimeSec_)) {
    std::snprintf(buffer, sizeof buffer, "mach-cont %.6fs", machContTimeSec_);
    append(buffer);
  }
  if (Present(wallTime_)) {
    double unix = wallTime_ + kKvWallTimeEpochOffset;
    // floor rather than a plain cast keeps the fraction non-negative before 1970: -0.25 splits
    // into second -1 and 750 ms, not second 0 and -250 ms.
    double whole = std::floor(unix);
    std::time_t seconds = static_cast<std::time_t>(whole);
    int millis = static_cast<int>((unix - whole) * 1000);
    // Rounding in the multiplication could reach 1000, which would print four digits after the
    // point.
    if (millis > 999) millis = 999;
    struct tm utc {};
    char date[64] = "?";
    // When gmtime_r cannot represent the time, date keeps its "?" and the milliseconds are still
    // printed.
    if (gmtime_r(&seconds, &utc) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
    std::snprintf(buffer, sizeof buffer, "wall %s.%03d UTC", date, millis);
    append(buffer);
  }
  return text.empty() ? "no time" : text;
}

// Both ends are handed on as given; neither their order nor a null pointer is checked here.
std::shared_ptr<KvTimeRange> KvTimeRange::timeRangeStart(std::shared_ptr<KvTimestamp> start,
                                                         std::shared_ptr<KvTimestamp> end) {
  return std::shared_ptr<KvTimeRange>(new KvTimeRange(std::move(start), std::move(end)));
}
