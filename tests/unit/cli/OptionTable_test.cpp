/*
 * Pins down which option words exist, how they are matched, and what each one does to the
 * settings. The table is first compared with a separately kept list of words; then rows of words
 * are parsed one command line at a time, with each outcome holding the exit status, log, settings,
 * print options and logging switches. Refused rows must end with status 64 and an exact log line,
 * while accepted rows run their own check on the outcome. The last tests cover the order of
 * effects: what has already happened when a parse stops, and how values set before the parse join
 * in.
 */
#include "cli/Options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "cli/Usage.h"

namespace {

using clitest::Contains;
using clitest::Parse;
using clitest::ParseOutcome;

// Whether one whole line of the log equals the message.
bool HasLine(const std::string& log, const std::string& message) {
  // getline removes the line end, so a message that itself contains a newline can never match.
  // Comparing whole lines keeps a short message such as "Verbose" from matching inside a longer
  // one.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line == message) return true;
  }
  return false;
}

// Kept by hand, apart from the table, so that a word lost from the table is noticed. Every alias
// has its own entry. A new option word needs an entry here and both counts of 126 raised.
// -NoTarget is not listed, because the parser takes it in the target's position and not as a table
// row.
const char* const kEveryOptionWord[] = {
    "-help",
    "-h",
    "-?",
    "-mayDie",
    "-open",
    "-reveal",
    "-debug",
    "-noIPC",
    "-nobootstrap",
    "-microkestroms_ratelimit",
    "-oslog",
    "-oslogonly",
    "-shutdownstall",
    "-timelimit",
    "-siginfo",
    "-delayonsignal",
    "-wake",
    "-wait",
    "-noThrottle",
    "-noProcessingWhileSampling",
    "-p",
    "-proc",
    "-targetThreadID",
    "-onlyTarget",
    "-sampleWithoutTarget",
    "-bootProfile",
    "-inspectLiveSystem",
    "-i",
    "-o",
    "-file",
    "-nofile",
    "-stdout",
    "-noText",
    "-binaryOnly",
    "-noBinary",
    "-signature",
    "-reason",
    "-kestromsOnly",
    "-filterToEventTimeRange",
    "-noFilterToEventTimeRange",
    "-arch",
    "-hwPageSize",
    "-vmPageSize",
    "-machTimebase",
    "-symbolicate",
    "-noSymbolicate",
    "-noTessium",
    "-noQz",
    "-vexonForUUID",
    "-findVexons",
    "-vexon",
    "-lrxSymDir",
    "-symbols",
    "-microkestroms",
    "-microkestroms_only",
    "-microkestroms_io",
    "-microkestroms_all",
    "-microkestroms_save",
    "-microkestroms_datastore",
    "-microkestroms_datastore_offset",
    "-microkestroms_threadid",
    "-microkestroms_pid",
    "-microkestroms_lrx_path",
    "-qorrin",
    "-flight_data_recorder",
    "-qorrin_signature",
    "-qorrin_file",
    "-sleepwakefailure_kestrom_file",
    "-sleepwakefailure_data_file",
    "-progress_watchdog_kestrom_file",
    "-progress_watchdog_data_file",
    "-heavy",
    "-timeline",
    "-json",
    "-noPatchTruncatedStacks",
    "-displayIdleWorkQueueThreads",
    "-verbose",
    "-idlebattery_in_stacks",
    "-onlyRunnable",
    "-onlyBlocked",
    "-noRunnable",
    "-noRunning",
    "-noBlocked",
    "-threadprioritythreshold",
    "-threadpriority_min",
    "-threadpriority_max",
    "-omitFramesBelowSampleCount",
    "-batteryonly",
    "-aconly",
    "-useridleonly",
    "-useractiveonly",
    "-aggregateStacksByThread",
    "-aggregateCallTreesByThread",
    "-aggregateStacksByProcess",
    "-aggregateCallTreesByProcess",
    "-aggregateCorvaneAsyncTogetherWithOtherCallTrees",
    "-aggregateCorvaneAsyncCallTreesByBaseFunction",
    "-aggregateCorvaneAsyncCallTreesByCorvaneTask",
    "-aggregateCorvaneAsyncCallTreesByThread",
    "-aggregateCorvaneAsyncCallTreesByProcess",
    "-corvaneAsyncDisplayCRootCallstacks",
    "-corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways",
    "-corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways",
    "-sortProcessesBy",
    "-sortCallTreesBy",
    "-startTime",
    "-endTime",
    "-microkestroms_starttime",
    "-microkestroms_endtime",
    "-last",
    "-indexRange",
    "-startIndex",
    "-endIndex",
    "-stopIndex",
    "-machAbsTimeRangeNs",
    "-machTimeRangeNs",
    "-startMachAbsTimeNs",
    "-startMachTimeNs",
    "-endMachAbsTimeNs",
    "-endMachTimeNs",
    "-machAbsTimeRange",
    "-machTimeRange",
    "-startMachAbsTime",
    "-startMachTime",
    "-endMachAbsTime",
    "-endMachTime",
};

