#include "platform/qorrin/ClockOffsets.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>

#include "platform/calyxon/KvMachTime.h"

namespace {

std::uint64_t Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

TEST(ClockOffsets, AgreesWithTheClocksNow) {
  qorrin::ClockOffsets offsets;
  offsets.measure();
  std::uint64_t monotonic = Now(CLOCK_MONOTONIC);
  std::uint64_t boot = Now(CLOCK_BOOTTIME);
  std::uint64_t wallNs = Now(CLOCK_REALTIME);
  // The margin covers the reads above being apart; a wrong epoch or sign is
  // off by years, a missing offset by the machine's uptime.
  const double margin = 0.05;
  EXPECT_NEAR(static_cast<double>(offsets.continuousAt(monotonic)) / 1e9, static_cast<double>(boot) / 1e9,
              margin);
  double wall = static_cast<double>(wallNs) / 1e9 - kKvWallTimeEpochOffset;
  EXPECT_NEAR(offsets.wallAt(monotonic), wall, margin);
  EXPECT_GE(offsets.wallStepFd(), 0);
}

TEST(ClockOffsets, EachStampTakesTheOffsetsOfItsOwnMoment) {
  qorrin::ClockOffsets offsets;
  // Three measurements, each placing wall time at a round number of seconds
  // since 2001 at its own moment; a wall step of an hour between the first
  // two. Far past the constructor's own measurement, which is older than all.
  const std::uint64_t base = 1ull << 62;
  auto sample = [&](std::uint64_t at, std::int64_t boot, std::int64_t wallSeconds) {
    std::int64_t wallNs = (static_cast<std::int64_t>(kKvWallTimeEpochOffset) + wallSeconds) * 1000000000ll;
    return qorrin::ClockSample{base + at, boot, wallNs - static_cast<std::int64_t>(base + at)};
  };
  offsets.add(sample(1000, 10, 100));
  offsets.add(sample(2000, 20, 3700));
  offsets.add(sample(3000, 30, 3700));

  struct Case {
    std::uint64_t at;
    std::uint64_t continuous;
    double wall;
  };
  const Case cases[] = {
      {1000, 1010, 100.0},                                     // on a measurement: that one
      {1999, 2009, 100.000000999},                             // just before the step: still the old wall
      {2000, 2020, 3700.0},                                    // the step
      {2500, 2520, 3700.0000005},  {9000, 9030, 3700.000006},  // past the newest: the newest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(offsets.continuousAt(base + c.at), base + c.continuous);
    EXPECT_NEAR(offsets.wallAt(base + c.at), c.wall, 1e-9);
  }
}

TEST(ClockOffsets, KeepsABoundedHistory) {
  qorrin::ClockOffsets offsets;
  const std::uint64_t base = 1ull << 62;
  const std::size_t added = qorrin::ClockOffsets::kHistory + 10;
  for (std::size_t i = 0; i < added; ++i)
    offsets.add(qorrin::ClockSample{base + i * 1000, static_cast<std::int64_t>(i), 0});
  // The oldest went first: a stamp older than all kept takes the oldest kept.
  const std::size_t oldestKept = added - qorrin::ClockOffsets::kHistory;
  EXPECT_EQ(offsets.continuousAt(base), base + oldestKept);
  EXPECT_EQ(offsets.continuousAt(base + (added - 1) * 1000), base + (added - 1) * 1000 + (added - 1));
}

TEST(ClockOffsets, AMeasurementIsDueWhenStaleOrAfterAResume) {
  struct Case {
    const char* name;
    std::int64_t monotonicShiftNs;  // of the newest measurement against now
    std::int64_t bootShiftNs;       // of its boot offset against the real one
  };
  const Case cases[] = {
      {"two seconds old", -2000000000ll, 0},
      {"boot time moved (a resume)", 3600ll * 1000000000ll, 5000000000ll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qorrin::ClockOffsets offsets;
    std::int64_t monotonic = static_cast<std::int64_t>(Now(CLOCK_MONOTONIC));
    std::int64_t bootOffset = static_cast<std::int64_t>(Now(CLOCK_BOOTTIME)) - monotonic;
    offsets.add(qorrin::ClockSample{static_cast<std::uint64_t>(monotonic + c.monotonicShiftNs),
                                    bootOffset + c.bootShiftNs, 0});
    EXPECT_TRUE(offsets.due());
  }
}

}  // namespace
