/*
 * Drives the mode that turns a saved input file into a report, first as a whole and then through
 * its helpers. RunMode calls the mode in-process with the exit hook throwing, so each case can
 * compare the exit status and the captured log. The whole-mode tests follow the order of the work:
 * refusals before the input is read, failures after it was opened, and the road for text reports.
 * The later tests call the index range, clamping, file identity and event search functions
 * directly with tables of edge cases.
 */
#include "cli/InputFileReport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "cli/Modes.h"
#include "cli/Options.h"
#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ThrowingExitGuard.h"

namespace {

using savedatatest::AsText;
using savedatatest::Kestrom;
using savedatatest::kSecond;
using savedatatest::LogCapture;

using testsupport::ExitCalled;

// Runs the mode in-process; every exit it takes comes back as its status.
struct ModeOutcome {
  // Empty when the mode returned without going through the exit hook, which differs from an exit
  // with 0.
  std::optional<int> status;
  std::string log;
};

// Builds the log capture, the exit guard and the print options, lets prepare adjust the options,
// and runs the mode. The settings come by value, so prepare changes a copy and the caller's stay
// as they were. Heavy output is switched on before prepare, so a case can still turn it off to ask
// for a timeline.
template <typename Prepare>
ModeOutcome RunMode(CommandLineSettings settings, Prepare prepare) {
  ModeOutcome outcome;
  LogCapture log;
  testsupport::ThrowingExitGuard exitGuard;
  KvSamplePrintOptions printOptions;
  printOptions.setPrintHeavyStacks(true);
  prepare(settings, printOptions);
  try {
    // An exit inside the mode unwinds to the catch below, and what was logged up to that point is
    // still collected.
    RunInputFileReport(settings, printOptions);
  } catch (const ExitCalled& exit) {
    outcome.status = exit.status;
  }
  outcome.log = log.text();
  return outcome;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- the mode ----

TEST(InputFileReport, ConflictsAndUnreadableInputsStopBeforeAnyReader) {
  testsupport::TempDir dir;
  std::string input = dir.file("in.buf");
  // The input is a valid sample, so a refusal in the option cases comes from the option and not
  // from the contents.
  ASSERT_TRUE(testsupport::WriteFile(input, AsText(Kestrom(kSecond))));
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(input.c_str(), link.c_str()), 0);
  std::string fifo = dir.file("fifo");
  // This pipe has no writer, so an ordinary blocking open for reading would hang the test; the
  // mode has to refuse it by its file type.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // For example, /tmp/x/in.buf becomes ./tmp/x/in.buf, which names the same file only while the
  // working directory is the root.
  std::string dotted = "./" + input.substr(1);  // the same file spelled from the root's child
  ASSERT_EQ(chdir("/"), 0);

  using Change = void (*)(CommandLineSettings&);
  struct Case {
    const char* name;
    Change change;
    std::string input;
    int status;
    const char* message;
  } cases[] = {
      {"-wait", [](CommandLineSettings& s) { s.waitForTarget = true; }, input, 64,
       "Cannot specify -wait when providing an input file"},
      {"-wake", [](CommandLineSettings& s) { s.wakeMode = true; }, input, 64,
       "Cannot specify -wake when providing an input file"},
      {"-shutdownstall", [](CommandLineSettings& s) { s.shutdownStall = true; }, input, 64,
       "Cannot specify -shutdownstall when providing an input file"},
      {"-sampleWithoutTarget", [](CommandLineSettings& s) { s.sampleWithoutTarget = true; }, input, 64,
       "Cannot specify -sampleWithoutTarget when providing an input file"},
      {"-bootProfile with -i", [](CommandLineSettings& s) { s.bootProfile = true; }, input, 64,
       "Cannot specify both input file and -bootProfile"},
      {"missing input", [](CommandLineSettings&) {}, dir.file("no"), 66, "Unable to access input file"},
      {"FIFO input", [](CommandLineSettings&) {}, fifo, 66, "Unable to access input file"},
      {"directory input", [](CommandLineSettings&) {}, dir.path(), 66, "Unable to access input file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineSettings settings;
    // The settings hold plain pointers into the strings of the case, which must outlive the run.
    settings.inputPath = c.input.c_str();
    c.change(settings);
    ModeOutcome outcome = RunMode(settings, [](CommandLineSettings&, KvSamplePrintOptions&) {});
    // By the sysexits convention 64 is a usage error and 66 an input that cannot be opened.
    EXPECT_EQ(outcome.status, c.status) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, c.message)) << outcome.log;
    // Words about the input as this format would mean a reader had already been tried.
    EXPECT_FALSE(Contains(outcome.log, "as a vemmux file")) << outcome.log;
  }