// Works in both directions: the table must hold 126 words with no two alike, and each listed word
// must be found in it. Together these leave no room for a table word that the list lacks.
TEST(OptionTable, HoldsEveryOptionWordExactlyOnce) {
  // Checks the list itself first; an entry dropped from it by accident would otherwise weaken the
  // search below without a sign.
  ASSERT_EQ(std::size(kEveryOptionWord), 126u);
  std::set<std::string> folded;
  std::size_t words = 0;
  for (const OptionRow& row : CommandLineOptionTable()) {
    for (const char* name : row.names) {
      // A row has room for several names, and unused slots are null.
      if (name == nullptr) continue;
      ++words;
      std::string lower = name;
      // Lookup ignores case, so two names differing only in case would compete for the same word;
      // folding exposes that. The cast to unsigned char is needed because tolower is undefined for
      // negative values other than EOF.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(folded.insert(lower).second) << "two rows answer " << name;
    }
    // A row that takes an argument must have a message for when the command line ends too early.
    // Rows without an argument may leave it null.
    if (row.argument != OptionArgument::kNone) {
      EXPECT_NE(row.missing, nullptr) << row.names[0];
    }
  }
  EXPECT_EQ(words, 126u);
  for (const char* word : kEveryOptionWord) {
    const OptionRow* row = FindOption(word);
    ASSERT_NE(row, nullptr) << word;
    bool named = false;
    for (const char* name : row->names) {
      // FindOption would accept any capitalisation, so strcmp is what holds the table to the exact
      // spelling in the list.
      if (name != nullptr && std::strcmp(name, word) == 0) named = true;
    }
    EXPECT_TRUE(named) << word;
  }
}

// Case is ignored but length is not: a missing letter, an extra letter or a trailing space all
// make the word unknown. -BinaryOnly is in the first group because it sets the same noText
// setting.
TEST(OptionTable, MatchesWholeWordsIgnoringCase) {
  for (const char* word : {"-NOTEXT", "-notext", "-noText", "-BinaryOnly"}) {
    SCOPED_TRACE(word);
    ParseOutcome out = Parse({word});
    EXPECT_FALSE(out.exitStatus);
    EXPECT_TRUE(out.settings.noText);
  }
  for (const char* word : {"-noTex", "-noTextx", "-notext "}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(FindOption(word), nullptr);
    ParseOutcome out = Parse({word});
    // An unknown word that starts with a dash is refused outright, not taken as a target name.
    EXPECT_EQ(out.exitStatus, 64);
    EXPECT_TRUE(HasLine(out.log, std::string("Bad argument: ") + word)) << out.log;
  }
}

// A command line that must be refused, with the full log line it must leave.
struct Refusal {
  std::vector<std::string> words;
  const char* message;
};

