// The service's loader of the process-wide preferences; the record itself
// lives in the sampling core, which reads it.
#pragma once

#include <atomic>
#include <string>

#include "core/GlobalPreferences.h"

// Fills the record for automated reporting (the service role, and the command
// line's statistics and watchdog modes) and starts observing the tasking
// values, each for the life of the process. Requires root: otherwise it logs
// why and aborts through the assertion procedure. Called on the main thread
// before any other thread reads the record.
void initialize_global_preferences_for_automated_reporting();

// Reads the tasking value of key into destination now, on the calling
// thread, and again on a serial queue of its own after every tasking-change
// notification; a missing value, or one that is not a number, stores
// defaultValue. When the notification cannot be registered for, the error is
// logged and the first read stands for good.
void ObserveTaskingValue(const std::string& key, std::atomic<double>* destination, double defaultValue);
