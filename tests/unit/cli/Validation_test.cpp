/*
 * Checks what happens between parsing and running: conflicting options are refused, one mode is
 * chosen, and paths and preference bits are settled. Most tests are tables whose rows go through
 * ParseAndValidate, which answers an outcome holding the exit status, mode, settings, flags and
 * log. Cases that depend on files in system directories run in private mounts and report through a
 * number, where zero is success and a negative value means no namespace could be made. The root
 * check is made in a forked child when the tests themselves run as root.
 */
#include "cli/Validation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/HvSampleProvider.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using clitest::Contains;
using clitest::ParseAndValidate;
using clitest::ParseOutcome;

std::string Trace(const std::vector<std::string>& words) {
  std::string trace;
  for (const std::string& w : words) trace += "[" + w + "] ";
  return trace;
}

// Compares whole lines, so a message with extra text before or after it does not count, as it
// would with Contains.
bool HasLine(const std::string& log, const std::string& message) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line == message) return true;
  }
  return false;
}

struct Conflict {
  std::vector<std::string> words;
  int status;
  const char* message;
};

TEST(Validation, RefusesConflictingOptions) {
  // Several rows carry "-microkestroms" so that the pair itself is refused, and not the lack of a
  // microkestrom mode. The input path from "-i" is named first even when it comes second on the
  // command line. "-last 5" is a duration and clashes with an end index, while "-last 5samples" is
  // a count and clashes with an end time.
  const Conflict cases[] = {
      {{"-microkestroms_datastore", "/d", "-i", "/i"}, 64, "Specified multiple input paths: /i and /d"},
      {{"-microkestroms_save", "-o", "/o", "-microkestroms_datastore", "/d"},
       64,
       "Specified multiple output paths: /o and /d"},
      {{"-symbolicate", "-noSymbolicate"}, 64, "Both -symbolicate and -noSymbolicate provided"},
      {{"-batteryonly", "-aconly", "-microkestroms"}, 64, "Cannot specify both -batteryonly and -aconly"},
      {{"-useridleonly", "-useractiveonly", "-microkestroms"},
       64,
       "Cannot specify both -useridleonly and -useractiveonly"},
      {{"-batteryonly"}, 64, "-batteryonly available only with microkestroms"},
      {{"-aconly"}, 64, "-aconly available only with microkestroms"},
      {{"-useridleonly"}, 64, "-useridleonly available only with microkestroms"},
      {{"-useractiveonly"}, 64, "-useractiveonly available only with microkestroms"},
      {{"-filterToEventTimeRange", "-noFilterToEventTimeRange"},
       64,
       "Cannot specify both -filterToEventTimeRange and -noFilterToEventTimeRange"},
      {{"-noBinary", "-noText"}, 64, "Cannot specify both -noBinary and -noText"},
      {{"-timeline", "-noBlocked"},
       64,
       "Cannot specify -onlyRunnable with timeline output, use -heavy instead"},
      {{"-timeline", "-onlyBlocked"},
       64,
       "Cannot specify -onlyBlocked with timeline output, use -heavy instead"},
      {{"-timeline", "-aggregateCallTreesByProcess"},
       64,
       "Cannot specify -aggregateCallTreesByProcess with timeline output, use -heavy instead"},
      {{"-startTime", "100", "-startMachAbsTime", "5"}, 64, "Cannot specify multiple start timebases"},
      {{"-endTime", "100", "-endMachAbsTimeNs", "5"}, 64, "Cannot specify multiple end timebases"},
      {{"-startTime", "100", "-endIndex", "5"},
       64,
       "Cannot specify both start/end times and start/end time indexes"},
      {{"-last", "5", "-startIndex", "3"}, 64, "Cannot specify both -last and a start time/index"},
      {{"-last", "5samples", "-startTime", "100"}, 64, "Cannot specify both -last and a start time/index"},
      {{"-last", "5", "-endIndex", "3"}, 64, "Cannot specify both -last duration and end index"},
      {{"-last", "5samples", "-endTime", "100"}, 64, "Cannot specify both -last samples and end time"},
  };
  for (const Conflict& c : cases) {
    SCOPED_TRACE(Trace(c.words));
    ParseOutcome out = ParseAndValidate(c.words);
    EXPECT_EQ(out.exitStatus, c.status);
    // A refused command line must leave the mode unset, so that no caller can go on with a
    // half-chosen run.
    EXPECT_FALSE(out.mode);
    EXPECT_TRUE(HasLine(out.log, c.message)) << out.log;
  }
}

