// The thermal pressure level of the machine, from the thermal zones of the
// sysfs tree (SystemTree::kSysfs, class/thermal/thermal_zone*): for each zone
// the most severe trip point whose temperature the zone has reached, as a
// level on the scale the monitoring conditions judge (above 29 is pressure).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/sys/StatusOr.h"

namespace sys {

inline constexpr std::uint64_t kThermalLevelNominal = 0;
inline constexpr std::uint64_t kThermalLevelPassive = 20;
inline constexpr std::uint64_t kThermalLevelHot = 30;
inline constexpr std::uint64_t kThermalLevelCritical = 40;

// The level a trip type stands for once reached: "passive" 20, "hot" 30,
// "critical" 40; any other type (an "active" fan stage) 0.
std::uint64_t ThermalLevelOfTrip(std::string_view type);

// The highest level over all zones; 0 on a machine without zones. A zone or
// a trip point that cannot be read adds nothing; a trip point at 0 millidegrees
// or below is one the driver leaves unset. Fails only when the zones' directory
// is there but cannot be listed.
StatusOr<std::uint64_t> ReadThermalLevel();

}  // namespace sys
