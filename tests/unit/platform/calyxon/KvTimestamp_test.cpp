/*
 * Checks conversion between clock ticks and seconds, timestamps that hold up to three clocks
 * (absolute, continuous, wall), a start/end range and byte-count text. A timestamp clock set to
 * zero counts as absent, and the factory, comparison, guessing and description tests all lean on
 * that rule. Most tests walk a table of cases, so a new case is usually one more row. The expected
 * values are fixed numbers, except where the live clocks are read and only bounds can be checked.
 */
#include "platform/calyxon/KvTimestamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/calyxon/KvFormattedBytes.h"
#include "platform/calyxon/KvMachTime.h"

namespace {

// Each row is checked in both directions. Seconds are ticks * first / second / 1e9: with {125, 3},
// 24000000 ticks give 1000000000 ns, which is 1.0 s.
TEST(KvMachTime, ConvertsBetweenTicksAndSecondsInAnyTimebase) {
  struct Case {
    KvMachTimebase timebase;
    std::uint64_t ticks;
    double seconds;
  };
  const Case cases[] = {
      {{1, 1}, 0, 0},
      {{1, 1}, 1500000000, 1.5},
      {{125, 3}, 24000000, 1.0},  // 41.67 ns per tick
      {{3, 125}, 125000000000ull, 3.0},
      {{0, 0}, 2000000000, 2.0},  // an invalid timebase reads as 1/1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_DOUBLE_EQ(KvSecondsFromMachTime(c.ticks, c.timebase), c.seconds);
    EXPECT_EQ(KvMachTimeFromSeconds(c.seconds, c.timebase), c.ticks);
  }
  // Seconds that no tick count can hold are clamped: negative and NaN give 0, too large gives the
  // maximum. A plain cast of such a double to an unsigned integer would be undefined behaviour.
  EXPECT_EQ(KvMachTimeFromSeconds(-1, {1, 1}), 0u);
  EXPECT_EQ(KvMachTimeFromSeconds(std::nan(""), {1, 1}), 0u);
  EXPECT_EQ(KvMachTimeFromSeconds(1e30, {1, 1}), std::numeric_limits<std::uint64_t>::max());
  // These values hold only if the live timebase is one nanosecond per tick.
  EXPECT_EQ(KvMachTimeFromSecondsUsingLiveTimebase(2.5), 2500000000u);
  EXPECT_DOUBLE_EQ(KvSecondsFromMachTimeUsingLiveTimebase(2500000000u), 2.5);
}

TEST(KvMachTime, LiveClocksAreTheLinuxClocks) {
  struct timespec mono {
  }, real{};
  // The reference clocks are read before the calls under test, so a later monotonic reading can't
  // be smaller.
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  double monoSeconds = static_cast<double>(mono.tv_sec) + mono.tv_nsec / 1e9;
  // 978307200 is the number of seconds from 1970 to 2001-01-01 UTC, the epoch wall times count
  // from here. The nanoseconds are dropped, which only lowers the bound.
  double wall2001 = static_cast<double>(real.tv_sec) - 978307200.0;
  EXPECT_GE(KvMachAbsTimeSecondsGetCurrent(), monoSeconds);
  EXPECT_LT(KvMachAbsTimeSecondsGetCurrent() - monoSeconds, 60);
  EXPECT_GE(KvWallTimeGetCurrent() + 1, wall2001);
  EXPECT_LT(KvWallTimeGetCurrent() - wall2001, 60);
  // The second of slack matters because the two arguments may be evaluated in either order, so the
  // absolute clock may be read last.
  EXPECT_GE(KvMachContTimeGetCurrent() + 1000000000ull,
            KvMachAbsTimeGetCurrent());  // boot time includes suspend
}

TEST(KvTimestamp, FactoriesDeriveTheMissingHalfOfEachPair) {
  auto ticks = KvTimestamp::timestampWithMachAbsTime(3000000000ull, 0, 10.0, {1, 1});
  EXPECT_DOUBLE_EQ(ticks->machAbsTimeSeconds(), 3.0);
  EXPECT_EQ(ticks->machContTime(), 0u);
  EXPECT_DOUBLE_EQ(ticks->machContTimeSeconds(), 0);
  EXPECT_DOUBLE_EQ(ticks->wallTime(), 10.0);

  // This overload takes ticks and seconds for each clock, then the wall time. Zero ticks beside
  // 4.5 s are filled in from the seconds.
  auto seconds = KvTimestamp::timestampWithMachAbsTime(0, 4.5, 0, 0, 0);
  EXPECT_EQ(seconds->machAbsTime(), 4500000000ull);
  EXPECT_DOUBLE_EQ(seconds->machAbsTimeSeconds(), 4.5);
  EXPECT_FALSE(KvTimestamp::timestampWithMachAbsTime(0, 0, 0, 0, 0)->hasAnyTime());

  auto now = KvTimestamp::timestamp();
  EXPECT_NE(now->machAbsTime(), 0u);
  EXPECT_NE(now->machContTime(), 0u);
  EXPECT_GT(now->wallTime(), 0);
}

TEST(KvTimestamp, ComparesOnTheFirstClockBothHold) {
  auto abs = [](double s) { return KvTimestamp::timestampWithMachAbsTime(0, s, 0, 0, 0); };
  auto cont = [](double s) { return KvTimestamp::timestampWithMachAbsTime(0, 0, 0, s, 0); };
  auto wall = [](double s) { return KvTimestamp::timestampWithWallTime(s); };
  auto all = [](double a, double c, double w) {
    return KvTimestamp::timestampWithMachAbsTime(0, a, 0, c, w);
  };
  struct Case {
    const char* what;
    std::shared_ptr<KvTimestamp> a, b;
    KvComparisonResult expected;
  };
  // Where several clocks are set, they disagree on purpose, so the result shows which one was
  // used. In the "continuous" row, 5 against 4 gives descending, while wall time, 1 against 9,
  // would give ascending.
  const Case cases[] = {
      {"abs earlier", abs(1), abs(2), KvComparisonResult::kAscending},
      {"abs later", abs(3), abs(2), KvComparisonResult::kDescending},
      {"abs same", abs(2), abs(2), KvComparisonResult::kSame},
      {"abs wins over the other clocks", all(1, 9, 9), all(2, 1, 1), KvComparisonResult::kAscending},
      {"continuous when abs is missing on one side", all(0, 5, 1), all(7, 4, 9),
       KvComparisonResult::kDescending},
      {"wall when only wall is shared", all(1, 0, 100), all(0, 1, 50), KvComparisonResult::kDescending},
      {"wall only", wall(10), wall(20), KvComparisonResult::kAscending},
      {"no common clock", abs(1), wall(5), KvComparisonResult::kSame},
      {"nothing at all", cont(0), cont(0), KvComparisonResult::kSame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a->compare(*c.b), c.expected);
    // With no shared clock, neither timestamp is greater than the other.
    EXPECT_EQ(c.a->gt(*c.b), c.expected == KvComparisonResult::kDescending);
  }
  // Ticks one nanosecond apart stay apart.
  auto t1 = KvTimestamp::timestampWithMachAbsTime(1000000000000000001ull, 0, 0, {1, 1});
  // Near 1e9 seconds, adjacent doubles lie about 1.2e-7 s apart, so both values would be equal as
  // seconds. Only comparing ticks tells them apart.
  auto t2 = KvTimestamp::timestampWithMachAbsTime(1000000000000000002ull, 0, 0, {1, 1});
  EXPECT_EQ(t1->compare(*t2), KvComparisonResult::kAscending);
}

TEST(KvTimestamp, GuessesMissingClocksFromAReference) {
  auto reference = KvTimestamp::timestampWithMachAbsTime(0, 100.0, 0, 150.0, 1000.0);
  struct Case {
    const char* what;
    std::shared_ptr<KvTimestamp> point;
    double abs, cont, wall;
  };
  // Missing clocks get the reference's value plus the offset on a shared clock. Wall 800 lies 200
  // s before the reference, which would put absolute at -100 and continuous at -50, so both stay
  // 0.
  const Case cases[] = {
      {"wall only, 10 s before", KvTimestamp::timestampWithWallTime(990.0), 90.0, 140.0, 990.0},
      {"abs only, 5 s after", KvTimestamp::timestampWithMachAbsTime(0, 105.0, 0, 0, 0), 105.0, 155.0, 1005.0},
      {"continuous only", KvTimestamp::timestampWithMachAbsTime(0, 0, 0, 149.0, 0), 99.0, 149.0, 999.0},
      {"abs kept when it would fall before zero", KvTimestamp::timestampWithWallTime(800.0), 0, 0, 800.0},
      {"complete points stay as they are", KvTimestamp::timestampWithMachAbsTime(0, 1, 0, 2, 3), 1, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.point->guessMissingTimesBasedOnTimestamp(*reference);
    EXPECT_NEAR(c.point->machAbsTimeSeconds(), c.abs, 1e-9);
    EXPECT_NEAR(c.point->machContTimeSeconds(), c.cont, 1e-9);
    EXPECT_NEAR(c.point->wallTime(), c.wall, 1e-9);
  }
  // No shared clock: nothing to carry over.
  auto lonely = KvTimestamp::timestampWithWallTime(5);
  lonely->guessMissingTimesBasedOnTimestamp(*KvTimestamp::timestampWithMachAbsTime(0, 7, 0, 0, 0));
  EXPECT_EQ(lonely->machAbsTimeSeconds(), 0);
  // The guessed ticks follow the seconds.
  auto guessed = KvTimestamp::timestampWithWallTime(995.5);
  guessed->guessMissingTimesBasedOnTimestamp(*reference);
  // Wall 995.5 is 4.5 s before the reference, so absolute time becomes 95.5 s.
  EXPECT_EQ(guessed->machAbsTime(), 95500000000ull);
}

TEST(KvTimestamp, DebugDescriptionNamesEachClockPresent) {
  EXPECT_EQ(KvTimestamp::timestampWithMachAbsTime(0, 0, 0, 0, 0)->debugDescription(), "no time");
  EXPECT_EQ(KvTimestamp::timestampWithMachAbsTime(0, 12.5, 0, 0, 0)->debugDescription(),
            "mach-abs 12.500000s");
  // 2001-01-02 00:00:01.250 UTC
  EXPECT_EQ(KvTimestamp::timestampWithMachAbsTime(0, 0, 0, 3, 86401.25)->debugDescription(),
            "mach-cont 3.000000s, wall 2001-01-02 00:00:01.250 UTC");
}

// The very same start object is handed back, and a null end is accepted and kept.
TEST(KvTimeRange, KeepsBothEnds) {
  auto start = KvTimestamp::timestampWithWallTime(1);
  auto range = KvTimeRange::timeRangeStart(start, nullptr);
  EXPECT_EQ(range->startTime(), start);
  EXPECT_EQ(range->endTime(), nullptr);
}

TEST(KvFormattedBytes, UsesBinaryUnitsWithoutTrailingZeros) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 1048575 is one byte short of 1 MiB: rounded within KiB it would read 1024 KiB, so it has to
  // move up a unit. The largest 64-bit value likewise rounds to 16 EiB.
  const Case cases[] = {
      {0, "0 bytes"},    {1, "1 byte"},        {1023, "1023 bytes"}, {1024, "1 KiB"},
      {1536, "1.5 KiB"}, {0xA00000, "10 MiB"}, {1048575, "1 MiB"},   {3489660928ull, "3.25 GiB"},
      {~0ull, "16 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(KvFormattedBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
