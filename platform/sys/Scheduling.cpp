/*
 * Returns a positive nice value to 0 and leaves zero or negative ones alone.
 */
#include "platform/sys/Scheduling.h"

#include <sys/resource.h>

#include <cerrno>

namespace sys {

Status RaiseProcessQualityOfService() {
  // -1 is also a valid nice value, so only an errno cleared beforehand tells it from failure.
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) return Status::FromErrno("getpriority", "self");
  if (current <= 0) return Status::Ok();
  if (::setpriority(PRIO_PROCESS, 0, 0) != 0) return Status::FromErrno("setpriority", "self");
  return Status::Ok();
}

}  // namespace sys
