/*
 * Folds the monotonic clock's seconds and nanoseconds into one count that relative deadlines build
 * on.
 */
#include "platform/dispatch/Time.h"

#include <time.h>

namespace dispatch {

Time Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Time>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Time After(std::chrono::nanoseconds delay) {
  Time now = Now();
  auto ns = delay.count();
  // Subtracting from kForever keeps the test itself from overflowing, as now + ns could.
  if (ns > 0 && now > kForever - ns) return kForever;
  if (ns < 0 && now + ns < kNow) return kNow;
  return now + ns;
}

}  // namespace dispatch
