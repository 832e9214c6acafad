// The thermal level from thermal zones laid out as sysfs lays them out, in a
// tree of the test's own standing in for /sys.
#include "platform/sys/Thermal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/TestSystemRoots.h"

namespace {

// Both members are the text of a sysfs file. Temperatures are in thousandths of a degree Celsius,
// so "80000" is 80 degrees.
struct Trip {
  const char* type;
  const char* temp;
};
struct Zone {
  const char* temp;  // null: the zone has no readable temperature
  std::vector<Trip> trips;
};

struct Case {
  const char* name;
  bool hasThermalClass;
  std::vector<Zone> zones;
  std::uint64_t level;
};

// A trip point counts as reached when the temperature equals it. Passive gives 20, hot 30 and
// critical 40, while an active one only drives a fan and gives nothing. With several zones the
// highest level wins: 85000 over a passive 80000 gives 20, 91000 over a hot 90000 gives 30, 20000
// under a critical 100000 gives 0, so the answer is 30. A trip point of 0 is unset; compared as a
// number, it would be reached by 30000.
const Case kCases[] = {
    {"a machine without the thermal class", false, {}, 0},
    {"a machine without zones", true, {}, 0},
    {"below every trip point", true, {{"40000", {{"passive", "80000"}, {"critical", "100000"}}}}, 0},
    {"a passive trip point reached", true, {{"80000", {{"passive", "80000"}, {"critical", "100000"}}}}, 20},
    {"a hot trip point passed",
     true,
     {{"95000", {{"passive", "80000"}, {"hot", "90000"}, {"critical", "100000"}}}},
     30},
    {"a critical trip point reached", true, {{"100000", {{"hot", "90000"}, {"critical", "100000"}}}}, 40},
    {"only a fan stage reached", true, {{"60000", {{"active", "50000"}, {"passive", "80000"}}}}, 0},
    {"an unset trip point", true, {{"30000", {{"passive", "0"}}}}, 0},
    {"the most severe zone counts",
     true,
     {{"85000", {{"passive", "80000"}}}, {"91000", {{"hot", "90000"}}}, {"20000", {{"critical", "100000"}}}},
     30},
    {"a zone without temperature adds nothing",
     true,
     {{nullptr, {{"critical", "1000"}}}, {"81000", {{"passive", "80000"}}}},
     20},
};

// Creates missing parents first, so callers can name a file deep in the tree directly.
void Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(testsupport::WriteFile(path.string(), text));
}

// Builds the tree a case describes below sysfs. Zones and trip points are numbered from 0 in the
// order of the table, as thermal_zone0 with trip_point_0_type and trip_point_0_temp.
void Lay(const Case& c, const std::filesystem::path& sysfs) {
  std::filesystem::create_directories(sysfs);
  // Leaves an existing but empty root, which must read as level 0 and not as a failure.
  if (!c.hasThermalClass) return;
  std::filesystem::path thermal = sysfs / "class/thermal";
  std::filesystem::create_directories(thermal);
  // A cooling device sits beside the zones and is no zone.
  Write(thermal / "cooling_device0/cur_state", "3\n");
  for (std::size_t z = 0; z < c.zones.size(); ++z) {
    std::filesystem::path zone = thermal / ("thermal_zone" + std::to_string(z));
    std::filesystem::create_directories(zone);
    // A null temperature leaves the file out altogether. The critical trip point of that case is
    // as low as 1000, so a zone wrongly taken into account would show up as 40 instead of 20.
    if (c.zones[z].temp) Write(zone / "temp", std::string(c.zones[z].temp) + "\n");
    for (std::size_t t = 0; t < c.zones[z].trips.size(); ++t) {
      std::string trip = "trip_point_" + std::to_string(t);
      Write(zone / (trip + "_type"), std::string(c.zones[z].trips[t].type) + "\n");
      Write(zone / (trip + "_temp"), std::string(c.zones[z].trips[t].temp) + "\n");
    }
  }
}

TEST(ThermalLevel, IsTheMostSevereTripPointReachedOverAllZones) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Lay(c, dir.file("sys"));
    // Points the reader at the tree only after it is complete, and ends before dir is removed.
    testsupport::ScopedSystemRoot root(sys::SystemTree::kSysfs, dir.file("sys"));
    StatusOr<std::uint64_t> level = sys::ReadThermalLevel();
    ASSERT_TRUE(level.ok()) << level.status().describe();
    EXPECT_EQ(*level, c.level);
  }
}

TEST(ThermalLevel, AZonesDirectoryThatCannotBeListedIsAFailure) {
  testsupport::TempDir dir;
  // Makes sys/class a directory and thermal a plain file in it. A missing class means level 0, but
  // one that is there and cannot be listed must be reported.
  Write(dir.file("sys/class/thermal"), "not a directory\n");
  testsupport::ScopedSystemRoot root(sys::SystemTree::kSysfs, dir.file("sys"));
  StatusOr<std::uint64_t> level = sys::ReadThermalLevel();
  ASSERT_FALSE(level.ok());
  EXPECT_EQ(level.status().error(), ENOTDIR);
}

}  // namespace
