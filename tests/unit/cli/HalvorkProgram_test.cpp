// The built halvork as a user runs it: its usage text, its refusals of
// conflicting options and its settled preferences, read from what it prints
// and the status it ends with.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Usage.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

struct ProgramRun {
  int status = -1;     // exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// Spawns the built program with both output streams on one pipe, collects the text until end of
// file, then reaps it. The status stays -1 when the program is missing, the pipe or the spawn
// fails, or a signal ends the run.
ProgramRun RunHalvork(const std::vector<std::string>& words) {
  ProgramRun run;
  std::string program = testsupport::BuiltProgram("halvork");
  if (program.empty()) return run;
  int pipeFds[2];
  // Close-on-exec applies to the two original pipe ends, not to the copies made at 1 and 2. The
  // program therefore holds the pipe only through its output streams, and its end closes them.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The argument pointers below point into these strings, so the vector must be complete before
  // the first pointer is taken; growing it later could move them.
  std::vector<std::string> storage = {program};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number directly, with 0 for success.
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    // The pipe is drained before the wait: a program that prints more than the pipe holds would
    // block in its write, and a parent already waiting would never free it. The parent's own write
    // end is closed by now, or this loop would never see end of file.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  }
  ::close(pipeFds[0]);
  return run;
}

// A macro and not a function, because FAIL() returns from the function it stands in and here that
// must be the test itself.
#define HV_REQUIRE_HALVORK()                                                            \
  do {                                                                                  \
    if (testsupport::BuiltProgram("halvork").empty()) FAIL() << "halvork is not built"; \
  } while (0)

// Spelled out in full although kUsageText holds the same words: the comparison with that constant
// alone would still pass if its opening were changed by mistake.
constexpr const char* kFixedOpening =
    "\n"
    "usage: halvork [<pid/partial name> [duration [interval]]] <options>\n"
    "\n"
    "   Halvork gathers user and kernel callstacks for every process.\n"
    "\n"
    "   pid/partial name\n"
    "                The target process (sorted topmost in the output file).\n"
    "                \"-noTarget\" may be specified instead to avoid providing\n"
    "                a target process when duration is provided.\n"
    "   duration     The duration of the sampling in seconds. Default 10.\n"
    "   interval     The number of miliseconds between samples. Default 10.\n"
    "\n"
    "   Giving halvork no parameters will use no target with the default\n"
    "   duration and interval.\n"
    "\n"
    "  Extra options:\n";

// One entry of each group, in the order the groups are printed.
constexpr const char* kGroupsInOrder[] = {
    "\n   -i <path>",
    "\n   -startTime <date>",
    "\n   -startMachAbsTimeNs <mach_abs_time_ns>",
    "\n   -startMachAbsTime <mach_abs_time>",
    "\n   -indexRange <int>-<int>",
    "\n   -last <int>[m|h|d|samples]",
    "\n   -filterToEventTimeRange",
    "\n   -heavy",
    "\n   -sortProcessesBy <attribute>",
    "\n   -sortCallTreesBy <attribute>",
    "\n   -noText",
    "\n   -siginfo",
    "\n   -delayonsignal <t>",
    "\n   -displayIdleWorkQueueThreads",
    "\n   -noThrottle",
    "\n   -inspectLiveSystem",
    "\n   -noRunnable",
    "\n      -proc <pid/partial name>",
    "\n   -aggregateCorvaneAsyncTogetherWithOtherCallTrees",
    "\n   -omitFramesBelowSampleCount <int>",
    "\n\n\n   Micro-kestroms\n   -microkestroms\n",
    "\n   -machTimebase <int>/<int>",
};

TEST(HalvorkProgram, HelpPrintsTheWholeUsageAndExits64) {
  HV_REQUIRE_HALVORK();
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-help"}, {"-H"}, {"-?", "-bogus", "-o"}}) {
    SCOPED_TRACE(words.front());
    ProgramRun run = RunHalvork(words);
    EXPECT_EQ(run.status, 64);
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(run.output.rfind(kFixedOpening, 0), 0u) << run.output.substr(0, 400);
    // Printed whole and once, with nothing of the later words looked at.
    EXPECT_EQ(run.output, std::string(kUsageText) + "\n");
    std::size_t at = 0;
    for (const char* group : kGroupsInOrder) {
      // Each search starts at the previous match, so an entry printed ahead of its predecessor
      // counts as missing. A failed search leaves the position alone, and the remaining groups are
      // still checked.
      std::size_t found = run.output.find(group, at);
      EXPECT_NE(found, std::string::npos) << group;
      if (found != std::string::npos) at = found;
    }
    EXPECT_NE(run.output.find("SIGUSR1"), std::string::npos);
  }
}

TEST(HalvorkProgram, ConflictingOptionsExit64WithTheirMessage) {
  HV_REQUIRE_HALVORK();
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // In the last case the words are taken by position: myapp is the target, 5 the duration and -5
  // the interval, so -5 is refused as a value and not as an unknown option.
  const Case cases[] = {
      {{"-noBinary", "-noText"}, "Cannot specify both -noBinary and -noText\n"},
      {{"-symbolicate", "-noSymbolicate"}, "Both -symbolicate and -noSymbolicate provided\n"},
      {{"-o", "a", "-o", "b"}, "Specified multiple output paths: a and b\n"},
      {{"-timeline", "-onlyRunnable"},
       "Cannot specify -onlyRunnable with timeline output, use -heavy instead\n"},
      {{"myapp", "5", "-5"}, "Invalid sampling interval (milliseconds): -5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramRun run = RunHalvork(c.words);
    EXPECT_EQ(run.status, 64);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
}

// The symbolication marker switches symbolication on for a run without an
// input file; the settled bits are printed at debug level.
TEST(HalvorkProgram, SymbolicationMarkerSwitchesSymbolicationOn) {
  HV_REQUIRE_ROOT();
  HV_REQUIRE_HALVORK();
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker ? "with marker" : "without marker");
    // The body runs in a forked child, where a failed expectation would not reach this process, so
    // it reports by exit status: 100 when the marker could not be written, 1 for a wrong program
    // status, 2 when the preferences line is missing. Every pass gets a fresh /var/db, so the
    // marker of the first does not leak into the second.
    int result = testsupport::RunInPrivateMounts({"/var/db"}, [marker] {
      if (marker && !testsupport::WriteFile("/var/db/.halvork_enable_symbolication", "")) return 100;
      // The conflicting -noBinary and -noText end the run with 64 instead of letting it go on to
      // sample. The preferences must have been settled and printed by then, which the search below
      // relies on.
      ProgramRun run = RunHalvork({"-debug", "-debug", "-noBinary", "-noText"});
      if (run.status != 64) return 1;
      std::string expected = std::string("Preferences: command line 1, symbolicate ") + (marker ? "1" : "0");
      if (run.output.find(expected) == std::string::npos) return 2;
      return 0;
    });
    // A negative result means the namespace could not be made, so nothing was tested; the body's
    // own failures are positive.
    if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
