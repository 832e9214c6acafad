// Process-wide switches of the command line ("-noThrottle",
// "-noProcessingWhileSampling"): 0 unless main sets them before sampling
// starts, always 0 in the service role. The sampling core only reads them.
#pragma once

#include <cstdint>

extern std::uint8_t gNoThrottle;
extern std::uint8_t gNoProcessingWhileSampling;
