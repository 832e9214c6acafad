// Taking over the four termination signals (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) through signal sources, in the three situations that need it: the
// re-executing parent forwards them to its child, the service exits cleanly,
// and a live run stops sampling and still writes its report.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

namespace dispatch {
class SignalSource;
}

// Called once per delivery with the source that fired; the signal number is
// the source's handle.
using ExitHandler = std::function<void(dispatch::SignalSource& source)>;

// The signals taken over, in registration order.
inline constexpr int kTerminationSignals[] = {2 /*SIGINT*/, 15 /*SIGTERM*/, 1 /*SIGHUP*/, 3 /*SIGQUIT*/};

// Blocks the termination signals in the calling thread, which must be main
// before other threads exist (every thread of the concurrency layer starts
// with them blocked). Done before a child is started, so none is lost.
void BlockTerminationSignals();
// Puts them back to their default actions and unblocks them.
void RestoreTerminationSignals();

// Creates one source per signal on the user-initiated global queue; the
// sources live until the process ends. The signals are blocked, never set to
// ignore: an ignored signal would never reach its source.
void RegisterExitHandlers(ExitHandler handler);

// The re-executing parent's handler: passes the signal on to the child
// through its pidfd, so a reused pid is never hit.
ExitHandler ForwardSignalToChild(int childPidfd);
// The service's handler: "Received signal %ld, exiting", exit status 0.
void ExitOnSignal(dispatch::SignalSource& source);
