/*
 * Checks how a process event combines its own settings with a sample store and turns the two into
 * a saved report. FrozenEvent ties an event to a store that StoreWithTarget fills by hand, so no
 * live process is sampled, while BareEvent shows what the base does without overrides. Tests
 * either save through a stdio stream and read the file back, or call _setupSampleStore directly
 * and inspect what the event put into the store. Preferences, transactions and the settings file
 * live outside the event, so the tests that touch them set them up before the step they check.
 */
#include "core/HvProcessEvent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/GlobalPreferences.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/lorntag/KxaSettings.h"
#include "platform/zelq/Transaction.h"
#include "tests/support/TestSupport.h"

namespace {

// An event over a frozen store, reported on the test's thread.
class FrozenEvent : public HvProcessEvent {
 public:
  // The pid decides which task of the store is the target. One that the store lacks is allowed and
  // leaves the target facts empty.
  FrozenEvent(pid_t pid, std::shared_ptr<KvSampleStore> store) : store_(std::move(store)) {
    targetProcessId_ = pid;
  }
  using HvProcessEvent::_setupSampleStore;
  // Hands the held store to the base overload that takes one. Without this override a save throws
  // std::logic_error, as BareEvent shows.
  bool _saveReportToStream(FILE* stream) override {
    return HvProcessEvent::_saveReportToStream(stream, store_);
  }
  // Runs the work before returning, so locals that the caller's lambda sets can be read right
  // after the call. The printer is requested anew each time, which lets a changed settings file
  // take effect between two calls.
  void _performSamplePrinterWork(const HvSamplePrinterWork& work) override {
    work(_samplePrinterForSampleStore(store_));
  }

