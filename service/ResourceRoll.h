// The sampling roll that thins disk-writes events before any report work: a
// percentage of them, on average, is kept. The roll draws on the C library's
// rand(), which nothing else in the program uses or seeds; it is seeded once
// per process, from the kernel's random source, the first time a roll is
// needed. Runs on the request service's communication queue only.
#pragma once

#include <functional>

// Seeds rand() from getrandom(2), at most once per process; when the random
// source cannot be read, from the clock and the pid, with an error line.
void SeedRandomOnce();

// Whether SeedRandomOnce has run in this process.
bool RandomGeneratorSeeded();

// Whether an event is kept at the given percentage: at 100 or more always,
// at 0 or less (or a percentage that is no number) never, both without a
// roll; otherwise a roll in [0, 100] is drawn and logged, and a roll equal to
// the percentage keeps the event.
bool KeptBySamplingRoll(double percentage);

// Draws the rolls from draw instead of rand() (seeding still happens as it
// would); an empty function restores rand(). For tests.
void SetResourceRollForTesting(std::function<int()> draw);
