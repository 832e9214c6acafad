// The memory of a run's interrupts: the second counts from the first, and
// later interrupts never move it.
#include <gtest/gtest.h>

#include <vector>

#include "cli/Interrupts.h"

namespace {

TEST(InterruptState, CountsEverySecondFromTheFirstInterrupt) {
  using O = InterruptOutcome;
  struct Case {
    std::vector<double> times;
    std::vector<O> outcomes;
  };
  const Case cases[] = {
      {{10.0}, {O::kFirst}},
      {{10.0, 10.5}, {O::kFirst, O::kAgainNear}},
      {{10.0, 11.0}, {O::kFirst, O::kAgainNear}},
      {{10.0, 11.01}, {O::kFirst, O::kExit}},
      {{10.0, 10.9, 11.2}, {O::kFirst, O::kAgainNear, O::kExit}},
      {{10.0, 10.4, 10.8, 10.95}, {O::kFirst, O::kAgainNear, O::kAgainNear, O::kAgainNear}},
  };
  for (const Case& c : cases) {
    InterruptState state;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      double since = -1;
      EXPECT_EQ(state.record(c.times[i], &since), c.outcomes[i]) << "interrupt " << i << " at " << c.times[i];
      EXPECT_DOUBLE_EQ(since, c.times[i] - c.times[0]);
    }
  }
}

}  // namespace
