// Whether audio is running, from the sound cards' playback substreams
// (/proc/asound/card*/pcm*p/sub*/status reading "state: RUNNING").
#pragma once

#include "platform/sys/Status.h"

namespace sys {

// Checks once that the machine has a sound layer to ask (/proc/asound).
Status ResolveAudioProbe();
// Reads whether any playback substream runs now.
Status ReadAudioRunning(bool& running);

}  // namespace sys
