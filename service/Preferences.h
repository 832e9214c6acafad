// The service's loader of the process-wide preferences; the record itself
// lives in the sampling core, which reads it.
#pragma once

#include "core/GlobalPreferences.h"

// Fills the record for automated reporting (the service role, and the command
// line's statistics and watchdog modes). Requires root: otherwise it logs
// why and aborts through the assertion procedure.
void initialize_global_preferences_for_automated_reporting();
