// The one entry of every live sampling run: finds or creates the sampled
// process of a pid and starts a new run, joins a compatible run under way,
// overrides its callbacks, or takes over a run of the other kind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/DoneMonitoringReason.h"
#include "core/HvSampledProcess.h"
#include "platform/dispatch/Dispatch.h"

// Option bits of StartSamplingProcess.
enum StartSamplingOptions : std::uint32_t {
  kStartSamplingTargetMustExist = 0x1,  // ENOENT when gone; stop when it exits or execs
  kStartSamplingOverride = 0x2,         // take over the callbacks (or the other kind's run)
  kStartSamplingPavilarBased = 0x4,     // the sampled process's kind
  kStartSamplingUrgent = 0x8,           // do not wait for the provider's other clients
  kStartSamplingOmitSensitiveStrings = 0x10,
  kStartSamplingCancelOnMemoryPressure = 0x20,
  kStartSamplingRequireHIDEvent = 0x40,
  kStartSamplingGatherLoadInfo = 0x80,
  kStartSamplingDoNotJoin = 0x100,  // EALREADY for a run under way unless 0x2
};

using HvSamplingCompletion =
    std::function<void(const std::shared_ptr<HvSampledProcess>&, DoneMonitoringReason)>;

// Starts, joins or overrides the run of pid (-1: no target process). timeout
// is the mach-absolute time in seconds at which sampling stops (0 or less:
// none). The completion of a call that created or overrode the run is called
// once on completionQueue after the run ended (and, for reasons 1 to 5, after
// the event was finalised), unless a later overriding call replaced it; a
// call that joined without 0x2 is never called back.
//
// Fails with none and errno: EINVAL (mode 0, no queue or no completion),
// ENOENT (0x1 and the target is not alive), EALREADY (a run of the other
// kind, a run under way that may not be joined or is incompatible, or a
// provider that refused the new run). Calls for one pid are serialised.
std::shared_ptr<HvSampledProcess> StartSamplingProcess(
    pid_t pid, std::uint32_t samplingIntervalUs, std::uint32_t occasionalDataIntervalSec,
    HvSamplingMode samplingMode, const std::optional<HvPidSet>& extraPids, std::uint32_t options,
    std::shared_ptr<dispatch::Queue> completionQueue, HvSamplingCompletion completion, double timeout);
