// The entry points of the resource-limit events (CPU, wakeups, disk writes)
// and of the exhaustion events (file descriptors, ports), called on the
// communication queue once a request passed every check. This build takes
// no report for them yet: each logs that the event was not acted on, and a
// fatal port passed with the event is closed.
#pragma once

#include "service/Reading.h"

void HandleCpuResource(CpuResourceEvent event);
void HandleWakeupsResource(CountedResourceEvent event);
void HandleDiskWritesResource(CountedResourceEvent event);
void HandleFileDescriptorExhaustion(ExhaustionEvent event);
void HandlePortExhaustion(ExhaustionEvent event);