struct Selection {
  std::vector<std::string> words;
  CommandLineMode mode;
  std::function<void(const ParseOutcome&)> check;
};

TEST(Validation, ChoosesExactlyOneMode) {
  auto none = [](const ParseOutcome&) {};
  // These rows include the allowed neighbours of the conflicts above: a start and an end may use
  // different timebases, "-last 5" may go with an end time, and "-noBinary" with "-noText" is
  // accepted in the microkestrom modes. "-nofile" wins over "-o" and leaves a null report path,
  // whereas giving no option at all yields "/tmp". The datastore path serves as the output when
  // saving and as the input when reporting.
  const Selection cases[] = {
      {{},
       CommandLineMode::kLiveSampling,
       [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.reportOutputPath, "/tmp"); }},
      {{"-o", "/x"},
       CommandLineMode::kLiveSampling,
       [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.reportOutputPath, "/x"); }},
      {{"-nofile", "-o", "/x"},
       CommandLineMode::kLiveSampling,
       [](const ParseOutcome& o) { EXPECT_EQ(o.settings.reportOutputPath, nullptr); }},
      {{"-wake"},
       CommandLineMode::kLiveSampling,
       [](const ParseOutcome& o) { EXPECT_EQ(o.settings.reportOutputPath, nullptr); }},
      {{"-startTime", "100", "-endMachAbsTime", "5", "-i", "/f"}, CommandLineMode::kInputFileReport, none},
      {{"-last", "5", "-endTime", "100", "-i", "/f"}, CommandLineMode::kInputFileReport, none},
      {{"-bootProfile"}, CommandLineMode::kInputFileReport, none},
      {{"-noBinary", "-noText", "-microkestroms"}, CommandLineMode::kMicrokestromReport, none},
      {{"-noBinary", "-noText", "-microkestroms_save"}, CommandLineMode::kSaveMicrokestroms, none},
      {{"-batteryonly", "-useridleonly", "-microkestroms_io"}, CommandLineMode::kMicrokestromReport, none},
      // "-siginfo" is taken up only after the microkestrom modes.
      {{"-siginfo", "-microkestroms"}, CommandLineMode::kMicrokestromReport, none},
      {{"-microkestroms_save", "-o", "/o"},
       CommandLineMode::kSaveMicrokestroms,
       [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.outputPath, "/o"); }},
      {{"-microkestroms_save", "-microkestroms_datastore", "/d"},
       CommandLineMode::kSaveMicrokestroms,
       [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.outputPath, "/d"); }},
      {{"-microkestroms_datastore", "/d"},
       CommandLineMode::kMicrokestromReport,
       [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.inputPath, "/d"); }},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE(Trace(c.words));
    ParseOutcome out = ParseAndValidate(c.words);
    EXPECT_FALSE(out.exitStatus) << out.log;
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(out.mode);
    EXPECT_EQ(*out.mode, c.mode) << CommandLineModeName(*out.mode);
    c.check(out);
  }
}

// Set up once per process: a second set-up is a broken invariant.
TEST(Validation, SiginfoHoldsTheReportOfALiveRun) {
  ParseOutcome out = ParseAndValidate({"-siginfo"});
  EXPECT_FALSE(out.exitStatus.has_value()) << out.log;
  EXPECT_EQ(out.mode, CommandLineMode::kLiveSampling);
  // The "-siginfo" row in the table above ends in a microkestrom mode before the option is taken
  // up, so this is the one run in these tests that creates the group. A further live run with
  // "-siginfo" in the same process would set it up twice.
  EXPECT_NE(reportWaitGroup, nullptr);
}

