// Scheduling quality of service of the calling process and thread.
#pragma once

#include "platform/sys/Status.h"

namespace sys {

// Raises the whole process to the highest time-sharing share it may take
// (latency and throughput tiers 0): nice 0 when it runs niced. Refusal is a
// status, not an error of the caller.
Status RaiseProcessQualityOfService();

}  // namespace sys
