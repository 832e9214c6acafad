// The entry points of the resource-limit events (CPU, wakeups, disk writes)
// and of the exhaustion events (file descriptors, ports, ExhaustionEvents.h),
// called on the communication queue once a request passed every check.
//
// A resource-limit event is decided there without waiting: it is logged,
// the process's conditions and the kind's submit gate are evaluated (disk
// writes also roll against the tasking percentage, ResourceRoll.h), and an
// event nothing stops is handed, under a keep-alive transaction, to a block
// on the background queue that files a microkestrom report of the event's
// window. Every event is counted in event-rate telemetry exactly once: at
// once with what stopped it, or by its block with the report's outcome.
#pragma once

#include "microkestrom/Reporting.h"
#include "service/ExhaustionEvents.h"
#include "service/Reading.h"

void HandleCpuResource(CpuResourceEvent event);
void HandleWakeupsResource(CountedResourceEvent event);
void HandleDiskWritesResource(CountedResourceEvent event);

// Files the reports of later events through submit instead of the crash-log
// service; an empty function restores the service. For tests; the handler
// reads it when it hands an event over.
void SetResourceReportSubmitterForTesting(ReportSubmitter submit);
