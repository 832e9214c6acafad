// Wall-time arguments and the time, "-last", index and mach-time options.
#pragma once

#include <span>

#include "cli/Options.h"

// Reads a wall time in one of the accepted forms (a Unix time; an ISO date
// and time with optional fraction and a numeric zone or a zone name; a date
// as the current locale writes it) and answers it as absolute seconds (since
// 2001-01-01 00:00:00 UTC). Fails by answering exactly 0 after logging
// "Unable to parse time string %s"; the instant 2001-01-01 00:00:00 UTC
// itself cannot be given, as 0 means "not given".
double TimeFromString(const char* text);

std::span<const OptionRow> TimeOptionRows();
