// The automated-reporting loader against marker files, a build variant and
// tasking values placed in a private /var/db, /etc and /run. The loader caches
// what it probes, so each case runs in a forked child of its own; checks made
// there fail the test through the child's exit status, their messages printed
// from the child.
#include "service/Preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "platform/lorntag/KxaSettings.h"
#include "platform/sys/BuildVariant.h"
#include "platform/sys/Notifications.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLogPath[] = "/run/preferences-test.log";
constexpr char kTaskingChanged[] = "com.quennet.qk.tasking_changed";
constexpr char kIo[] = "io_exception_sampling_percentage";

constexpr std::uint16_t kAllGates = kPrefSubmitCpuResource | kPrefSubmitWakeupsResource |
                                    kPrefSubmitIoResource | kPrefSubmitQorrin | kPrefSubmitSleepWakeFailure |
                                    kPrefSubmitWatchdog;
// Set before each fill: the loader clears the first and must leave the other.
constexpr std::uint8_t kFlagsBefore = kPrefCommandLine | kPrefVexonForEveryUuid;

void Place(const std::string& path, const std::string& text = "") {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(testsupport::WriteFile(path, text)) << path;
}

void PlaceTasking(const std::string& text) {
  Place(kKxaTaskingPath, text);
}

std::string Logged() {
  return testsupport::ReadFile(kLogPath);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits for what tasking queues do on their own time; the bound only keeps a
// broken observer from hanging the run.
bool Eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 60000; ++tries) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Runs body in a child with private /var/db, /etc and /run, every log line
// printed unbuffered to kLogPath, so the file can be read while the tasking
// queues still write to it.
void InPrivateSystem(const std::function<void()>& body) {
  testsupport::ExpectChecksPassInPrivateMounts({"/var/db", "/etc", "/run"}, [&] {
    ::umask(022);
    FILE* log = std::fopen(kLogPath, "a");
    ASSERT_NE(log, nullptr);
    std::setvbuf(log, nullptr, _IONBF, 0);
    gLogFile = log;
    gLogToSystemLog = 0;
    gLogToStderr = 1;
    gLogLevel = 0;
    body();
    if (::testing::Test::HasFailure()) std::printf("log of the child:\n%s", Logged().c_str());
  });
}

void Fill() {
  global_preferences.flags = kFlagsBefore;
  initialize_global_preferences_for_automated_reporting();
}

struct MarkerCase {
  const char* name;
  std::vector<const char*> files;
  std::uint16_t settings;
  std::uint8_t flags;
  double fullSpins;
  double io;
  std::vector<const char*> logged;
  std::vector<const char*> notLogged;
};