// An old shared-cache directory beside the input file is taken up, with the
// louder message when no -lrxSymDir was given.
TEST(Validation, UsesOldLrxBesideTheInputFile) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("logs/oldlrx").c_str(), 0755), 0);
  // The capture file is not created: the directory is looked up from the path alone, and this test
  // checks only the log, not whether the run could open its input.
  std::string input = dir.file("capture.kestrom");
  std::string oldLrx = dir.path() + "/logs/oldlrx";

  ParseOutcome found = ParseAndValidate({"-i", input});
  EXPECT_TRUE(HasLine(found.log, "No lrx path provided, but " + oldLrx + " exists, using that")) << found.log;
  ParseOutcome given = ParseAndValidate({"-lrxSymDir", "/elsewhere", "-i", input});
  EXPECT_TRUE(HasLine(given.log, "Using " + oldLrx + " for lrxsyms")) << given.log;
  // The search starts from the directory of the input file. With the input inside "logs", the path
  // looked for becomes "logs/logs/oldlrx", which was not made.
  ParseOutcome absent = ParseAndValidate({"-i", dir.file("logs/capture")});
  EXPECT_TRUE(HasLine(absent.log, dir.path() + "/logs/logs/oldlrx doesn't exist")) << absent.log;
}

struct PreferenceCase {
  bool marker;
  std::vector<std::string> words;
  std::uint8_t flags;
};

// The preference bits each kind of run settles, with and without the
// symbolication marker. Runs in private /var/db and /var/log.
TEST(Validation, SettlesThePreferenceBits) {
  HV_REQUIRE_ROOT();
  // Symbolication is turned on by the marker, by an input file or by "-symbolicate", and
  // "-noSymbolicate" overrides the first two together. The shutdown stall differs: it drops the
  // command-line bit and ignores the marker, so only the explicit option gives it symbolication.
  const PreferenceCase cases[] = {
      {false, {}, kPrefCommandLine},
      {true, {}, kPrefCommandLine | kPrefSymbolicate},
      {false, {"-i", "/f"}, kPrefCommandLine | kPrefSymbolicate},
      {true, {"-i", "/f", "-noSymbolicate"}, kPrefCommandLine},
      {false, {"-symbolicate"}, kPrefCommandLine | kPrefSymbolicate},
      {true, {"-shutdownstall", "5"}, 0},
      {false, {"-shutdownstall", "5", "-symbolicate"}, kPrefSymbolicate},
      {false, {"-vexonForUUID", "-noTessium"}, kPrefCommandLine | kPrefVexonForEveryUuid | kPrefNoTessium},
      {true, {"-microkestroms_datastore", "/d"}, kPrefCommandLine | kPrefSymbolicate},
  };
  for (const PreferenceCase& c : cases) {
    SCOPED_TRACE(Trace(c.words) + (c.marker ? "with marker" : "without marker"));
    // "/var/log" is made private as well because the shutdown stall rows write their log there;
    // "/var/db" holds the marker, so the rows without it start from an empty directory.
    int result = testsupport::RunInPrivateMounts({"/var/db", "/var/log"}, [&c] {
      if (c.marker && !testsupport::WriteFile(kEnableSymbolicationMarker, "")) return 100;
      ParseOutcome out = ParseAndValidate(c.words);
      if (out.exitStatus || !out.mode) return 101;
      // The flags are shifted by one so that a wrong value of 0 is not taken for success: if 0
      // came back where another value was expected, the body answers 1 and the message below turns
      // that into "flags were 0".
      return out.preferenceFlags == c.flags ? 0 : 1 + out.preferenceFlags;
    });
    if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
    EXPECT_EQ(result, 0) << "flags were " << (result - 1);
  }
}