// Every refusal is logged with the option's own message and ends the parse
// with status 64 at once.
TEST(OptionParser, RefusesBadWordsWithTheirMessage) {
  // Numbers just past a limit show that values are checked before they are narrowed: 4294967306 is
  // 2^32 + 10 and would pass as 10 if cut to 32 bits, and 4294967297 would pass as 1. A threshold
  // of -2147483648 is refused because its positive counterpart does not fit an int. An interval of
  // 4294968 ms would be 4294968000 us, above the 32-bit maximum of 4294967295. Conflicting options
  // are caught in either order, as the two priority rows with 40 and 30 show.
  const Refusal cases[] = {
      // Missing arguments, named as typed where the message says so.
      {{"-o"}, "No filename specified after -o"},
      {{"-FILE"}, "No filename specified after -FILE"},
      {{"-i"}, "No filename specified after -i"},
      {{"-proc"}, "No process specified after -proc"},
      {{"-timelimit"}, "No time limit specified after -timelimit"},
      {{"-endTime"}, "No time specified after -endTime"},
      {{"-stopIndex"}, "No sample number specified after -stopIndex"},
      {{"-machTimeRange"}, "No mach abs time range specified after -machAbsTimeRange"},
      {{"-startMachTimeNs"}, "No mach abs time ns specified after -startMachAbsTimeNs"},
      {{"-sortProcessesBy"}, "No attribute specified after -sortProcessesBy"},
      {{"-threadpriority_max"}, "No priority specified after -threadpriority_max"},
      {{"-machTimebase"}, "No sample number specified after -machTimebase"},
      // Repeats and targets.
      {{"-o", "a", "-o", "b"}, "Specified multiple output paths: a and b"},
      {{"-i", "a", "-i", "b"}, "Specified multiple input paths: a and b"},
      {{"-i", "a", "-sleepwakefailure_kestrom_file", "b"}, "Specified multiple input paths: a and b"},
      {{"-p", "-heavy"}, "Bad process: -heavy"},
      // Numbers: strict, and they must fit the setting.
      {{"-timelimit", "10s"}, "10s is not a valid time limit"},
      {{"-timelimit", ""}, " is not a valid time limit"},
      {{"-timelimit", " 5"}, " 5 is not a valid time limit"},
      {{"-timelimit", "-1"}, "-1 is not a valid time limit"},
      {{"-timelimit", "4294967306"}, "4294967306 is not a valid time limit"},
      {{"-delayonsignal", "-3"}, "-3 is not a valid delay"},
      {{"-targetThreadID", "0"}, "0 is not a valid thread id"},
      {{"-microkestroms_threadid", "-1"}, "-1 is not a valid thread id"},
      {{"-microkestroms_pid", "4294967297"}, "4294967297 is not a valid pid"},
      {{"-microkestroms_datastore_offset", "12x"}, "12x is not a valid offset"},
      {{"-hwPageSize", "4294967296"}, "4294967296 is not a valid size"},
      {{"-vmPageSize", "-4096"}, "-4096 is not a valid size"},
      {{"-omitFramesBelowSampleCount", "10k"}, "10k is not a valid sample number"},
      {{"-omitFramesBelowSampleCount", "99999999999999999999"},
       "99999999999999999999 is not a valid sample number"},
      {{"-threadprioritythreshold", "0"}, "0 is not a valid priority"},
      {{"-threadprioritythreshold", "-2147483648"}, "-2147483648 is not a valid priority"},
      {{"-threadprioritythreshold", "2147483648"}, "2147483648 is not a valid priority"},
      {{"-threadpriority_min", "-1"}, "-1 is not a valid priority"},
      {{"-machTimebase", "1/0"}, "1/0 is not a valid mach timebase"},
      {{"-machTimebase", "0/1"}, "0/1 is not a valid mach timebase"},
      {{"-machTimebase", "1/"}, "1/ is not a valid mach timebase"},
      {{"-machTimebase", "-1/1"}, "-1/1 is not a valid mach timebase"},
      {{"-machTimebase", "4294967297/1"}, "4294967297/1 is not a valid mach timebase"},
      {{"-machTimebase", "1/3x"}, "1/3x is not a valid mach timebase"},
      {{"-indexRange", "0-10"}, "0-10 is not a valid sample range"},
      {{"-indexRange", "5-"}, "5- is not a valid sample range"},
      {{"-indexRange", "5"}, "5 is not a valid sample range"},
      {{"-indexRange", "5-0"}, "5-0 is not a valid sample range"},
      {{"-indexRange", "5--3"}, "5--3 is not a valid sample range"},
      {{"-endIndex", "0"}, "0 is not a valid sample number"},
      {{"-startIndex", "4294967297"}, "4294967297 is not a valid sample number"},
      {{"-machAbsTimeRange", "5"}, "5 is not a mach abs time range"},
      {{"-machAbsTimeRange", "5-x"}, "5-x is not a mach abs time range"},
      {{"-startMachTimeNs", "-1"}, "-1 is not a mach abs time ns range"},
      // -last.
      {{"-last", "1.5samples"}, "1.5samples is not a valid sample count"},
      {{"-last", "0"}, "0 is not a valid duration"},
      {{"-last", "-5m"}, "-5m is not a valid duration"},
      {{"-last", "s"}, "s is not a valid duration"},
      {{"-last", "1.e99"}, "1.e99 is not a valid duration"},
      {{"-last", "99999999999999999999"}, "99999999999999999999 is not a valid duration"},
      {{"-last", "10x"}, "10x is not a valid suffix for -last"},
      {{"-last", "10 s"}, "10 s is not a valid suffix for -last"},
      {{"-last", "5", "-last", "6"}, "-last specified multiple times"},
      {{"-last"}, "No time specified after -last"},
      // Display.
      {{"-onlyBlocked", "-onlyRunnable"}, "Cannot specify both -onlyRunnable and -onlyBlocked!"},
      {{"-noRunnable", "-onlyRunnable"}, "Cannot specify both -onlyRunnable and -onlyBlocked!"},
      {{"-noBlocked", "-onlyBlocked"}, "Cannot specify both -onlyRunnable and -onlyBlocked!"},
      {{"-threadpriority_min", "40", "-threadpriority_max", "30"},
       "Cannot set max priority theshold (30) below min priority threshold (40)"},
      {{"-threadpriority_max", "30", "-threadpriority_min", "40"},
       "Cannot set max priority theshold (30) below min priority threshold (40)"},
      {{"-aggregateStacksByThread", "-aggregateCallTreesByProcess"},
       "Cannot specify both -aggregateCallTreesByThread and -aggregateCallTreesByProcess!"},
      {{"-aggregateCorvaneAsyncCallTreesByThread", "-aggregateCorvaneAsyncCallTreesByThread"},
       "Cannot specify multiple -aggregateCorvaneAsync* options!"},
      {{"-aggregateCorvaneAsyncTogetherWithOtherCallTrees", "-aggregateCorvaneAsyncCallTreesByProcess"},
       "Cannot specify multiple -aggregateCorvaneAsync* options!"},
      {{"-sortProcessesBy", "Reverse"}, "Invalid sortProcess attribute Reverse"},
      {{"-sortProcessesBy", "ReverseReverseName"}, "Invalid sortProcess attribute ReverseReverseName"},
      {{"-sortProcessesBy", "Names"}, "Invalid sortProcess attribute Names"},
      {{"-sortCallTreesBy", "Name"}, "Invalid sortCallTree attribute Name"},
      // Symbol sources and statistics inputs.
      {{"-arch", "vax"}, "Unknown architecture vax"},
      {{"-qorrin_file", "/nonexistent/stats"}, "System stats file '/nonexistent/stats' doesn't exist"},
      {{"-sleepwakefailure_data_file", "/nonexistent/d"}, "data file file '/nonexistent/d' doesn't exist"},
      {{"-progress_watchdog_data_file", "/nonexistent/d"}, "data file file '/nonexistent/d' doesn't exist"},
      {{"-microkestroms_ratelimit"}, "-microkestroms_ratelimit is no longer supported"},
      {{"-startTime", "bogus"}, "Unable to parse time string bogus"},
      // Positional arguments.
      {{"-bogus"}, "Bad argument: -bogus"},
      {{"myapp", "0"}, "Invalid sampling duration (seconds): 0"},
      {{"myapp", ""}, "Invalid sampling duration (seconds): 0"},
      {{"myapp", "-5"}, "Invalid sampling duration (seconds): -5"},
      {{"myapp", "abc"}, "Bad duration: abc"},
      {{"myapp", "5s"}, "Bad duration: 5s"},
      {{"myapp", "99999999999"}, "Bad duration: 99999999999"},
      {{"myapp", "5", "1.5"}, "Bad interval: 1.5"},
      {{"myapp", "5", "10x"}, "Bad interval: 10x"},
      {{"myapp", "5", "0u"}, "Invalid sampling interval (milliseconds): 0"},
      {{"myapp", "5", "m"}, "Invalid sampling interval (milliseconds): 0"},
      {{"myapp", "5", ""}, "Invalid sampling interval (milliseconds): 0"},
      {{"myapp", "5", "-5"}, "Invalid sampling interval (milliseconds): -5"},
      {{"myapp", "5", "-5u"}, "Invalid sampling interval (microseconds): -5"},
      {{"myapp", "5", "4294968"}, "Bad interval: 4294968"},
      {{"myapp", "5", "4294967296u"}, "Bad interval: 4294967296u"},
      {{"a", "1", "1", "x"}, "Unknown/extra argument: x"},
  };
  for (const Refusal& c : cases) {
    // Brackets keep empty words and words with spaces visible in the trace, such as [] or [ 5].
    std::string trace;
    for (const std::string& w : c.words) trace += "[" + w + "] ";
    SCOPED_TRACE(trace);
    ParseOutcome out = Parse(c.words);
    EXPECT_EQ(out.exitStatus, 64);
    // Only the presence of the line is checked, so debug lines from words accepted earlier in the
    // same row do no harm.
    EXPECT_TRUE(HasLine(out.log, c.message)) << out.log;
  }
}

