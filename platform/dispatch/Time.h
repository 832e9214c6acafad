// Points in time of the concurrency layer: nanoseconds of CLOCK_MONOTONIC, so
// deadlines are immune to wall-clock changes and line up with the monotonic
// clock that condition variables and timerfd use.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace dispatch {

using Time = std::int64_t;

// A deadline that has always passed: waits only test, without blocking.
inline constexpr Time kNow = 0;
// A deadline that never comes.
inline constexpr Time kForever = std::numeric_limits<Time>::max();

// The current CLOCK_MONOTONIC time.
Time Now();
// Now plus delay, saturating at kForever (and at kNow for large negative delays).
Time After(std::chrono::nanoseconds delay);

}  // namespace dispatch
