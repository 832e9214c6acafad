// Where the readers of the state the kernel publishes about the whole machine
// look for it. Declared here and defined by each program: the deliverables
// link hv_system_roots, which answers the machine's own trees; a test binary
// defines its own, so that a tree it built itself stands in for the
// machine's. /proc itself is no such tree: what it tells of processes must be
// about real ones.
#pragma once

#include <string>

namespace sys {

enum class SystemTree {
  kSysfs,     // /sys: thermal zones
  kSound,     // /proc/asound: sound cards and their playback substreams
  kPressure,  // /proc/pressure: stall information (PSI)
};

// The directory a tree is read from, without a trailing slash. Never fails.
std::string SystemRoot(SystemTree tree);

}  // namespace sys
