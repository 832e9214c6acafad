#include "service/Preferences.h"

#include <unistd.h>

#include "core/Assert.h"
#include "core/Log.h"

void initialize_global_preferences_for_automated_reporting() {
  if (::geteuid() != 0) {
    HV_ASSERT_FAIL(-1, "%s: Must run as root for automated reporting (running as %d)", "geteuid() == 0",
                   static_cast<int>(::geteuid()));
  }
  // The rest of the loader (markers, tasking values, submit gates) comes with
  // the request service.
  Log(LogLevel::kError, "Automated reporting preferences are not available in this build");
}
