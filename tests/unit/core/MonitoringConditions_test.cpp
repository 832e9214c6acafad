// The machine-wide conditions through trees of the test's own standing in for
// /sys, /proc/pressure and /proc/asound, and how the callers' masks and the
// preferences sort what is found into preventing and recorded.
#include "core/MonitoringConditions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/GlobalPreferences.h"
#include "core/RuntimeHelpers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestSystemRoots.h"

namespace {

using sys::SystemTree;
using testsupport::ScopedSystemRoot;

// An empty tree of the test's own in place of one of the machine's, for as
// long as it lives.
class OwnTree {
 public:
  // The members initialise in the order they are declared, so dir_ exists before path_ is built
  // from it, and path_ before root_ points the tree at it. Keep that order. It also means root_ is
  // destroyed first, ending the redirection while the directory is still there.
  explicit OwnTree(SystemTree tree) : path_(dir_.file("tree")), root_(tree, path_.string()) {
    std::filesystem::create_directories(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path path_;
  ScopedSystemRoot root_;
};

// ASSERT_TRUE returns from the function it stands in, so this has to return void, and a failed
// write ends only this call. The test is marked failed but runs on with whatever the tree then
// holds.
void Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(testsupport::WriteFile(path.string(), text));
}

// Both figures are pasted in as text, so callers spell them with two decimals as the kernel does.
// Only the ten-second averages vary. The longer averages stay at zero, so a level other than
// normal can only come from avg10.
std::string Psi(const char* someAvg10, const char* fullAvg10) {
  return std::string("some avg10=") + someAvg10 +
         " avg60=0.00 avg300=0.00 total=1234\nfull avg10=" + fullAvg10 +
         " avg60=0.00 avg300=0.00 total=567\n";
}

// One thermal zone at a temperature, with a passive, a hot and a critical
// trip point.
void LayThermalZone(const std::filesystem::path& sysfs, const char* temp) {
  // Sysfs gives thermal temperatures in thousandths of a degree Celsius, so 75000 is 75 degrees:
  // past the passive trip at 70, short of the hot one at 90.
  std::filesystem::path zone = sysfs / "class/thermal/thermal_zone0";
  Write(zone / "temp", std::string(temp) + "\n");
  const char* trips[][2] = {{"passive", "70000"}, {"hot", "90000"}, {"critical", "105000"}};
  // The kernel's layout pairs a _type and a _temp file under one index, so the index ties a trip's
  // kind to its threshold, as in trip_point_1_type "hot" with trip_point_1_temp 90000.
  for (int i = 0; i < 3; ++i) {
    Write(zone / ("trip_point_" + std::to_string(i) + "_type"), std::string(trips[i][0]) + "\n");
    Write(zone / ("trip_point_" + std::to_string(i) + "_temp"), std::string(trips[i][1]) + "\n");
  }
}

// The trailing p in pcm0p marks a playback stream, and RUNNING is the state of a substream that is
// moving sound.
void LayPlayingSoundCard(const std::filesystem::path& sound) {
  Write(sound / "card0/pcm0p/sub0/status", "state: RUNNING\nowner_pid   : 700\n");
}

// A pid that no longer names a process: a child, reaped.
pid_t GonePid() {
  // The child leaves through _exit so that it runs none of the test binary's exit handlers.
  // Reaping it matters: until waitpid returns, the zombie still holds the pid and would be found
  // as a process. The number stays unused only until the kernel hands it out again, so take a new
  // one close to each use.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The setting is judged as text and not as a number. Absence and exactly "0" keep suspension in
// force, while the empty string and "00" both count as set.
TEST(MonitoringConditions, SuspensionIsIgnoredForAnySettingButZero) {
  struct Case {
    const char* value;
    bool ignored;
  };
  const Case kCases[] = {{nullptr, false}, {"0", false}, {"", true}, {"1", true}, {"00", true}, {"no", true}};
  for (const Case& c : kCases) {
    // A null value needs its own branch here, as building a std::string from a null pointer is
    // undefined.
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "absent");
    EXPECT_EQ(IgnoreSuspensionFromValue(c.value), c.ignored);
  }
}

TEST(MonitoringConditions, MemoryPressureLevelsFromTheStallInformation) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    std::optional<std::uint32_t> level;
  };
  // The cases below keep pointers into these strings, so the strings must be declared first and
  // outlive them.
  const std::string calm = Psi("0.00", "0.00");
  // Each figure sits at or just under its own threshold: some at 10.00 is enough for a warning,
  // and full at 9.99 is not yet critical.
  const std::string some = Psi("10.00", "9.99");
  const std::string almostSome = Psi("9.99", "0.00");
  // Here some is at 9.00, below the warning threshold, and the level is still critical, so the
  // full line decides that level by itself.
  const std::string full = Psi("9.00", "10.00");
  const std::string both = Psi("63.20", "41.07");
  const Case kCases[] = {
      {"calm", calm.c_str(), kMemoryLevelNormal},
      {"some tasks stalled a tenth of the time", some.c_str(), kMemoryLevelWarning},
      {"just short of the warning", almostSome.c_str(), kMemoryLevelNormal},
      {"all tasks stalled a tenth of the time", full.c_str(), kMemoryLevelCritical},
      {"both", both.c_str(), kMemoryLevelCritical},
      {"no stall information", nullptr, std::nullopt},
      {"text not in its form", "memory: fine\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps the memory file of one from being read by the next, which the
    // case without a file depends on.
    OwnTree pressure(SystemTree::kPressure);
    if (c.text) Write(pressure.path() / "memory", c.text);
    StatusOr<std::uint32_t> level = ReadMemoryPressureLevel();
    // This has to be the fatal form: if the read failed where a level was expected, going on would
    // dereference a status that holds no value.
    ASSERT_EQ(level.ok(), c.level.has_value()) << (level.ok() ? "a level" : level.status().describe());
    if (c.level) {
      EXPECT_EQ(*level, *c.level);
    }
  }
}

TEST(MonitoringConditions, ThermalPressureBeginsAtTheHotLevel) {
  struct Case {
    const char* name;
    const char* temp;  // null: a machine without zones
    bool pressure;
  };
  // The hot threshold is inclusive: 90000 against a trip at 90000 already counts, while 75000 has
  // passed only the passive trip and does not.
  const Case kCases[] = {
      {"cool", "40000", false},
      {"passive trip reached", "75000", false},
      {"hot trip reached", "90000", true},
      {"critical trip reached", "110000", true},
      {"no zones", nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OwnTree sysfs(SystemTree::kSysfs);
    // The class directory is laid even without a zone, so that case meets an empty thermal class
    // and not a missing one.
    std::filesystem::create_directories(sysfs.path() / "class/thermal");
    if (c.temp) LayThermalZone(sysfs.path(), c.temp);
    EXPECT_EQ(IsUnderThermalPressure(), c.pressure);
  }
}

// The first two checks show that each call reads the file again, since rewriting it changes the
// answer. In the child, the call after the removal fails and logs the fault. The next one still
// answers false although a critical reading is back, because one failure turns the probe off for
// the rest of the process.
TEST(MonitoringConditions, MemoryPressureBeginsAtTheCriticalLevelAndAFailedReadEndsTheProbe) {
  OwnTree pressure(SystemTree::kPressure);
  std::filesystem::path memory = pressure.path() / "memory";
  // Some at 50.00 is only a warning. The answer turns true below when full reaches 12.00, past its
  // threshold of 10.00.
  Write(memory, Psi("50.00", "0.00"));
  EXPECT_FALSE(IsUnderMemoryPressure());
  Write(memory, Psi("50.00", "12.00"));
  EXPECT_TRUE(IsUnderMemoryPressure());
  // In a child of its own, so the probe this binary's other tests use stays on.
  EXPECT_EXIT(
      {
        testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
        std::filesystem::remove(memory);
        bool duringFailure = IsUnderMemoryPressure();
        Write(memory, Psi("50.00", "12.00"));
        bool afterwards = IsUnderMemoryPressure();
        std::string printed = log.printed();
        std::fprintf(stderr, "[%d %d %s]", duringFailure, afterwards,
                     printed.find("sysctl for kern.mempalt_vm_pressure_level failed") != std::string::npos
                         ? "fault"
                         : "no fault");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[0 0 fault\\]");
}

TEST(MonitoringConditions, NoSoundLayerMeansNoAudioDecidedOnceWithoutAFault) {
  // The threadsafe style runs the binary anew for the child instead of continuing from a fork of
  // this process, where an earlier test may already have settled the audio answer. The card laid
  // between the two calls then shows that the first answer is kept.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process whose audio probe is fresh
  EXPECT_EXIT(
      {
        {
          testsupport::TempDir dir;
          ScopedSystemRoot root(SystemTree::kSound, dir.file("asound"));
          testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
          bool first = AudioIsActive();
          LayPlayingSoundCard(dir.file("asound"));
          bool later = AudioIsActive();
          std::fprintf(stderr, "[%d %d \"%s\"]", first, later, log.printed().c_str());
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[0 0 \"\"\\]");
}

// Every machine-wide condition present at once, for a process that is gone:
// what each mask and preference makes of them.
TEST(MonitoringConditions, MasksAndPreferencesSortTheConditionsFound) {
  OwnTree sysfs(SystemTree::kSysfs);
  OwnTree pressure(SystemTree::kPressure);
  OwnTree sound(SystemTree::kSound);
  // 95000 lies between the hot trip at 90000 and the critical one at 105000, enough for thermal
  // pressure.
  LayThermalZone(sysfs.path(), "95000");
  Write(pressure.path() / "memory", Psi("80.00", "55.00"));
  LayPlayingSoundCard(sound.path());

  constexpr std::uint64_t kMachineWide =
      HvConditionThermalPressure | HvConditionMemoryPressure | HvConditionAudioRunning;
  struct Case {
    const char* name;
    std::uint64_t mask;
    bool avoidAffectingAudio;
    bool ignoreThermalPressure;
    std::uint64_t preventing;
    std::vector<const char*> lines;  // the preventing ones' debug lines, in order
  };
  const Case kCases[] = {
      {"nothing masked",
       0,
       true,
       false,
       kMachineWide,
       {"label: under thermal pressure", "label: under memory pressure", "label: audio running"}},
      {"a resource event's mask", kResourceEventIgnoreMask, true, false, 0, {}},
      {"an exhaustion event's mask", kExhaustionEventIgnoreMask, true, false, 0, {}},
      {"thermal pressure ignored by preference",
       0,
       true,
       true,
       HvConditionMemoryPressure | HvConditionAudioRunning,
       {"label: under memory pressure", "label: audio running"}},
      {"audio recorded only when not avoiding it",
       0,
       false,
       false,
       HvConditionThermalPressure | HvConditionMemoryPressure,
       {"label: under thermal pressure", "label: under memory pressure"}},
  };
  // A bit the caller had set before the call. The check must add to that argument and not
  // overwrite it, so this bit has to be there afterwards in every case.
  constexpr std::uint64_t kCallersOwn = HvConditionSubmissionSuppressed;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    global_preferences.set(kPrefAvoidAffectingAudio, c.avoidAffectingAudio);
    std::uint16_t settings = global_preferences.settings;
    global_preferences.set(kPrefIgnoreThermalPressure, c.ignoreThermalPressure);
    OtherConditions other = kCallersOwn;
    pid_t gone = GonePid();
    ConditionsPreventingSubmission preventing = CheckMonitoringConditions(gone, "label", c.mask, other);
    global_preferences.settings = settings;

    EXPECT_EQ(preventing, c.preventing);
    // A condition that was found but does not prevent submission is still recorded for the caller.
    // With audio not avoided, preventing holds thermal and memory pressure, and other gains the
    // audio bit. With an event's mask, all three land in other.
    EXPECT_EQ(other, kCallersOwn | (kMachineWide & ~c.preventing));
    std::string printed = log.printed();
    // A process that is gone is neither debugged nor suspended, and says so.
    EXPECT_NE(printed.find("Unable to get proc info, assuming not being debugged"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Unable to inspect task for suspended state"), std::string::npos) << printed;
    // Each search starts where the last line was found, which makes the order count. Once a line
    // is missing, the position is npos and the searches after it fail too.
    std::size_t at = 0;
    for (const char* line : c.lines) {
      at = printed.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in order in\n" << printed;
    }
    // Conditions that are merely recorded must leave no labelled line in the log.
    if (c.lines.empty()) {
      EXPECT_EQ(printed.find("label: "), std::string::npos) << printed;
    }
  }
}

}  // namespace
