// The machine's own trees, for the programs that ship.
#include "platform/sys/SystemRoots.h"

#include "platform/sys/Check.h"

namespace sys {

std::string SystemRoot(SystemTree tree) {
  switch (tree) {
    case SystemTree::kSysfs:
      return "/sys";
    case SystemTree::kSound:
      return "/proc/asound";
    case SystemTree::kPressure:
      return "/proc/pressure";
  }
  HV_FATAL("no root for system tree %d", static_cast<int>(tree));
}

}  // namespace sys