// The statistics format takes the automated-reporting flag byte, but leaves
// symbolication off whatever the marker says.
TEST(Validation, StatisticsFormatUsesTheAutomatedReportingPreferences) {
  HV_REQUIRE_ROOT();
  int result = testsupport::RunInPrivateMounts({"/var/db", "/run"}, [] {
    // The marker is put in place on purpose, so that the missing symbolication bit is due to the
    // format and not to a missing file.
    if (!testsupport::WriteFile(kEnableSymbolicationMarker, "")) return 100;
    ParseOutcome out = ParseAndValidate({"-qorrin"});
    if (out.exitStatus || out.mode != CommandLineMode::kMicrokestromReport) return 1;
    if (out.preferenceFlags & (kPrefSymbolicate | kPrefCommandLine)) return 2;
    // The rest of the flag byte is the service's.
    constexpr std::uint8_t kService = kPrefAvoidAffectingAudio | kPrefNoTessium;
    // Both bits must be present, hence the comparison with the full mask; a plain test for nonzero
    // would pass with one of them.
    if ((out.preferenceFlags & kService) != kService) return 4;
    // The explicit option still wins, so symbolication is off by default here but not forbidden.
    ParseOutcome forced = ParseAndValidate({"-qorrin", "-symbolicate"});
    if (!(forced.preferenceFlags & kPrefSymbolicate)) return 3;
    return 0;
  });
  if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
  EXPECT_EQ(result, 0);
}

// Without root the automated-reporting options end with 77 and say why,
// instead of aborting in the loader.
TEST(Validation, AutomatedReportingOptionsNeedRoot) {
  // Answers a number instead of using EXPECT, because a failure recorded in the forked child would
  // be lost when it exits. The number tells the option and the check: 2 is a wrong status for the
  // second option, 12 is its missing message.
  auto check = [] {
    std::vector<std::vector<std::string>> runs = {
        {"-qorrin"}, {"-sleepwakefailure_kestrom_file", "/k"}, {"-progress_watchdog_kestrom_file", "/k"}};
    int failed = 0;
    for (const auto& words : runs) {
      ++failed;
      ParseOutcome out = ParseAndValidate(words);
      if (out.exitStatus != 77) return failed;
      if (!Contains(out.log, "halvork must be run as root for automated reporting (running as "))
        return 10 + failed;
    }
    return 0;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // The fork keeps the change of user inside the child, so later tests that need root still have
  // it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changing the effective id is enough, as that is what geteuid reports. The child leaves
    // through _exit so that it does not run the parent's exit handlers or the remaining tests, and
    // 99 marks a failed change of user.
    if (::seteuid(65534) != 0) ::_exit(99);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed has no exit status to read, so this must hold before WEXITSTATUS is used;
  // it also catches an abort in place of the orderly 77.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// As root the sleep/wake-failure and watchdog inputs reach their refusal.
TEST(Validation, SleepWakeFailureAndWatchdogAreUnavailable) {
  HV_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  const Case cases[] = {
      {{"-sleepwakefailure_kestrom_file", "/k"}, "Sleep/wake failure reporting not available"},
      {{"-progress_watchdog_kestrom_file", "/k"}, "Watchdog reporting not available"},
  };
  // The loader they reach registers for tasking notifications under /run.
  for (const Case& c : cases) {
    SCOPED_TRACE(Trace(c.words));
    int result = testsupport::RunInPrivateMounts({"/var/db", "/run"}, [&c] {
      ParseOutcome out = ParseAndValidate(c.words);
      EXPECT_EQ(out.exitStatus, 69);
      EXPECT_TRUE(HasLine(out.log, c.message)) << out.log;
      // Turns failed expectations into the number the caller checks. HasFailure covers the whole
      // test so far, so once the first case has failed the second reports 1 as well, even if its
      // own checks hold.
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