// A command line that must parse to its end, with the check for what it leaves behind.
struct Acceptance {
  std::vector<std::string> words;
  // An ASSERT that fails inside a check returns from that lambda only, so the loop goes on to the
  // next row.
  std::function<void(const ParseOutcome&)> check;
};

// The top bit of a sort attribute marks reversed order, and the attribute's number sits below it.
// ReverseSampleCount therefore becomes 2 | kReverse.
constexpr std::uint64_t kReverse = std::uint64_t{1} << 63;

TEST(OptionParser, AcceptedWordsSetTheirSettings) {
  // Numbers follow C notation, so 0x10 is 16 and 010 is octal 8. Durations for -last may have a
  // fraction and a unit in either case: 1.5h is 5400 seconds and 2D is 172800. They pass through
  // float precision, which is why 1.1 is compared with 1.1f widened to double. Where two options
  // set opposite values, as -heavy and -timeline do, the later one wins.
  const Acceptance cases[] = {
      {{"-o", "-heavy"},
       [](const ParseOutcome& o) {
         // -o takes the next word whatever it looks like, whereas -p refuses a word that starts
         // with a dash.
         EXPECT_STREQ(o.settings.outputPath, "-heavy");
         EXPECT_TRUE(o.printOptions->printHeavyStacks());
       }},
      {{"-o", "out/"}, [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.outputPath, "out"); }},
      {{"-file", "/"}, [](const ParseOutcome& o) { EXPECT_STREQ(o.settings.outputPath, "/"); }},
      {{"-timelimit", "0x10"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.timeLimitSec, 16); }},
      {{"-timelimit", "010"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.timeLimitSec, 8); }},
      {{"-delayonsignal", "5"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.delayOnSignalSec, 5); }},
      {{"-p", "myapp$", "-proc", "$", "-p", "myapp$"},
       [](const ParseOutcome& o) {
         // Extra targets pile up in the order given, and a repeated name is kept as a second
         // entry.
         ASSERT_EQ(o.settings.extra_target_count, 3);
         ASSERT_EQ(o.settings.extra_target_hints.size(), 3u);
         EXPECT_STREQ(o.settings.extra_target_hints[0], "myapp");
         EXPECT_STREQ(o.settings.extra_target_hints[1], "$");
         EXPECT_STREQ(o.settings.extra_target_hints[2], "myapp");
         // A trailing $ asks for an exact match and is cut from the hint. A lone $ has nothing
         // before it, so it stays as the name and is not exact.
         EXPECT_EQ(o.settings.extra_target_exact_matches, (std::vector<std::uint8_t>{1, 0, 1}));
         EXPECT_TRUE(HasLine(o.log, "Extra target myapp"));
       }},
      {{"-targetThreadID", "0x1f"},
       [](const ParseOutcome& o) {
         // Hex input is accepted: 0x1f is 31.
         EXPECT_EQ(o.settings.targetThreadId, 31u);
         EXPECT_TRUE(HasLine(o.log, "Target thread 0x1f"));
       }},
      {{"-microkestroms_threadid", "0"},
       [](const ParseOutcome& o) {
         // Zero passes here, although -targetThreadID refuses it. Both options store into the same
         // setting, but only this one turns the microkestrom mode on.
         EXPECT_EQ(o.settings.targetThreadId, 0u);
         EXPECT_TRUE(o.settings.microkestromMode);
       }},
      {{"-microkestroms_datastore_offset", "-5"},
       [](const ParseOutcome& o) {
         // Offsets are signed, so -5 is valid. The option leaves the mode off, which is how an
         // offset can be given without a datastore path and be refused later.
         EXPECT_EQ(o.settings.microkestromDatastoreOffset, -5);
         EXPECT_FALSE(o.settings.microkestromMode);
       }},
      {{"-microkestroms_pid", "-1"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.settings.microkestromPid, -1); }},
      {{"-mayDie", "-open", "-reveal", "-debug", "-noIPC"},
       [](const ParseOutcome& o) {
         // The row's other words only need to be accepted; this message is the one effect checked.
         EXPECT_TRUE(HasLine(
             o.log,
             "-maydie option is obsolete. Halvork always immediately gathers necessary information to "
             "symbolicate all processes"));
       }},
      {{"myapp", "5", "100"},
       [](const ParseOutcome& o) {
         EXPECT_STREQ(o.settings.targetHint, "myapp");
         EXPECT_EQ(o.settings.samplingDurationSec, 5);
         // A bare interval is in milliseconds and stored in microseconds, so 100 becomes 100000.
         // The suffix u keeps the number as it is, and m means the same as no suffix. The largest
         // whole millisecond value that fits is 4294967, stored as 4294967000.
         EXPECT_EQ(o.settings.samplingIntervalUs, 100000u);
       }},
      {{"myapp", "5", "500u"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.samplingIntervalUs, 500u); }},
      {{"myapp", "5", "7m"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.samplingIntervalUs, 7000u); }},
      {{"myapp", "5", "4294967"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.settings.samplingIntervalUs, 4294967000u); }},
      {{"-NoTarget", "5"},
       [](const ParseOutcome& o) {
         EXPECT_TRUE(o.settings.noTarget);
         // -NoTarget fills the target's position without giving a hint, so the next word is read
         // as the duration.
         EXPECT_EQ(o.settings.targetHint, nullptr);
         EXPECT_EQ(o.settings.samplingDurationSec, 5);
       }},
      {{"x$"},
       [](const ParseOutcome& o) {
         EXPECT_STREQ(o.settings.targetHint, "x");
         // The main target follows the same $ rule as the extra targets: x$ is the exact name x.
         EXPECT_TRUE(o.settings.targetExactMatch);
       }},
      {{"$"},
       [](const ParseOutcome& o) {
         EXPECT_STREQ(o.settings.targetHint, "$");
         // With nothing before it, $ is itself the name, and matching stays inexact.
         EXPECT_FALSE(o.settings.targetExactMatch);
       }},
      {{"-heavy", "-timeline"},
       [](const ParseOutcome& o) { EXPECT_FALSE(o.printOptions->printHeavyStacks()); }},
      // Rows that only set a value say so in their own debug line, a number
      // as it was stored.
      {{"-noRunning", "-verbose", "-kestromsOnly"},
       [](const ParseOutcome& o) {
         EXPECT_FALSE(o.printOptions->displayRunningThreads());
         EXPECT_TRUE(o.printOptions->verbose());
         EXPECT_TRUE(o.settings.kestromsOnly);
         // Each of these is a complete log line, so a row that sets its value but forgets its
         // debug line fails here.
         EXPECT_TRUE(HasLine(o.log, "Omitting running stacks"));
         EXPECT_TRUE(HasLine(o.log, "Verbose"));
         EXPECT_TRUE(HasLine(o.log, "Kestroms only"));
       }},
      {{"-hwPageSize", "0x4000", "-timelimit", "0x10", "-startMachTime", "7",
        "-microkestroms_datastore_offset", "-5"},
       [](const ParseOutcome& o) {
         // Printed from the stored number and not from the typed word: 0x4000 shows as 16384.
         EXPECT_TRUE(HasLine(o.log, "HW page size is 16384"));
         EXPECT_TRUE(HasLine(o.log, "Time limit is 16 seconds"));
         EXPECT_TRUE(HasLine(o.log, "Start mach abs time is 7"));
         EXPECT_TRUE(HasLine(o.log, "Microkestrom datastore offset is -5"));
       }},
      {{"-onlyRunnable", "-noRunnable"},
       [](const ParseOutcome& o) {
         // -onlyRunnable switches blocked threads off, then -noRunnable removes the runnable ones,
         // leaving running threads alone. Order matters: the refusal table has the same two words
         // the other way round, and there they conflict.
         EXPECT_FALSE(o.printOptions->displayRunnableThreads());
         EXPECT_FALSE(o.printOptions->displayBlockedThreads());
         EXPECT_TRUE(o.printOptions->displayRunningThreads());
       }},
      {{"-onlyBlocked"},
       [](const ParseOutcome& o) {
         EXPECT_FALSE(o.printOptions->displayRunnableThreads());
         // Running threads go too, not just runnable ones.
         EXPECT_FALSE(o.printOptions->displayRunningThreads());
         EXPECT_TRUE(o.printOptions->displayBlockedThreads());
       }},
      {{"-threadprioritythreshold", "-20"},
       [](const ParseOutcome& o) {
         // The sign picks the limit: -20 sets the maximum to 20 and leaves the minimum at 0, while
         // a positive 7 sets the minimum.
         EXPECT_EQ(o.printOptions->omitStacksAboveBasePriority(), 20);
         EXPECT_EQ(o.printOptions->omitStacksBelowBasePriority(), 0);
         EXPECT_TRUE(HasLine(o.log, "Thread priority max threshold is 20"));
       }},
      {{"-threadprioritythreshold", "7"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.printOptions->omitStacksBelowBasePriority(), 7); }},
      {{"-threadpriority_min", "40", "-threadpriority_max", "0"},
       [](const ParseOutcome& o) {
         EXPECT_EQ(o.printOptions->omitStacksBelowBasePriority(), 40);
         // Zero means no limit, so a maximum of 0 does not clash with a minimum of 40. A maximum
         // of 30 would be refused.
         EXPECT_EQ(o.printOptions->omitStacksAboveBasePriority(), 0);
       }},
      {{"-sortProcessesBy", "reversecputime", "-sortProcessesBy", "Name", "-sortProcessesBy", "NAME"},
       [](const ParseOutcome& o) {
         // Attributes are appended in the order given, repeats included. Names and the Reverse
         // prefix match in any case, so reversecputime gives 6 with the top bit set, and Name and
         // NAME both give 1.
         EXPECT_EQ(o.printOptions->processSortAttributes(), (std::vector<std::uint64_t>{6 | kReverse, 1, 1}));
       }},
      {{"-sortCallTreesBy", "ReverseSampleCount", "-sortCallTreesBy", "cyclesperinstruction"},
       [](const ParseOutcome& o) {
         // Call trees have their own set of names and numbers; the refusal table shows that Name
         // is not valid for them.
         EXPECT_EQ(o.printOptions->callTreeSortAttributes(), (std::vector<std::uint64_t>{2 | kReverse, 10}));
       }},
      {{"-aggregateStacksByThread", "-aggregateCallTreesByThread"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.printOptions->callTreeAggregation(), 2); }},
      {{"-aggregateStacksByProcess"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.printOptions->callTreeAggregation(), 3); }},
      {{"-aggregateCorvaneAsyncCallTreesByCorvaneTask", "-corvaneAsyncDisplayCRootCallstacks"},
       [](const ParseOutcome& o) {
         // Only one option of this family may be given, and even the same one twice is refused.
         // The plain call tree options differ: naming the same aggregation twice is accepted.
         EXPECT_EQ(o.printOptions->corvaneAsyncCallTreeAggregation(), 5);
         EXPECT_TRUE(o.printOptions->corvaneAsyncDisplayCRootCallstacks());
       }},
      {{"-omitFramesBelowSampleCount", "0x10"},
       [](const ParseOutcome& o) {
         // The full unsigned 64-bit range is allowed; the next row goes up to UINT64_MAX, and the
         // refusal table has a larger number.
         EXPECT_EQ(o.printOptions->omitFramesBelowSampleCount(), 16u);
         EXPECT_TRUE(HasLine(o.log, "omitFramesBelowSampleCount 16"));
       }},
      {{"-omitFramesBelowSampleCount", "18446744073709551615"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.printOptions->omitFramesBelowSampleCount(), UINT64_MAX); }},
      {{"-last", "90"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.lastSeconds, 90); }},
      {{"-last", "1.5h"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.lastSeconds, 5400); }},
      {{"-last", "2D"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.lastSeconds, 2 * 86400); }},
      {{"-last", "3m"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.lastSeconds, 180); }},
      {{"-last", "1.1"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.settings.lastSeconds, static_cast<double>(1.1f)); }},
      {{"-last", "100samples"},
       [](const ParseOutcome& o) {
         // With a samples suffix the number goes to the sample count and the seconds stay 0, so a
         // reader of the settings can tell which kind was given. The count must be whole:
         // 1.5samples is refused.
         EXPECT_EQ(o.settings.lastSampleCount, 100u);
         EXPECT_EQ(o.settings.lastSeconds, 0);
         EXPECT_TRUE(HasLine(o.log, "Last 0 seconds, 100 samples"));
       }},
      {{"-last", "100Sample"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.lastSampleCount, 100u); }},
      {{"-indexRange", "5-10"},
       [](const ParseOutcome& o) {
         EXPECT_EQ(o.settings.startIndex, 5);
         EXPECT_EQ(o.settings.endIndex, 10);
       }},
      {{"-indexRange", "10-5"},
       [](const ParseOutcome& o) {
         // A backwards range is stored as typed, neither swapped nor refused at this stage. Zero
         // on either side is refused, since sample numbers start at 1.
         EXPECT_EQ(o.settings.startIndex, 10);
         EXPECT_EQ(o.settings.endIndex, 5);
       }},
      {{"-startIndex", "0x10", "-stopIndex", "20"},
       [](const ParseOutcome& o) {
         EXPECT_EQ(o.settings.startIndex, 16);
         // -stopIndex stores into the same setting as -endIndex.
         EXPECT_EQ(o.settings.endIndex, 20);
       }},
      {{"-startMachAbsTime", "0"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.startMachAbsTime, 0u); }},
      {{"-machTimeRange", "5-18446744073709551615"},
       [](const ParseOutcome& o) {
         EXPECT_EQ(o.settings.startMachAbsTime, 5u);
         // The upper end may be the largest 64-bit value.
         EXPECT_EQ(o.settings.endMachAbsTime, UINT64_MAX);
       }},
      {{"-machTimeRangeNs", "1500000000-2500000000"},
       [](const ParseOutcome& o) {
         // Nanoseconds are stored as seconds: 1500000000 / 1e9 is 1.5. The options without Ns keep
         // the raw tick count in separate settings.
         EXPECT_DOUBLE_EQ(o.settings.startMachAbsTimeSec, 1.5);
         EXPECT_DOUBLE_EQ(o.settings.endMachAbsTimeSec, 2.5);
       }},
      {{"-endMachTimeNs", "250000000"},
       [](const ParseOutcome& o) { EXPECT_DOUBLE_EQ(o.settings.endMachAbsTimeSec, 0.25); }},
      {{"-startTime", "0x10"},
       [](const ParseOutcome& o) { EXPECT_EQ(o.settings.startTime, 16 - 978307200.0); }},
      {{"-microkestroms_endtime", "100"},
       [](const ParseOutcome& o) {
         // Plain numbers are seconds since 1970, while the setting counts from the start of 2001,
         // 978307200 seconds later. An input of 100 is therefore stored as 100 - 978307200, a
         // negative number.
         EXPECT_EQ(o.settings.endTime, 100 - 978307200.0);
         EXPECT_TRUE(o.settings.microkestromMode);
       }},
      {{"-arch", "aarch64"},
       [](const ParseOutcome& o) {
         // The setting keeps the name as typed, while the log shows the name it resolved to,
         // arm64.
         EXPECT_STREQ(o.settings.archName, "aarch64");
         EXPECT_TRUE(HasLine(o.log, "arch arm64"));
       }},
      {{"-machTimebase", "125/3", "-hwPageSize", "0x4000", "-vmPageSize", "4294967295"},
       [](const ParseOutcome& o) {
         // Numerator and denominator must both be positive and fit 32 bits; 0/1, 1/0 and
         // 4294967297/1 are in the refusal table.
         EXPECT_EQ(o.settings.machTimebaseNumer, 125u);
         EXPECT_EQ(o.settings.machTimebaseDenom, 3u);
         EXPECT_EQ(o.settings.hwPageSize, 0x4000u);
         // 4294967295 is the largest 32-bit value and still passes; -hwPageSize is refused at one
         // more.
         EXPECT_EQ(o.settings.vmPageSize, UINT32_MAX);
       }},
      {{"-signature", "a\tb\nc"}, [](const ParseOutcome& o) { EXPECT_EQ(o.settings.signature, "a b c"); }},
      {{"-qorrin_signature", "spin\x01"},
       [](const ParseOutcome& o) {
         // Control characters become spaces, so the byte 0x01 after spin turns into a blank. Tabs
         // and newlines in -signature are treated the same way.
         EXPECT_EQ(o.settings.signature, "spin ");
         EXPECT_TRUE(o.printOptions->qorrinFormat());
         // The signature option brings the rest of the qorrin setup with it: its format, battery
         // and idle state in stacks, the microkestrom mode and the system log.
         EXPECT_TRUE(o.printOptions->includeUserIdleAndBatteryStateInStacks());
         EXPECT_TRUE(o.settings.microkestromMode);
         EXPECT_EQ(o.logToSystemLog, 1);
       }},
      {{"-symbolicate", "-noQz", "-vexonForUUID"},
       [](const ParseOutcome& o) {
         EXPECT_TRUE(o.settings.symbolicateGiven);
         // -noQz stores into the same setting that is named after -noTessium.
         EXPECT_TRUE(o.settings.noTessium);
         EXPECT_TRUE(o.settings.useVexonForUUID);
       }},
      {{"-findVexons", "app", "-findVexons", "\xff\xfe", "-vexon", "/v1", "-vexon", "/v2"},
       [](const ParseOutcome& o) {
         ASSERT_TRUE(o.settings.findVexonsForIDs);
         // The bytes 0xff 0xfe are not valid UTF-8. That argument is left out with a log line and
         // the parse goes on, so only app remains.
         EXPECT_EQ(*o.settings.findVexonsForIDs, (std::vector<std::string>{"app"}));
         ASSERT_TRUE(o.settings.vexonPaths);
         EXPECT_EQ(*o.settings.vexonPaths, (std::vector<std::string>{"/v1", "/v2"}));
         EXPECT_TRUE(Contains(o.log, "findVexonsForIDs argument"));
       }},
      {{"-vexon", "\xc3"},
       [](const ParseOutcome& o) {
         // 0xc3 starts a two-byte UTF-8 sequence that never finishes. With no valid path given,
         // the list is not created at all, so a reader must test for it before use.
         EXPECT_FALSE(o.settings.vexonPaths);
         EXPECT_TRUE(Contains(o.log, "vexon path"));
       }},
      {{"-symbols", "/nonexistent/symbols"},
       [](const ParseOutcome& o) {
         // A symbols file that cannot be reached is logged and passed over, unlike a missing
         // -qorrin_file, which ends the parse. The 2 is errno ENOENT.
         EXPECT_TRUE(HasLine(
             o.log, "Unable to access symbols file /nonexistent/symbols: 2 (No such file or directory)"));
       }},
      {{"-lrxSymDir", "/d", "-microkestroms_lrx_path", "/e"},
       [](const ParseOutcome& o) {
         EXPECT_TRUE(o.settings.lrxSymDirGiven);
         // The path option for microkestroms also turns the mode on.
         EXPECT_TRUE(o.settings.microkestromMode);
       }},
      {{"-noThrottle", "-noProcessingWhileSampling", "-oslog"},
       [](const ParseOutcome& o) {
         // These switches are compared as numbers, since the outcome holds them apart from the
         // settings.
         EXPECT_EQ(o.noThrottle, 1);
         EXPECT_EQ(o.noProcessingWhileSampling, 1);
         EXPECT_EQ(o.logToSystemLog, 1);
       }},
      {{"-oslogonly"},
       [](const ParseOutcome& o) {
         EXPECT_EQ(o.logToSystemLog, 1);
         // Unlike -oslog, this also turns standard error off.
         EXPECT_EQ(o.logToStderr, 0);
       }},
      {{"-bootProfile", "-filterToEventTimeRange", "-nofile"},
       [](const ParseOutcome& o) {
         EXPECT_TRUE(o.settings.bootProfile);
         // -bootProfile is expected to bring the live system inspection with it; the row does not
         // name that option.
         EXPECT_TRUE(o.settings.inspectLiveSystem);
         EXPECT_TRUE(o.settings.filterToEventTimeRange);
         // The value and the fact that it was given are kept apart, so an explicit choice can be
         // told from a default.
         EXPECT_TRUE(o.settings.filterToEventTimeRangeGiven);
         EXPECT_TRUE(o.settings.noFile);
         // Without a file the report has to go somewhere, so -nofile also selects standard output.
         EXPECT_TRUE(o.settings.toStdout);
       }},
      {{"-microkestroms_io", "-microkestroms_save", "-microkestroms_datastore", "/d"},
       [](const ParseOutcome& o) {
         EXPECT_TRUE(o.settings.microkestromIO);
         EXPECT_TRUE(o.settings.saveMicrokestroms);
         EXPECT_STREQ(o.settings.microkestromDatastorePath, "/d");
       }},
      {{"-sleepwakefailure_kestrom_file", "/k"},
       [](const ParseOutcome& o) {
         // The option shares the input path with -i, which is why giving both is refused as
         // multiple input paths.
         EXPECT_STREQ(o.settings.inputPath, "/k");
         EXPECT_TRUE(o.settings.sleepWakeFailure);
         EXPECT_EQ(o.logToSystemLog, 1);
       }},
  };
  for (const Acceptance& c : cases) {
    std::string trace;
    for (const std::string& w : c.words) trace += "[" + w + "] ";
    SCOPED_TRACE(trace);
    ParseOutcome out = Parse(c.words);
    // exitStatus is empty when the parse ran to its end, so any status at all counts as a refusal
    // here. The log is printed because it names the reason.
    EXPECT_FALSE(out.exitStatus) << out.log;
    c.check(out);
  }
}