 private:
  // Shared with the test, which can still inspect the store after the event has written to it.
  std::shared_ptr<KvSampleStore> store_;
};

// An event that supplies no report of its own.
class BareEvent : public HvProcessEvent {};

// Also used as the thread id, and part of the transaction name "Process Event [4242]".
constexpr pid_t kPid = 4242;

// Builds three captures of one process with one running thread. The thread's tid equals the pid,
// so a test may name kPid as target thread and refer to a thread that exists.
std::shared_ptr<KvSampleStore> StoreWithTarget(const std::string& executablePath) {
  auto store = KvSampleStore::createForFileParsing();
  for (int i = 0; i < 3; ++i) {
    KvSampleCapture capture;
    // Both clocks rise with i, from 10'000'000'000 and 800'000'000 to 12'000'000'000 and
    // 800'000'002, so the captures go in by ascending time.
    capture.machAbsTime = 1'000'000'000ull * (10 + i);
    capture.wallTime = 800'000'000.0 + i;
    KvCapturedTask task;
    task.pid = kPid;
    task.commandName = "tool";
    task.executablePath = executablePath;
    KvCapturedThread thread;
    thread.tid = kPid;
    thread.runState = KvThreadRunState::kRunning;
    thread.userFrames = {0x401000, 0x402000};
    task.threads.push_back(thread);
    capture.tasks.push_back(task);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(store->addSampleCaptures({capture}, true).ok());
  }
  return store;
}

// Saves the event to a temporary file and returns the file's contents. The save's own result is
// passed out only if the caller gives a place for it.
std::string Report(FrozenEvent& event, bool* written = nullptr) {
  testsupport::TempDir dir;
  FILE* stream = fopen(dir.file("report").c_str(), "w");
  bool ok = event.saveReportToStream(stream);
  // Closing flushes stdio's buffer; reading the file before this could miss the end of the report.
  fclose(stream);
  if (written) *written = ok;
  return testsupport::ReadFile(dir.file("report"));
}

// Walks the four combinations of the two preferences. The second one is negative, so setting it
// turns Tessium off in the event.
TEST(HvProcessEvent, ANewEventWritesTextOnlyWithThePreferencesSymbolication) {
  for (bool symbolicate : {false, true}) {
    for (bool noTessium : {false, true}) {
      global_preferences.set(kPrefSymbolicate, symbolicate);
      global_preferences.set(kPrefNoTessium, noTessium);
      BareEvent event;
      EXPECT_TRUE(event.includeTextualFormatInReport());
      EXPECT_FALSE(event.includeBinaryFormatInReport());
      EXPECT_FALSE(event.headerOnly());
      EXPECT_FALSE(event.useVexonForUUIDForEverything());
      EXPECT_EQ(event.shouldSymbolicate(), symbolicate);
      EXPECT_EQ(event.shouldUseTessium(), !noTessium);
      EXPECT_EQ(event.targetProcessId(), 0);
      EXPECT_TRUE(event.printOptions());
    }
  }
  // The preferences are process-wide, and the last pass leaves both set; clearing them keeps them
  // from reaching later tests.
  global_preferences.flags = 0;
}

// A missing override shows up as an exception, so it cannot be mistaken for a failed write, which
// returns false.
TEST(HvProcessEvent, TheBaseHasNoReportOfItsOwn) {
  BareEvent event;
  EXPECT_THROW(event.saveReportToStream(stdout), std::logic_error);
  EXPECT_THROW(event.performSamplePrinterWork([](const std::shared_ptr<KvSamplePrinter>&) {}),
               std::logic_error);
}

// The rule lines differ in length by case: 60 dashes for heavy with the hint, 40 for heavy without
// it, and 50 for the timeline either way. The note ends on its closing rule with no newline after
// it.
TEST(ReportHeaderNote, FourRuledNotes) {
  struct Case {
    bool heavy;
    bool hint;
    std::string expected;
  };
  const Case cases[] = {
      {true, true,
       std::string(60, '-') +
           "\nHeavy format: stacks are sorted by count\nUse -i and -timeline to re-report with chronological "
           "sorting\n" +
           std::string(60, '-')},
      {false, true,
       std::string(50, '-') +
           "\nTimeline format: stacks are sorted chronologically\nUse -i and -heavy to re-report with count "
           "sorting\n" +
           std::string(50, '-')},
      {true, false,
       std::string(40, '-') + "\nHeavy format: stacks are sorted by count\n" + std::string(40, '-')},
      {false, false,
       std::string(50, '-') + "\nTimeline format: stacks are sorted chronologically\n" +
           std::string(50, '-')},
  };
  // On failure the two flags print as digits: "10" is the heavy note without the hint.
  for (const Case& c : cases) EXPECT_EQ(ReportHeaderNote(c.heavy, c.hint), c.expected) << c.heavy << c.hint;
}

TEST(HvProcessEvent, TheReportHoldsThePartsAskedForWithTheirNote) {
  const std::string heavyPlain = ReportHeaderNote(true, false);
  const std::string timelineHint = ReportHeaderNote(false, true);
  const std::string heavyHint = ReportHeaderNote(true, true);
  struct Case {
    const char* name;
    bool text;
    bool binary;
    bool heavy;
    bool headerOnly;
    std::string mustHold;     // empty: nothing to look for
    std::string mustNotHold;  // empty: nothing to exclude
    bool binaryFormat;
  };
  // The heavy note carries the re-report hint when binary data is saved too, but not for text
  // alone. The timeline note has the hint even in a text-only report. A header-only report has
  // neither note, though it still counts as text and must show its version line.
  const Case cases[] = {
      {"heavy text", true, false, true, false, heavyPlain, "re-report", false},
      {"timeline text", true, false, false, false, timelineHint, "", false},
      {"text and binary", true, true, true, false, heavyHint, "Use halvork -i to generate textual report",
       true},
      {"binary only", false, true, false, false, "Use halvork -i to generate textual report\n",
       "Process:", true},
      {"header only", true, false, false, true, "", "format: stacks are sorted", false},
  };
  for (const Case& c : cases) {
    FrozenEvent event(kPid, StoreWithTarget("/usr/bin/tool"));
    event.setIncludeTextualFormatInReport(c.text);
    event.setIncludeBinaryFormatInReport(c.binary);
    event.setHeaderOnly(c.headerOnly);
    auto options = KvSamplePrintOptions::create();
    options->setPrintHeavyStacks(c.heavy);
    event.setPrintOptions(options);
    testsupport::TempDir dir;
    FILE* stream = fopen(dir.file("report").c_str(), "w");
    EXPECT_TRUE(event.saveReportToStream(stream)) << c.name;
    fclose(stream);
    std::string report = testsupport::ReadFile(dir.file("report"));
    if (!c.mustHold.empty()) {
      EXPECT_NE(report.find(c.mustHold), std::string::npos) << c.name << "\n" << report;
    }
    if (!c.mustNotHold.empty()) {
      EXPECT_EQ(report.find(c.mustNotHold), std::string::npos) << c.name;
    }
    // rfind with position 0 can only match at the very start, so this demands that the hint line
    // comes before the binary data.
    if (!c.text && c.binary) {
      EXPECT_EQ(report.rfind("Use halvork -i to generate textual report\n", 0), 0u);
    }
    if (c.text) {
      EXPECT_NE(report.find("Report Version:"), std::string::npos) << c.name;
    }
    // Reopens the saved file as a sample store. This must work for binary data with text in the
    // same file, and must give null for text alone.
    EXPECT_EQ(KvSampleStore::sampleStoreForHalvorkFile(dir.file("report").c_str()) != nullptr, c.binaryFormat)
        << c.name;
  }
}

// Binary output is off by default, so turning text off leaves nothing to write. That is a success
// with an empty file, unlike a write that fails.
TEST(HvProcessEvent, NothingAskedIsSuccessAndAStreamErrorIsNot) {
  FrozenEvent quiet(kPid, StoreWithTarget("/usr/bin/tool"));
  quiet.setIncludeTextualFormatInReport(false);
  bool written = false;
  EXPECT_EQ(Report(quiet, &written), "");
  EXPECT_TRUE(written);

  testsupport::TempDir dir;
  // The file has to exist beforehand, since fopen with "r" does not create it.
  testsupport::WriteFile(dir.file("readonly"), "");
  // Each format is tried alone, so neither can rely on the other to notice the error.
  for (bool binary : {false, true}) {
    FrozenEvent event(kPid, StoreWithTarget("/usr/bin/tool"));
    event.setIncludeTextualFormatInReport(!binary);
    event.setIncludeBinaryFormatInReport(binary);
    FILE* stream = fopen(dir.file("readonly").c_str(), "r");  // every write fails
    EXPECT_FALSE(event.saveReportToStream(stream)) << binary;
    fclose(stream);
  }
}

TEST(HvProcessEvent, TheStepsNoteCountsSamplesAvoidedForAudio) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "3 samples avoided due to audio"},
      {"5 steps", "5 steps, 3 samples avoided due to audio"},
  };
  for (const auto& [note, expected] : cases) {
    auto store = StoreWithTarget("/usr/bin/tool");
    FrozenEvent event(kPid, store);
    event.setStepsNote(note);
    // The note counts the difference of the two counters: 5 - 2 = 3 samples.
    event.setAudioAvoidanceCounters(2, 5);
    event._setupSampleStore(store);
    EXPECT_EQ(store->stepsNote(), expected);
    // The audio text goes into the store's note only. The event keeps the note it was given, or
    // none.
    EXPECT_EQ(event.stepsNote(), note);
  }
}

