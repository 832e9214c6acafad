/*
 * Works out one severity number for the machine from text files in sysfs. ReadThermalLevel lists
 * the zones, ZoneLevel compares a zone's temperature with its trip points, and ThermalLevelOfTrip
 * maps a reached trip's type to a level; the maximum wins at both stages. An unreadable zone
 * counts as nominal, so it does not hide the others.
 */
#include "platform/sys/Thermal.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "platform/sys/SystemRoots.h"
#include "platform/sys/TextFile.h"

namespace sys {

namespace {

struct TripLevel {
  std::string_view type;
  std::uint64_t level;
};
constexpr std::array<TripLevel, 3> kTripLevels = {{
    {"passive", kThermalLevelPassive},
    {"hot", kThermalLevelHot},
    {"critical", kThermalLevelCritical},
}};

// The result points into the caller's text, which has to outlive it. Sysfs ends values with a
// newline that would break both number parsing and type matching.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// A temperature in millidegrees Celsius.
std::optional<std::int64_t> ReadMillidegrees(const std::string& path) {
  std::optional<std::string> text = ReadTextFile(path, 64);
  if (!text) return std::nullopt;
  std::string_view digits = Trimmed(*text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint64_t ZoneLevel(const std::string& zone) {
  std::optional<std::int64_t> now = ReadMillidegrees(zone + "/temp");
  if (!now) return kThermalLevelNominal;
  std::uint64_t level = kThermalLevelNominal;
  for (int trip = 0;; ++trip) {
    std::string base = zone + "/trip_point_" + std::to_string(trip);
    std::optional<std::string> type = ReadTextFile(base + "_type", 64);
    if (!type) break;  // trip points are numbered from 0 without gaps
    std::optional<std::int64_t> at = ReadMillidegrees(base + "_temp");
    // At 85000 with passive at 80000 and critical at 100000, just the first counts and the level
    // is 20. Skipping rather than stopping lets later trips still count, so they need not be in
    // order of temperature.
    if (!at || *at <= 0 || *now < *at) continue;
    level = std::max(level, ThermalLevelOfTrip(Trimmed(*type)));
  }
  return level;
}

}  // namespace

std::uint64_t ThermalLevelOfTrip(std::string_view type) {
  for (const TripLevel& trip : kTripLevels)
    if (trip.type == type) return trip.level;
  return kThermalLevelNominal;
}

StatusOr<std::uint64_t> ReadThermalLevel() {
  std::string zones = SystemRoot(SystemTree::kSysfs) + "/class/thermal";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(zones.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT) return kThermalLevelNominal;
    return Status::FromErrno("opendir", zones);
  }
  std::uint64_t level = kThermalLevelNominal;
  while (dirent* entry = ::readdir(dir.get())) {
    // The directory also lists cooling devices, which are not zones and have no trip points to
    // judge.
    if (std::string_view(entry->d_name).starts_with("thermal_zone"))
      level = std::max(level, ZoneLevel(zones + "/" + entry->d_name));
  }
  return level;
}

}  // namespace sys
