// Whether audio is running, from the sound cards' playback substreams
// (card*/pcm*p/sub*/status under the sound tree, SystemTree::kSound, reading
// "state: RUNNING").
#pragma once

#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"

namespace sys {

// Whether the machine has a sound layer to ask: false when it has none (no
// sound tree at all), which is an answer, not a failure; a failure when the
// tree is there but cannot be looked at.
StatusOr<bool> ResolveAudioProbe();
// Reads whether any playback substream runs now.
Status ReadAudioRunning(bool& running);

}  // namespace sys