TEST(HvProcessEvent, SymbolicationBitsFollowTheEvent) {
  struct Case {
    bool symbolicate;
    bool tessium;
    bool vexonForEverything;
    std::uint64_t set;
    std::uint64_t clear;
  };
  // Without symbolication the 0x70 bits go whatever the Tessium setting, and 0x08 stays only with
  // the third flag. With symbolication, turning Tessium off costs just 0x10. The last two rows
  // leave 0x08 unchecked.
  const Case cases[] = {
      {false, true, true, 0x08, 0x70},
      {false, false, false, 0, 0x78},
      {true, true, false, 0x70, 0},
      {true, false, false, 0x60, 0x10},
  };
  for (const Case& c : cases) {
    auto store = StoreWithTarget("/usr/bin/tool");
    // Starts with all the tested bits on, so a bit that should be cleared cannot pass by having
    // been off already.
    store->setDataGatheringOptions(0x78);
    FrozenEvent event(kPid, store);
    event.setShouldSymbolicate(c.symbolicate);
    event.setShouldUseTessium(c.tessium);
    event.setUseVexonForUUIDForEverything(c.vexonForEverything);
    event._setupSampleStore(store);
    std::uint64_t options = store->dataGatheringOptions();
    EXPECT_EQ(options & c.set, c.set) << c.symbolicate << c.tessium;
    EXPECT_EQ(options & c.clear, 0u) << c.symbolicate << c.tessium;
  }
}

TEST(HvProcessEvent, TargetFactsGoIntoTheStoreAndComeBack) {
  // A relative path in the store gives way to the event's absolute one.
  auto store = StoreWithTarget("bin/tool");
  FrozenEvent event(kPid, store);
  event.setTargetProcessAbsolutePath("/opt/vendor/bin/tool");
  event.setTargetThreadId(kPid);
  event._setupSampleStore(store);
  EXPECT_EQ(store->targetProcessId(), kPid);
  EXPECT_EQ(store->targetThreadId(), static_cast<std::uint64_t>(kPid));
  ASSERT_TRUE(store->targetProcess());
  EXPECT_EQ(store->targetProcess()->mainBinaryPath(), "/opt/vendor/bin/tool");
  EXPECT_EQ(event.targetProcessAbsolutePath(), "/opt/vendor/bin/tool");
  EXPECT_EQ(event.targetProcessName(), "tool");
  EXPECT_EQ(event.targetProcessMerekId(), "0");

  // Without a target process the facts are empty.
  auto other = StoreWithTarget("/usr/bin/tool");
  // The store knows only pid 4242, so 777 finds no task. The setup then drops even the path set on
  // the event by hand.
  FrozenEvent absent(777, other);
  absent.setTargetProcessAbsolutePath("/usr/bin/absent");
  absent._setupSampleStore(other);
  EXPECT_EQ(absent.targetProcessName(), std::nullopt);
  EXPECT_EQ(absent.targetProcessAbsolutePath(), std::nullopt);
  EXPECT_EQ(absent.targetProcessVersion(), std::string("?") + "?? (??" + "?)");
  EXPECT_EQ(absent.targetProcessMerekId(), "0");
}