  // The output names the input: spelled the same, with "./", or through a
  // link; the input is left as it was.
  for (const std::string& output : {input, dotted, link}) {
    SCOPED_TRACE(output);
    CommandLineSettings settings;
    settings.inputPath = input.c_str();
    settings.reportOutputPath = output.c_str();
    ModeOutcome outcome = RunMode(settings, [](CommandLineSettings&, KvSamplePrintOptions&) {});
    EXPECT_EQ(outcome.status, 64) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, "Cannot specify same output file as input file")) << outcome.log;
    // Comparing the contents shows that the refusal came before the output was opened for writing,
    // which would have emptied the input.
    EXPECT_EQ(testsupport::ReadFile(input), AsText(Kestrom(kSecond)));
  }
}

TEST(InputFileReport, TargetAndTimeRangeFailuresEndWithTheirStatus) {
  testsupport::TempDir dir;
  std::string input = dir.file("in.buf");
  // Two samples, at 1 s and 2 s, written one after the other as a single input file.
  ASSERT_TRUE(testsupport::WriteFile(input, AsText(Kestrom(1 * kSecond)) + AsText(Kestrom(2 * kSecond))));
  using Change = void (*)(CommandLineSettings&);
  // The statuses tell the failures apart: 69 when no process matches the target, 64 for an option
  // the data cannot serve, 65 for a range that makes no sense.
  struct Case {
    const char* name;
    Change change;
    int status;
    const char* message;
  } cases[] = {
      {"no such target", [](CommandLineSettings& s) { s.targetHint = "nothing-like-it"; }, 69,
       "No processes match nothing-like-it"},
      {"event end missing",
       [](CommandLineSettings& s) { s.filterToEventTimeRange = s.filterToEventTimeRangeGiven = true; }, 64,
       "-filterToEventTimeRange provided, but no event detected"},
      {"reversed range",
       [](CommandLineSettings& s) {
         // The start at 3 s lies after the end at 2 s, so the range is reversed whatever the input
         // holds.
         s.startMachAbsTime = 3 * kSecond;
         s.endMachAbsTime = 2 * kSecond;
       },
       65, "Start time "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLineSettings settings;
    settings.inputPath = input.c_str();
    c.change(settings);
    ModeOutcome outcome = RunMode(settings, [](CommandLineSettings&, KvSamplePrintOptions&) {});
    EXPECT_EQ(outcome.status, c.status) << outcome.log;
    // Unlike the refusals of the test above, these failures need the data, so the input must have
    // been opened first.
    EXPECT_TRUE(Contains(outcome.log, "Opened " + input + " as a kestrom file")) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, c.message)) << outcome.log;
  }
}

// Reads the sample report from the source tree, through a path fixed when the test is built. An
// unreadable fixture comes back as empty text and shows up as a failure in the tests that use it.
std::string TextReportFixture() {
  return testsupport::ReadFile(std::string(HALVORK_SOURCE_DIR) + "/tests/fixtures/textreport/heavy.txt");
}

