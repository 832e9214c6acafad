// Signal masks around the concurrency layer: the layer receives signals
// through a signalfd, which only works while the signal is blocked in every
// thread of the process.
#pragma once

namespace dispatch {

// Blocks signo in the calling thread. Called on the main thread before any
// thread exists, every thread created later inherits the block. False with
// errno EINVAL for a signal that cannot be blocked.
bool BlockSignal(int signo);

// For a forked child before exec: default dispositions for every signal and
// an empty mask, so the program started does not inherit the parent's
// arrangements. Async-signal-safe.
void ResetSignalsForChild();

}  // namespace dispatch
