/*
 * Defines the one shared preferences object, which starts at its defaults.
 */
#include "core/GlobalPreferences.h"

GlobalPreferences global_preferences;