TEST(InputFileReport, TextReportIsReprintedIntoANewFile) {
  testsupport::TempDir dir;
  std::string input = dir.file("report.txt");
  ASSERT_TRUE(testsupport::WriteFile(input, TextReportFixture()));
  std::string output = dir.file("out");
  // The output names an existing directory, so the mode has to choose the file name in it,
  // halvork.txt.
  ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
  CommandLineSettings settings;
  settings.inputPath = input.c_str();
  settings.reportOutputPath = output.c_str();
  ModeOutcome outcome = RunMode(settings, [](CommandLineSettings&, KvSamplePrintOptions&) {});
  // Success also leaves through the exit hook, so the status is a real 0 and not empty.
  EXPECT_EQ(outcome.status, 0) << outcome.log;
  // This message comes from the binary formats being ruled out; only then is the input tried as
  // text.
  EXPECT_TRUE(Contains(outcome.log, "Input file does not contain a binary format halvork recognizes"))
      << outcome.log;
  EXPECT_TRUE(Contains(outcome.log, "Attempting to parse text of halvork report...")) << outcome.log;
  std::string written = output + "/halvork.txt";
  EXPECT_TRUE(Contains(outcome.log, "Halvork analysis written to file " + written)) << outcome.log;
  EXPECT_TRUE(Contains(testsupport::ReadFile(written), "Report Version:"));
  struct stat st;
  ASSERT_EQ(stat(written.c_str(), &st), 0);
  // The mask keeps the nine permission bits, as st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(InputFileReport, TextRoadRefusesWhatTheReparserCannotDo) {
  testsupport::TempDir dir;
  std::string input = dir.file("report.txt");
  ASSERT_TRUE(testsupport::WriteFile(input, TextReportFixture()));
  // Two kinds of bad text: this one has the version line of a report but nothing that can be
  // parsed after it, while the next has no version line at all. The table expects a parsing
  // message only for this one.
  std::string broken = dir.file("old.txt");
  ASSERT_TRUE(testsupport::WriteFile(broken, "Report Version: 19\n"));
  std::string other = dir.file("other.txt");
  ASSERT_TRUE(testsupport::WriteFile(other, "nothing to see here\n"));
  using Change = void (*)(CommandLineSettings&, KvSamplePrintOptions&);
  struct Case {
    const char* name;
    // Points at one of the three paths above, which outlive the table.
    const std::string* path;
    Change change;
    const char* message;  // empty: no message of its own
  } cases[] = {
      {"by process", &input,
       [](CommandLineSettings&, KvSamplePrintOptions& p) {
         p.setCallTreeAggregation(kKvCallTreeAggregationByProcess);
       },
       "-aggregateCallTreesByProcess is not supported when parsing text of halvork report"},
      {"by thread", &input,
       [](CommandLineSettings&, KvSamplePrintOptions& p) {
         p.setCallTreeAggregation(kKvCallTreeAggregationByThread);
       },
       "-aggregateCallTreesByThread is not supported"},
      {"only blocked", &input,
       [](CommandLineSettings&, KvSamplePrintOptions& p) { p.setDisplayRunnableThreads(false); },
       "-onlyBlocked is not supported"},
      {"only runnable", &input,
       [](CommandLineSettings&, KvSamplePrintOptions& p) { p.setDisplayBlockedThreads(false); },
       "-onlyRunnable is not supported"},
      {"timeline without range", &input,
       [](CommandLineSettings&, KvSamplePrintOptions& p) { p.setPrintHeavyStacks(false); },
       "-timeline without an index range and without symbolication will do nothing"},
      {"start time", &input, [](CommandLineSettings& s, KvSamplePrintOptions&) { s.startTime = 5; },
       "-startTime unsupported when parsing text of halvork report"},
      {"end mach ns", &input, [](CommandLineSettings& s, KvSamplePrintOptions&) { s.endMachAbsTimeSec = 5; },
       "-endMachAbsTimeNs unsupported"},
      {"last samples", &input, [](CommandLineSettings& s, KvSamplePrintOptions&) { s.lastSampleCount = 5; },
       "-last samples unsupported"},
      {"no text", &input, [](CommandLineSettings& s, KvSamplePrintOptions&) { s.noText = true; },
       "-noText is not supported"},
      {"not a report", &other, [](CommandLineSettings&, KvSamplePrintOptions&) {}, ""},
      {"reparse fails", &broken, [](CommandLineSettings&, KvSamplePrintOptions&) {},
       "Parsing halvork text: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an output path of its own that does not exist yet, so no case can meet a file
    // left by another.
    std::string output = dir.file(std::string("out-") + c.name);
    CommandLineSettings settings;
    settings.inputPath = c.path->c_str();
    settings.reportOutputPath = output.c_str();
    ModeOutcome outcome = RunMode(settings, c.change);
    // Options the text road cannot honour and text it cannot parse end with the same status, 65,
    // so the message is what tells them apart.
    EXPECT_EQ(outcome.status, 65) << outcome.log;
    EXPECT_TRUE(Contains(outcome.log, c.message)) << outcome.log;
    // A refusal must come before the report is written, or the user would get output that ignores
    // the option.
    EXPECT_FALSE(Contains(outcome.log, "Halvork analysis written to file")) << outcome.log;
  }
}

// ---- the pieces ----

TEST(InputFileSampleIndexRange, IndexesAndLastSamples) {
  struct Case {
    // An end of 0 means no upper bound. When only a last count is given, the sample count serves
    // as the end for working out the start, while the returned end stays 0.
    int start, end;
    std::uint64_t last, count;
    bool given;
    // A last count below the end gives a start of end - last + 1: the last 5 of 100 start at 100 -
    // 5 + 1 = 96, and the last 10 up to 50 start at 41. A last count equal to the end or above it
    // gives 0, as with 5 of 3 samples or 10 up to 4.
    std::uint64_t expectedStart, expectedEnd;
  } cases[] = {
      {0, 0, 0, 100, false, 0, 0},   {3, 7, 0, 100, true, 3, 7},  {0, 7, 0, 100, true, 0, 7},
      {0, 0, 5, 3, true, 0, 0},      {0, 0, 5, 100, true, 96, 0}, {0, 50, 10, 100, true, 41, 50},
      {0, 10, 10, 100, true, 0, 10}, {0, 4, 10, 100, true, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end << " last " << c.last << " of " << c.count);
    CommandLineSettings settings;
    settings.startIndex = c.start;
    settings.endIndex = c.end;
    settings.lastSampleCount = c.last;
    // No row expects 99, so a range that was reported as given but never filled in fails the
    // comparison.
    std::pair<std::uint64_t, std::uint64_t> range{99, 99};
    ASSERT_EQ(InputFileSampleIndexRange(settings, c.count, &range), c.given);
    // Without a range the function returns false, and the contents of the pair are not checked.
    if (c.given) {
      EXPECT_EQ(range, std::make_pair(c.expectedStart, c.expectedEnd));
    }
  }
}

TEST(ClampOmitFramesBelowSampleCount, LargeCountsClampInsteadOfWrapping) {
  EXPECT_EQ(ClampOmitFramesBelowSampleCount(0), 0);
  EXPECT_EQ(ClampOmitFramesBelowSampleCount(7), 7);
  EXPECT_EQ(ClampOmitFramesBelowSampleCount(INT32_MAX), INT32_MAX);
  // One above the largest int32; a plain conversion to 32 bits would turn it negative.
  EXPECT_EQ(ClampOmitFramesBelowSampleCount(1ull << 31), INT32_MAX);
  // The low 32 bits are zero, so a plain conversion would give 0 and lose the limit; the largest
  // 64-bit value below would become -1.
  EXPECT_EQ(ClampOmitFramesBelowSampleCount(1ull << 32), INT32_MAX);
  EXPECT_EQ(ClampOmitFramesBelowSampleCount(UINT64_MAX), INT32_MAX);
}

TEST(OutputNamesInputFile, ComparesFilesNotSpellings) {
  testsupport::TempDir dir;
  std::string input = dir.file("in");
  std::string other = dir.file("other");
  ASSERT_TRUE(testsupport::WriteFile(input, "x"));
  // Both files hold the same byte, so a comparison of contents would wrongly take them for one
  // file.
  ASSERT_TRUE(testsupport::WriteFile(other, "x"));
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(input.c_str(), link.c_str()), 0);
  EXPECT_TRUE(OutputNamesInputFile(input.c_str(), input.c_str()));
  // The link has a path of its own but leads to the input, so writing through it would overwrite
  // the input.
  EXPECT_TRUE(OutputNamesInputFile(input.c_str(), link.c_str()));
  EXPECT_TRUE(OutputNamesInputFile(input.c_str(), (dir.path() + "/./in").c_str()));
  EXPECT_FALSE(OutputNamesInputFile(input.c_str(), other.c_str()));
  EXPECT_FALSE(OutputNamesInputFile(input.c_str(), dir.path().c_str()));  // a directory gets a new file
  // A path that does not exist yet cannot be the input, and neither can a missing output path, so
  // both answer false.
  EXPECT_FALSE(OutputNamesInputFile(input.c_str(), dir.file("new").c_str()));
  EXPECT_FALSE(OutputNamesInputFile(input.c_str(), nullptr));
}

