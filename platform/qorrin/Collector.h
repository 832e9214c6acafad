// The statistics collector: records the microkestroms of the whole machine
// into its store and serves them on its rendezvous socket until asked to
// stop. Runs as root; must be started before any other thread of the
// process, since it may move the process into a mount namespace of its own
// to mount tracefs there.
#pragma once

#include <atomic>
#include <string>

#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/sys/StatusOr.h"

namespace qorrin {

inline constexpr const char* kCollectorSettingsPath = "/etc/quennet/qorrin.conf";

// What this machine's streams begin with: architecture, page sizes, boot id.
StatusOr<KvMicrokestromStreamInfo> CurrentStreamInfo();

// Runs until stop is set (a signal handler may set it). 0 after a clean
// stop; 1 when the collector cannot record (perf events refused, the store
// or the socket cannot be made), with the reason on stderr.
int RunCollector(const std::string& settingsPath, const std::atomic<bool>& stop);

}  // namespace qorrin
