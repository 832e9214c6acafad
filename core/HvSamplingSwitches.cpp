// The command line's sampling switches. Kept in an object of their own: the
// sampling core reads them, the command line sets them.
#include "core/HvSamplingSwitches.h"

std::uint8_t gNoThrottle = 0;
std::uint8_t gNoProcessingWhileSampling = 0;
