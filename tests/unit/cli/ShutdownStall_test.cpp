// The shutdown stall's timing: how the limit and the duration are fitted to
// the delay, and how much time each tool gets of what is left.
#include "cli/ShutdownStall.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// A limit of zero leaves everything alone. The other rows fit one rule: 25 s are kept after
// sampling, so limit 30 leaves 30 - 25 = 5 s of the 10 asked for. Where less than 1 s would
// remain, the duration becomes 1, upped is set and the limit becomes the smaller of 26 and 29 -
// delay: delay 5 gives 24, delay 1 gives 26, delay 40 gives -11.
TEST(ShutdownStallTiming, TheLimitAndDurationFitTheDelay) {
  struct Case {
    const char* name;
    std::int32_t limit, duration, delay;
    ShutdownStallTiming expected;
  };
  const Case cases[] = {
      {"limit 20, delay 5: raised to 24, 1 s of sampling", 20, 10, 5, {24, 1, true}},
      {"limit 20, delay 1: raised to 26", 20, 10, 1, {26, 1, true}},
      {"limit 20, delay 2: raised to 26", 20, 10, 2, {26, 1, true}},
      {"limit 30, duration 10: sampling ends 25 s before the limit", 30, 10, 5, {30, 5, false}},
      {"limit 60, duration 10: unchanged", 60, 10, 5, {60, 10, false}},
      {"limit 35, duration 10: just enough, unchanged", 35, 10, 40, {35, 10, false}},
      {"limit 20, delay 29: nothing left", 20, 10, 29, {0, 1, true}},
      {"limit 25, delay 40: less than nothing left", 25, 10, 40, {-11, 1, true}},
      {"no limit: nothing changes, whatever the delay", 0, 10, 40, {0, 10, false}},
      {"a negative delay", 20, 10, -3, {26, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShutdownStallTiming got = AdjustShutdownStallTiming(c.limit, c.duration, c.delay);
    EXPECT_EQ(got.timeLimitSec, c.expected.timeLimitSec);
    EXPECT_EQ(got.durationSec, c.expected.durationSec);
    EXPECT_EQ(got.upped, c.expected.upped);
  }
}

// The budget is start + limit - now, so a limit of 60 asked about after 15 s gives 45, and an
// overrun gives a negative number, not zero. The allowance is the budget less 10, capped at 30; a
// missing budget gets the full 30.
TEST(ShutdownStallTiming, EachToolGetsAtMostThirtySecondsAndLeavesTen) {
  constexpr double kStart = 800000000.0;
  EXPECT_EQ(ShutdownStallBudget(kStart, 0, kStart + 500), std::nullopt) << "no limit, no budget";
  EXPECT_DOUBLE_EQ(*ShutdownStallBudget(kStart, 60, kStart + 15), 45.0);
  EXPECT_DOUBLE_EQ(*ShutdownStallBudget(kStart, 26, kStart + 30), -4.0);

  struct Case {
    std::optional<double> budget;
    double allowance;
  };
  const Case cases[] = {{std::nullopt, 30.0}, {100.0, 30.0}, {40.0, 30.0}, {25.0, 15.0}, {10.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget ? *c.budget : -1);
    EXPECT_DOUBLE_EQ(ShutdownStallToolAllowance(c.budget), c.allowance);
  }
}

}  // namespace
