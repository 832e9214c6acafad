// The entry points of the resource-limit events (CPU, wakeups, disk writes)
// and of the exhaustion events (file descriptors, ports, ExhaustionEvents.h),
// called on the communication queue once a request passed every check. This
// build takes no report for the resource-limit events yet: each logs that the
// event was not acted on.
#pragma once

#include "service/ExhaustionEvents.h"
#include "service/Reading.h"

void HandleCpuResource(CpuResourceEvent event);
void HandleWakeupsResource(CountedResourceEvent event);
void HandleDiskWritesResource(CountedResourceEvent event);