// ---- the event of a trace store ----

std::shared_ptr<KvTimestamp> AbsSeconds(double seconds) {
  // Takes one tick of the absolute clock as one nanosecond, so 10.5 seconds gives 10500000000; the
  // same moment is also passed on in seconds.
  return KvTimestamp::timestampWithMachAbsTime(static_cast<std::uint64_t>(seconds * 1e9), seconds, 0, 0, 0);
}

TEST(FindEventInTraceStore, ReasonMetadataIsReadAsExactIntegers) {
  struct Case {
    const char* reason;
    // Empty when the reason must leave the store without an event range.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    const char* message;
  } cases[] = {
      {R"({"StartTime": 1000, "EndTime": 2000})", std::make_pair(1000ull, 2000ull),
       "Found event time range 1000-2000 from Torpiq metadata"},
      {R"({"StartTime": 9007199254740993, "EndTime": 18446744073709551615, "Other": "x"})",
       std::make_pair(9007199254740993ull, 18446744073709551615ull), "Found event time range"},
      {R"({"StartTime": "1000", "EndTime": 2000})", std::nullopt,
       "Reason string dictionary does not contain Torpiq metadata"},
      {R"({"StartTime": 1000.5, "EndTime": 2000})", std::nullopt, "does not contain Torpiq metadata"},
      {R"({"StartTime": -1, "EndTime": 2000})", std::nullopt, "does not contain Torpiq metadata"},
      {R"({"StartTime": 1e3, "EndTime": 2000})", std::nullopt, "does not contain Torpiq metadata"},
      {R"({"StartTime": 18446744073709551616, "EndTime": 2000})", std::nullopt,
       "does not contain Torpiq metadata"},
      {R"({"EndTime": 2000})", std::nullopt, "does not contain Torpiq metadata"},
      {"[1000, 2000]", std::nullopt, "Reason string is not a dictionary"},
      {"Hang of 3 seconds", std::nullopt, "Reason string is not a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    LogCapture log;
    // A new store for each case, because a range left by an earlier one would end the search
    // before the reason was read.
    std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
    store->setReason(std::string(c.reason));
    FindEventInTraceStore(*store);
    EXPECT_TRUE(Contains(log.text(), c.message)) << log.text();
    std::shared_ptr<KvTimeRange> range = store->eventTimeRange();
    // Stops the test when a range is expected but absent, or the reverse, before the values are
    // compared.
    ASSERT_EQ(range != nullptr, c.range.has_value());
    if (range) {
      EXPECT_EQ(range->startTime()->machAbsTime(), c.range->first);
      EXPECT_EQ(range->endTime()->machAbsTime(), c.range->second);
    }
  }
}

TEST(FindEventInTraceStore, SlowHIDEventNeedsHalfASecond) {
  struct Case {
    const char* name;
    // The event is at 10 s, so a step 0.5 s later ends at 10.5 s and just counts as slow, while
    // one at 0.4 s does not: the limit itself is included.
    double stepAfter;  // seconds after the event
    // Only a step of the target process, 100 here, can end the event; one by 200 is passed over
    // even after 0.9 s.
    pid_t stepPid;
    // 0 means no HID event is set. With 7 already there the search for a slow event is passed
    // over, and the reason is tried as a dictionary, hence the different message.
    std::uint64_t presetHID;
    bool found;
    const char* message;
  } cases[] = {
      {"0.5 s", 0.5, 100, 0, true, "Found slow event time range 10000000000-10500000000"},
      {"0.4 s", 0.4, 100, 0, false, ""},
      {"another process", 0.9, 200, 0, false, ""},
      {"HID event already set", 0.9, 100, 7, false, "Reason string is not a dictionary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
    store->setReason(std::string("Slow response to HID event"));
    store->setTargetProcessId(100);
    store->setTargetHIDEventMachAbs(c.presetHID);
    // One event with a single step, so the outcome depends on just this delay and this process.
    store->addHIDEvent(KvHIDEvent{AbsSeconds(10), {{c.stepPid, AbsSeconds(10 + c.stepAfter)}}});
    FindEventInTraceStore(*store);
    EXPECT_TRUE(Contains(log.text(), c.message)) << log.text();
    // The end mark stays 0 unless a slow event was found, so it serves as the sign of success.
    EXPECT_EQ(store->targetHIDEventEndMachAbs() != 0, c.found);
    if (c.found) {
      // The start is the time of the event itself, not of the step that ended it.
      EXPECT_EQ(store->targetHIDEventMachAbs(), 10 * kSecond);
    }
    // A slow event is recorded in the HID start and end marks alone; the general event range stays
    // empty even when one was found.
    EXPECT_EQ(store->eventTimeRange(), nullptr);
  }
}

TEST(FindEventInTraceStore, AnExistingRangeOrNoReasonLeavesTheStoreAlone) {
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  // With neither a reason nor a range there is nothing to search, and the call only logs that.
  FindEventInTraceStore(*store);
  EXPECT_TRUE(Contains(log.text(), "No reason provided in the vostrel to determine event"));
  std::shared_ptr<KvTimeRange> range = KvTimeRange::timeRangeStart(AbsSeconds(1), AbsSeconds(2));
  store->setEventTimeRange(range);
  // This reason would give the range 1000-2000 on its own, so the check below would notice if it
  // replaced the one already set.
  store->setReason(std::string(R"({"StartTime": 1000, "EndTime": 2000})"));
  FindEventInTraceStore(*store);
  EXPECT_TRUE(Contains(log.text(), "vostrel already has event time range, not looking for an event"));
  // Compares the pointers, so even a new range with equal times would fail.
  EXPECT_EQ(store->eventTimeRange(), range);
}

}  // namespace
