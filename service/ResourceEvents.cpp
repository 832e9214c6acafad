#include "service/ResourceEvents.h"

#include "core/Log.h"

namespace {

void NotActedOn(const char* event, pid_t pid) {
  LogPid(LogLevel::kError, pid, "%s event not acted on: this build of halvork takes no report for it", event);
}

}  // namespace

void HandleCpuResource(CpuResourceEvent event) {
  NotActedOn("CPU resource", event.pid);
}

void HandleWakeupsResource(CountedResourceEvent event) {
  NotActedOn("Wakeups resource", event.pid);
}

void HandleDiskWritesResource(CountedResourceEvent event) {
  NotActedOn("Disk writes resource", event.pid);
}