// A refusal that comes from outside the argument must still have happened
// at once: the system log is on before the qorrin file is looked at.
TEST(OptionParser, StatisticsOptionsSwitchTheSystemLogOnBeforeTheirArgument) {
  // Each option comes last with its argument missing, so the parse fails with 64. That the system
  // log is on all the same proves the switch happens before the argument is read, and lets the
  // refusal itself reach that log.
  for (const char* option :
       {"-qorrin_file", "-sleepwakefailure_data_file", "-progress_watchdog_kestrom_file"}) {
    SCOPED_TRACE(option);
    ParseOutcome out = Parse({option});
    EXPECT_EQ(out.exitStatus, 64);
    EXPECT_EQ(out.logToSystemLog, 1);
  }
}

// The background-threads marker leaves a minimum of 5 in the print options
// before the parse; it takes part in the threshold check like any other.
TEST(OptionParser, MarkerMinimumTakesPartInThePriorityCheck) {
  // Passed to Parse to adjust the print options before the first word is read.
  auto marker = [](KvSamplePrintOptions& o) { o.setOmitStacksBelowBasePriority(5); };
  // The command line names no minimum, so the 5 in the message can only come from the marker; 4 is
  // below it.
  ParseOutcome refused = Parse({"-threadpriority_max", "4"}, marker);
  EXPECT_EQ(refused.exitStatus, 64);
  EXPECT_TRUE(HasLine(refused.log, "Cannot set max priority theshold (4) below min priority threshold (5)"));
  // An explicit 0 removes the marker's minimum. It has to come before the maximum, because the
  // check runs as each option is read and 4 would still meet the 5.
  ParseOutcome off = Parse({"-threadpriority_min", "0", "-threadpriority_max", "4"}, marker);
  EXPECT_FALSE(off.exitStatus);
  EXPECT_EQ(off.printOptions->omitStacksBelowBasePriority(), 0);
}

TEST(OptionParser, HelpPrintsTheUsageAndEchoesEarlierTimesOnly) {
  // -help ends the parse on the spot, so neither -bogus nor the end time after it is looked at.
  ParseOutcome out = Parse({"-startTime", "0x10", "-help", "-bogus", "-endTime", "0x20"});
  EXPECT_EQ(out.exitStatus, 64);
  EXPECT_TRUE(Contains(out.log, std::string(kUsageText) + "\n"));
  EXPECT_FALSE(Contains(out.log, "Bad argument"));
  EXPECT_FALSE(Contains(out.log, "End time 1970"));
  // This first hit is the line logged when -startTime was parsed; the echo from -help is the
  // second.
  std::size_t echo = out.log.find("Start time 1970-01-01");
  ASSERT_NE(echo, std::string::npos);
  // If the second hit were missing, find would return npos, which is larger than any position, and
  // the comparison would fail. The usage text is known to be present from the check above.
  EXPECT_LT(out.log.find("Start time 1970-01-01", echo + 1), out.log.find("usage: halvork"));
  // 0x20 would have stored 32 - 978307200, so 0 shows that the word after -help was never applied.
  EXPECT_EQ(out.settings.endTime, 0);
}

}  // namespace