// Each marker file changes its own preferences and nothing else.
TEST(Preferences, EachMarkerFileChangesItsPreference) {
  constexpr std::uint8_t kServiceFlags = kPrefVexonForEveryUuid | kPrefAvoidAffectingAudio | kPrefNoTessium;
  const MarkerCase cases[] = {
      {"no marker",
       {},
       kAllGates,
       kServiceFlags,
       0.0,
       1.0,
       {"Submit resource reports cpu:1 wakeups:1 io:1 due to suppression:0",
        "Submit qorrin:1 sleep/wake failure:1 watchdog:1 due to suppression:0",
        "Submit spins:0 hangs:0 unavilable on this platform",
        "Submit service watchdog:0 unavilable on this platform", "Avoid affecting audio:1 due to internal:0",
        "Symbolicate:0 due to enable symbolication file existing:0", "NoTessium:1"},
       {"Submissions suppressed", "Submissions forced enabled", "quennet internal"}},
      {"suppression",
       {"/var/db/.suppress_spin_reports"},
       kPrefSuppressReports,
       kServiceFlags,
       0.0,
       1.0,
       {"Submissions suppressed", "Submit resource reports cpu:0 wakeups:0 io:0 due to suppression:1",
        "Submit qorrin:0 sleep/wake failure:0 watchdog:0 due to suppression:1"},
       {"Submissions forced enabled"}},
      {"force-enable",
       {"/var/db/.enable_spin_reports"},
       kAllGates | kPrefForceEnableReports,
       kServiceFlags,
       0.0,
       1.0,
       {"Submissions forced enabled"},
       {"Submissions suppressed"}},
      {"suppression and force-enable",
       {"/var/db/.suppress_spin_reports", "/var/db/.enable_spin_reports"},
       kPrefSuppressReports | kPrefForceEnableReports,
       kServiceFlags,
       0.0,
       1.0,
       {"Submissions suppressed", "Submissions forced enabled"},
       {}},
      {"thermal pressure ignored",
       {"/var/db/.halvork_ignore_thermal_pressure"},
       kAllGates | kPrefIgnoreThermalPressure,
       kServiceFlags,
       0.0,
       1.0,
       {},
       {}},
      {"symbolication",
       {"/var/db/.halvork_enable_symbolication"},
       kAllGates,
       kServiceFlags | kPrefSymbolicate,
       0.0,
       1.0,
       {"Symbolicate:1 due to enable symbolication file existing:1"},
       {}},
      {"internal build",
       {sys::kInternalDiagnosticsMarker},
       kAllGates | kPrefInternal,
       kPrefVexonForEveryUuid | kPrefNoTessium,
       100.0,
       100.0,
       {"quennet internal", "Avoid affecting audio:0 due to internal:1",
        "Quennet Internal: reporting full spins 100.0% of the time"},
       {"halvork_percent_full_spin_reports"}},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    InPrivateSystem([&] {
      for (const char* file : c.files) Place(file);
      Fill();
      EXPECT_EQ(global_preferences.settings, c.settings);
      EXPECT_EQ(global_preferences.flags, c.flags);
      EXPECT_EQ(global_preferences.percent_full_spin_reports.load(), c.fullSpins);
      EXPECT_EQ(global_preferences.io_exception_sampling_percentage.load(), c.io);
      EXPECT_EQ(global_preferences.percent_short_spins_reported.load(), 10.0);
      EXPECT_EQ(global_preferences.threshold_defining_short_spins_s.load(), 2.0);
      std::string log = Logged();
      for (const char* line : c.logged) EXPECT_TRUE(Contains(log, line)) << line;
      for (const char* line : c.notLogged) EXPECT_FALSE(Contains(log, line)) << line;
    });
  }
}

// A second fill tests the thermal and symbolication markers again but keeps
// the first answers of the build and the report markers.
TEST(Preferences, OnceOnlyProbesKeepTheirFirstAnswer) {
  InPrivateSystem([] {
    Fill();
    for (const char* file : {"/var/db/.suppress_spin_reports", "/var/db/.enable_spin_reports",
                             "/var/db/.halvork_ignore_thermal_pressure",
                             "/var/db/.halvork_enable_symbolication", sys::kInternalDiagnosticsMarker}) {
      Place(file);
    }
    Fill();
    EXPECT_EQ(global_preferences.settings, kAllGates | kPrefIgnoreThermalPressure);
    EXPECT_TRUE(global_preferences.symbolicate());
    EXPECT_TRUE(global_preferences.avoid_affecting_audio());
  });
}

// An internal build fixes the full-spin percentage and never reads its key;
// the other three values, and all four elsewhere, come from tasking.
TEST(Preferences, InternalBuildObservesThreeTaskingValues) {
  constexpr char kTasking[] =
      "halvork_percent_full_spin_reports=55\nio_exception_sampling_percentage=33\n"
      "halvork_percent_short_spins_reported=44\nhalvork_threshold_defining_short_spins_s=5\n";
  for (bool internal : {true, false}) {
    SCOPED_TRACE(internal ? "internal" : "not internal");
    InPrivateSystem([&] {
      if (internal) Place(sys::kInternalDiagnosticsMarker);
      PlaceTasking(kTasking);
      Fill();
      EXPECT_EQ(global_preferences.percent_full_spin_reports.load(), internal ? 100.0 : 55.0);
      EXPECT_EQ(global_preferences.io_exception_sampling_percentage.load(), 33.0);
      EXPECT_EQ(global_preferences.percent_short_spins_reported.load(), 44.0);
      EXPECT_EQ(global_preferences.threshold_defining_short_spins_s.load(), 5.0);
      EXPECT_EQ(Contains(Logged(), "halvork_percent_full_spin_reports"), !internal);

      // After a change, the observed values are read again and the fixed one
      // stays as it is.
      PlaceTasking(
          "halvork_percent_full_spin_reports=66\nio_exception_sampling_percentage=34\n"
          "halvork_percent_short_spins_reported=45\nhalvork_threshold_defining_short_spins_s=6\n");
      ASSERT_TRUE(sys::PostNotification(kTaskingChanged).ok());
      EXPECT_TRUE(Eventually([] {
        std::string log = Logged();
        return Contains(log, "Tasking setting for io_exception_sampling_percentage: 34.0") &&
               Contains(log, "Tasking setting for halvork_percent_short_spins_reported: 45.0") &&
               Contains(log, "Tasking setting for halvork_threshold_defining_short_spins_s: 6.0");
      }));
      if (!internal) {
        EXPECT_TRUE(Eventually([] { return global_preferences.percent_full_spin_reports.load() == 66.0; }));
      }
      EXPECT_EQ(global_preferences.percent_full_spin_reports.load(), internal ? 100.0 : 66.0);
      EXPECT_EQ(Contains(Logged(), "halvork_percent_full_spin_reports"), !internal);
    });
  }
}