TEST(HvProcessEvent, ThirdPartyByBundleAndPath) {
  struct Case {
    std::optional<std::string> bundleId;
    std::optional<std::string> path;
    bool thirdParty;
  };
  // A matching bundle id is enough even under /Applications, and a system path is enough without a
  // bundle id. An event with neither fact counts as third party.
  const Case cases[] = {
      {"com.quennet.tool", "/Applications/Tool", false},
      {std::nullopt, "/usr/libexec/helper", false},
      {std::nullopt, "/bin/sh", false},
      {"org.example.tool", "/Applications/Tool", true},
      {std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    BareEvent event;
    event.setTargetProcessBundleId(c.bundleId);
    event.setTargetProcessAbsolutePath(c.path);
    EXPECT_EQ(event.targetProcessIsThirdParty(), c.thirdParty) << c.path.value_or("none");
  }
}

TEST(HvProcessEvent, OverlapOfTheDataAndEventRanges) {
  auto at = [](double seconds) { return KvTimestamp::timestampWithMachAbsTime(0, seconds, 0, 0, 0); };
  BareEvent event;
  event.setEventTimeRange(KvTimeRange::timeRangeStart(at(15), at(30)));
  // With no data range set, the whole event range counts as overlap: 30 - 15 = 15.
  EXPECT_DOUBLE_EQ(event.overlapDuration(), 15);
  event.setDataTimeRange(KvTimeRange::timeRangeStart(at(10), at(20)));
  // The ranges 10 to 20 and 15 to 30 share 15 to 20, hence 5.
  EXPECT_DOUBLE_EQ(event.overlapDuration(), 5);
  EXPECT_DOUBLE_EQ(event.dataDuration(), 10);
  EXPECT_DOUBLE_EQ(event.eventDuration(), 15);
}

TEST(HvProcessEvent, TheTransactionIsHeldUntilTheReportIsSaved) {
  FrozenEvent event(kPid, StoreWithTarget("/usr/bin/tool"));
  event.takeTransaction();
  // A second take while one is held must not open another transaction; the count below stays at 1.
  event.takeTransaction();
  auto names = zelq::OpenTransactionNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Process Event [4242]"), 1);
  event.setIncludeTextualFormatInReport(false);
  // The save releases the transaction even though no format is chosen and the report is empty.
  Report(event);
  EXPECT_FALSE(event.holdsTransaction());
  names = zelq::OpenTransactionNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Process Event [4242]"), 0);
}

// The user's choice is read for every printer, from the root-owned settings
// file of a private /var/db.
TEST(HvProcessEvent, ThePrinterSharesWithDevelopersAsTheUserChose) {
  HV_REQUIRE_ROOT();
  int status = testsupport::RunInPrivateMounts({"/var/db"}, [] {
    ::umask(022);
    // Under the umask set above, neither the directory nor the settings file becomes writable by
    // group or others.
    std::filesystem::create_directories("/var/db/lorntag");
    FrozenEvent event(kPid, StoreWithTarget("/usr/bin/tool"));
    // One event serves all the checks, so the choice must be read again for each printer and not
    // be kept by the event. A null printer counts as not sharing.
    auto shares = [&] {
      bool shared = false;
      event.performSamplePrinterWork([&](const std::shared_ptr<KvSamplePrinter>& printer) {
        shared = printer && printer->shareWithAppDevs();
      });
      return shared;
    };
    EXPECT_FALSE(shares()) << "no settings file";
    EXPECT_TRUE(testsupport::WriteFile(kKxaSettingsPath, "shareback_enabled=1\n"));
    EXPECT_TRUE(shares());
    EXPECT_TRUE(testsupport::WriteFile(kKxaSettingsPath, "shareback_enabled=0\n"));
    EXPECT_FALSE(shares());
    // Turns failed expectations inside the callback into a nonzero status, which the caller checks
    // after the run.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "checks in the private mount namespace failed (see above)";
}

}  // namespace