struct TaskingCase {
  const char* text;
  double stored;
  const char* line;
};

// Only a finite number is a tasking value; anything else, or nothing, gives
// the default with its own line.
TEST(Preferences, TaskingValueThatIsNotANumberGivesTheDefault) {
  const TaskingCase cases[] = {
      {"33", 33.0, "Tasking setting for io_exception_sampling_percentage: 33.0"},
      {"nan", 1.0, "Tasking setting for io_exception_sampling_percentage: nan isn't a number"},
      {"inf", 1.0, "Tasking setting for io_exception_sampling_percentage: inf isn't a number"},
      {"12x", 1.0, "Tasking setting for io_exception_sampling_percentage: 12x isn't a number"},
      {nullptr, 1.0, "Tasking setting for io_exception_sampling_percentage not available, using default 1.0"},
  };
  for (const TaskingCase& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "absent");
    InPrivateSystem([&] {
      if (c.text != nullptr) PlaceTasking(std::string(kIo) + "=" + c.text + "\n");
      Fill();
      EXPECT_EQ(global_preferences.io_exception_sampling_percentage.load(), c.stored);
      EXPECT_TRUE(Contains(Logged(), c.line)) << c.line;
    });
  }
}

// A value changed and notified is read again on its own queue; one removed
// falls back to the default at the next notification.
TEST(Preferences, NotifiedTaskingValueIsReadAgain) {
  InPrivateSystem([] {
    PlaceTasking("io_exception_sampling_percentage=33\n");
    Fill();
    ASSERT_EQ(global_preferences.io_exception_sampling_percentage.load(), 33.0);

    PlaceTasking("io_exception_sampling_percentage=40\n");
    ASSERT_TRUE(sys::PostNotification(kTaskingChanged).ok());
    EXPECT_TRUE(
        Eventually([] { return Contains(Logged(), "Tasking setting for " + std::string(kIo) + ": 40.0"); }));
    EXPECT_EQ(global_preferences.io_exception_sampling_percentage.load(), 40.0);

    PlaceTasking("halvork_percent_short_spins_reported=12\n");
    ASSERT_TRUE(sys::PostNotification(kTaskingChanged).ok());
    EXPECT_TRUE(Eventually([] {
      return global_preferences.io_exception_sampling_percentage.load() == 1.0 &&
             global_preferences.percent_short_spins_reported.load() == 12.0;
    }));
  });
}

// Without a place for notifications the values are read once and the
// failure is said.
TEST(Preferences, UnregisteredTaskingValueIsReadOnce) {
  InPrivateSystem([] {
    fs::create_directories(sys::kNotificationDirectory);
    ::chmod(sys::kNotificationDirectory, 0777);
    PlaceTasking("io_exception_sampling_percentage=33\n");
    Fill();
    EXPECT_EQ(global_preferences.io_exception_sampling_percentage.load(), 33.0);
    EXPECT_TRUE(Contains(Logged(), "Unable to register for tasking update notifications: 1\n"));
  });
}

}  // namespace
