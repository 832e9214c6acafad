// The mode that writes a report without sampling: from a saved file (trace,
// telvar kestroms, the binary format, or a text report reprinted through the
// text reparser) or from the kernel's boot profile. Every road ends the
// process.
#include "cli/InputFileReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/ReportWriting.h"
#include "core/GlobalPreferences.h"
#include "core/HvBootProfile.h"
#include "core/HvReparsedProcess.h"
#include "core/HvTelvarKestromFile.h"
#include "core/HvVostrelFile.h"
#include "core/Log.h"
#include "core/ReportFile.h"
#include "core/SafeOpen.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvJson.h"
#include "platform/calyxon/KvVemmux.h"
#include "platform/sys/ScopedFd.h"
#include "textreport/HvTextualReportParser.h"

namespace {

constexpr int kExitDataError = 65;
constexpr int kExitNoInput = 66;
constexpr double kSlowHIDEventSeconds = 0.5;
constexpr const char* kSlowHIDReason = "Slow response to HID event";

[[noreturn]] void Fail(int status, const char* message) {
  Log(LogLevel::kError, "%s", message);
  CommandLineExit(status);
}

// A time point of its own with the same clocks, so completing its missing
// clocks never changes one the store holds.
std::shared_ptr<KvTimestamp> CopyTimestamp(const std::shared_ptr<KvTimestamp>& t) {
  if (!t) return nullptr;
  return KvTimestamp::timestampWithMachAbsTime(t->machAbsTime(), t->machAbsTimeSeconds(), t->machContTime(),
                                               t->machContTimeSeconds(), t->wallTime());
}

// Fills the clocks that t lacks by relating it to the reference, changing t in place. A null on
// either side makes it a no-op, so callers can pass store lookups without checking them first.
void GuessFrom(const std::shared_ptr<KvTimestamp>& t, const std::shared_ptr<KvTimestamp>& reference) {
  if (t && reference) t->guessMissingTimesBasedOnTimestamp(*reference);
}

// Marks the first HID event that the target process was slow to finish: its last step must belong
// to the target and come at least kSlowHIDEventSeconds after the event itself. Without such an
// event the store is left as it was.
void ApplySlowHIDRule(KvSampleStore& store) {
  pid_t target = store.targetProcessId();
  for (const KvHIDEvent& event : store.hidEvents()) {
    // Calling back() on an empty step list would be undefined, so this test has to come first.
    if (event.steps.empty()) continue;
    const KvHIDEventStep& last = event.steps.back();
    if (last.pid != target) continue;
    if (!event.hidEventTimestamp || !last.timestamp) continue;
    double eventSeconds = event.hidEventTimestamp->machAbsTimeSeconds();
    double stepSeconds = last.timestamp->machAbsTimeSeconds();
    // A zero counts as a missing clock; measured against a real time it would look like an
    // enormous delay.
    if (eventSeconds == 0 || stepSeconds == 0) continue;
    // An event at 10.0 s whose last step is at 10.3 s is skipped, since 10.5 is greater than 10.3.
    // With the last step at exactly 10.5 s the event counts as slow.
    if (eventSeconds + kSlowHIDEventSeconds > stepSeconds) continue;
    std::uint64_t start = event.hidEventTimestamp->machAbsTime();
    std::uint64_t end = last.timestamp->machAbsTime();
    Log(LogLevel::kDebug, "Found slow event time range %llu-%llu", static_cast<unsigned long long>(start),
        static_cast<unsigned long long>(end));
    store.setTargetHIDEventMachAbs(start);
    store.setTargetHIDEventEndMachAbs(end);
    return;
  }
}

// Handles a reason that is itself a JSON object carrying StartTime and EndTime as mach absolute
// times, and makes them the store's event time range. Both members must be present and readable as
// unsigned 64-bit numbers; otherwise the store is not touched, and only a debug line says why.
void ApplyReasonMetadata(KvSampleStore& store, const std::string& reason) {
  StatusOr<KvJsonValue> json = KvJsonParse(reason);
  if (!json || !json->isObject()) {
    Log(LogLevel::kDebug, "Reason string is not a dictionary");
    return;
  }
  const KvJsonValue* startValue = json->member("StartTime");
  const KvJsonValue* endValue = json->member("EndTime");
  std::optional<std::uint64_t> startTime = startValue ? startValue->uint64Value() : std::nullopt;
  std::optional<std::uint64_t> endTime = endValue ? endValue->uint64Value() : std::nullopt;
  if (!startTime.has_value() || !endTime.has_value()) {
    Log(LogLevel::kDebug, "Reason string dictionary does not contain Torpiq metadata");
    return;
  }
  unsigned long long start = startTime.value();
  unsigned long long end = endTime.value();
  Log(LogLevel::kDebug, "Found event time range %llu-%llu from Torpiq metadata", start, end);
  KvMachTimebase timebase = store.machTimebase();
  std::shared_ptr<KvTimestamp> startPoint = KvTimestamp::timestampWithMachAbsTime(start, 0, 0, timebase);
  std::shared_ptr<KvTimestamp> endPoint = KvTimestamp::timestampWithMachAbsTime(end, 0, 0, timebase);
  // The two points start from an absolute time alone, so the end of the data serves as the
  // reference for their other clocks. A store without an end time still gets the range, just
  // without this completion.
  if (std::shared_ptr<KvTimestamp> dataEnd = store.endTime()) {
    startPoint->guessMissingTimesBasedOnTimestamp(*dataEnd);
    endPoint->guessMissingTimesBasedOnTimestamp(*dataEnd);
  }
  store.setEventTimeRange(KvTimeRange::timeRangeStart(startPoint, endPoint));
}

// The start may be given on any of three clocks: wall time, mach absolute seconds or raw mach
// absolute time. Zero means not given, so an explicit zero has no effect.
bool HasStartTimebase(const CommandLineSettings& s) {
  return s.startTime != 0 || s.startMachAbsTimeSec != 0 || s.startMachAbsTime != 0;
}
bool HasEndTimebase(const CommandLineSettings& s) {
  return s.endTime != 0 || s.endMachAbsTimeSec != 0 || s.endMachAbsTime != 0;
}

// Starts from the options the store was saved with and adjusts only the symbolication and live
// inspection bits, so what else is recorded about the data gathering survives.
void PrepareStoreOptions(KvSampleStore& store, const CommandLineSettings& settings) {
  std::uint64_t options = store.dataGatheringOptions();
  if (!global_preferences.symbolicate()) {
    options &= ~kKvSymbolicationOptions;
  } else {
    options |= kKvSymbolicate | kKvSymbolicateSourceInfo;
    if (!global_preferences.no_tessium()) options |= kKvBulkSymbolication;
  }
  if (settings.inspectLiveSystem) options |= kKvLiveInspectionOptions;
  store.setDataGatheringOptions(options);
  if (settings.inspectLiveSystem) store.setShouldGatherModrelStat(true);
}

// Step 7 of the mode: the report's time range from the time options, "-last"
// or the event.
void ApplyTimeRange(HvReparsedProcess& event, KvSampleStore& store, const CommandLineSettings& settings) {
  // The end is settled before the start because "-last" counts back from it. An explicit time
  // option wins over the event's range; when neither yields an end, the report's end is left
  // unset.
  std::shared_ptr<KvTimestamp> end;
  if (HasEndTimebase(settings)) {
    end = KvTimestamp::timestampWithMachAbsTime(settings.endMachAbsTime, settings.endMachAbsTimeSec, 0, 0,
                                                settings.endTime);
  } else if (settings.filterToEventTimeRange) {
    std::shared_ptr<KvTimeRange> range = store.eventTimeRange();
    end = CopyTimestamp(range ? range->endTime() : nullptr);
    // Only a filter the user asked for insists on an event. When the filter is on without having
    // been given, a missing event simply leaves this end open.
    if (!end && settings.filterToEventTimeRangeGiven) {
      Fail(kExitUsage, "-filterToEventTimeRange provided, but no event detected");
    }
  }
  if (end) {
    // The last sample not later than the end is the closest reference for its missing clocks. If
    // every sample is later, no index is found and the data's own end time is used instead.
    std::uint64_t i = store.indexOfLastSampleOnOrBeforeTimestamp(end);
    GuessFrom(end, i == kKvSampleIndexNotFound ? store.endTime() : store.sampleTimestampAtIndex(i));
    event.setReportTimeEnd(end);
  }

  std::shared_ptr<KvTimestamp> start;
  if (HasStartTimebase(settings)) {
    start = KvTimestamp::timestampWithMachAbsTime(settings.startMachAbsTime, settings.startMachAbsTimeSec, 0,
                                                  0, settings.startTime);
  } else if (settings.lastSeconds != 0) {
    double last = settings.lastSeconds;
    // With an end option "-last" means the seconds before that end, otherwise the seconds before
    // the end of the data. The end has been through GuessFrom by now, so it may offer more clocks
    // than the user gave.
    std::shared_ptr<KvTimestamp> base = end ? end : store.endTime();
    if (!base) {
      Log(LogLevel::kError, "-last provided, but unable to get data end time (%lu samples)",
          static_cast<unsigned long>(store.numSamples()));
      CommandLineExit(kExitDataError);
    }
    // Continuous time is tried first, then wall time, then absolute time, and the start is built
    // on the one clock chosen. The boot-relative clocks must exceed the duration, because a result
    // of zero would read as missing and a smaller one would be negative. With "-last" 30, a
    // continuous time of 5000 gives 4970, while one of 20 moves on to wall time.
    if (base->machContTimeSeconds() != 0 && base->machContTimeSeconds() > last) {
      start = KvTimestamp::timestampWithMachAbsTime(0, 0, 0, base->machContTimeSeconds() - last, 0);
    } else if (base->wallTime() != 0) {
      start = KvTimestamp::timestampWithMachAbsTime(0, 0, 0, 0, base->wallTime() - last);
    } else if (base->machAbsTimeSeconds() != 0 && base->machAbsTimeSeconds() > last) {
      start = KvTimestamp::timestampWithMachAbsTime(0, base->machAbsTimeSeconds() - last, 0, 0, 0);
    } else {
      Log(LogLevel::kError, "-last provided, but unable to calculate %.0f seconds earlier than %s", last,
          base->debugDescription().c_str());
      CommandLineExit(kExitDataError);
    }
  } else if (settings.filterToEventTimeRange) {
    std::shared_ptr<KvTimeRange> range = store.eventTimeRange();
    start = CopyTimestamp(range ? range->startTime() : nullptr);
    if (!start && settings.filterToEventTimeRangeGiven) {
      Fail(kExitUnavailable, "-filterToEventTimeRange provided, but no event detected");
    }
  }
  if (start) {
    // Mirrors the end: the first sample not earlier than the start supplies its missing clocks.
    std::uint64_t i = store.indexOfFirstSampleOnOrAfterTimestamp(start);
    if (i != kKvSampleIndexNotFound) {
      GuessFrom(start, store.sampleTimestampAtIndex(i));
    } else {
      // No sample is as late as the start. The reference is then the end of the data if "-last"
      // was given, and its beginning otherwise.
      GuessFrom(start, settings.lastSeconds != 0 ? store.endTime() : store.startTime());
    }
    event.setReportTimeStart(start);
  }

  // Compared only after both ends have been completed, since the user may have given them on
  // different clocks. If either end is open there is nothing to compare.
  if (start && end && start->gt(*end)) {
    Log(LogLevel::kError, "Start time %s before end time %s", start->debugDescription().c_str(),
        end->debugDescription().c_str());
    CommandLineExit(kExitDataError);
  }
}

// One option the text reparser cannot honour: a test on the parsed settings and the message to
// fail with. The tests are lambdas without captures, so they convert to plain function pointers.
struct TextRefusal {
  bool (*applies)(const CommandLineSettings&, const KvSamplePrintOptions&);
  const char* message;
};

// RunTextReport walks the rows in order and stops at the first that applies, so with several
// unsupported options only the earliest row's message is seen. A new settings field that the
// reparser cannot honour needs a row here, or it is silently ignored.
const TextRefusal kTextRefusals[] = {
    {[](const CommandLineSettings&, const KvSamplePrintOptions& p) {
       return p.callTreeAggregation() == kKvCallTreeAggregationByProcess;
     },
     "-aggregateCallTreesByProcess is not supported when parsing text of halvork report"},
    {[](const CommandLineSettings&, const KvSamplePrintOptions& p) {
       return p.callTreeAggregation() == kKvCallTreeAggregationByThread;
     },
     "-aggregateCallTreesByThread is not supported when parsing text of halvork report"},
    {[](const CommandLineSettings&, const KvSamplePrintOptions& p) { return !p.displayRunnableThreads(); },
     "-onlyBlocked is not supported when parsing text of halvork report"},
    {[](const CommandLineSettings&, const KvSamplePrintOptions& p) { return !p.displayBlockedThreads(); },
     "-onlyRunnable is not supported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions& p) {
       // All of these must hold at once. An index range, or symbolication being on, gives the
       // reparser something to change, so the timeline form is then allowed.
       return !p.printHeavyStacks() && s.startIndex == 0 && s.endIndex == 0 &&
              !global_preferences.symbolicate();
     },
     "-timeline without an index range and without symbolication will do nothing when parsing text of "
     "halvork "
     "report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.startTime != 0; },
     "-startTime unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.endTime != 0; },
     "-endTime unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.startMachAbsTimeSec != 0; },
     "-startMachAbsTimeNs unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.endMachAbsTimeSec != 0; },
     "-endMachAbsTimeNs unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.startMachAbsTime != 0; },
     "-startMachAbsTime unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.endMachAbsTime != 0; },
     "-endMachAbsTime unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.lastSeconds != 0; },
     "-last duration unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.lastSampleCount != 0; },
     "-last samples unsupported when parsing text of halvork report"},
    {[](const CommandLineSettings& s, const KvSamplePrintOptions&) { return s.noText; },
     "-noText is not supported when parsing text of halvork report"},
};

// Passes on the settings the text reparser does support. The start and end indexes go over as
// given, without InputFileSampleIndexRange, because a sample count from "-last" has already been
// refused by the table.
void ConfigureParser(HvTextualReportParser& parser, const CommandLineSettings& settings,
                     const KvSamplePrintOptions& printOptions) {
  parser.setIsHeavy(printOptions.printHeavyStacks());
  parser.setStartIndex(settings.startIndex);
  parser.setEndIndex(settings.endIndex);
  parser.setOmitFramesBelowSampleCount(
      ClampOmitFramesBelowSampleCount(printOptions.omitFramesBelowSampleCount()));
  parser.setSymbolicate(global_preferences.symbolicate());
  parser.setUseVexonForUUIDForEverything(settings.useVexonForUUID);
  parser.setFindVexonsForIDs(settings.findVexonsForIDs);
}

// Step 9: a text report, reprinted by the text reparser straight into the
// report stream. inputStat is the input as opened, to refuse an output that
// is the input file itself by any spelling.
[[noreturn]] void RunTextReport(const CommandLineSettings& settings, const KvSamplePrintOptions& printOptions,
                                const struct stat& inputStat) {
  const char* path = settings.inputPath;
  // Nothing is tried after the text format, so a file that is not a halvork report either ends the
  // run here.
  if (!HvTextualReportParser::isHalvorkFile(path)) CommandLineExit(kExitDataError);
  Log(LogLevel::kDefault, "Attempting to parse text of halvork report...");
  for (const TextRefusal& refusal : kTextRefusals) {
    if (refusal.applies(settings, printOptions)) Fail(kExitDataError, refusal.message);
  }

  std::shared_ptr<HvTextualReportParser> parser = HvTextualReportParser::create();
  ConfigureParser(*parser, settings, printOptions);

  // Without a file the reparsed text goes to standard output alone, and the output path is never
  // looked at.
  if (settings.noFile) {
    bool parsed = parser->parseHalvorkFileAndReportToStream(path, stdout);
    CommandLineExit(parsed ? 0 : kExitDataError);
  }

  std::string chosenPath;
  // The path may be a directory, as the default is; the name actually opened comes back in
  // chosenPath, which the later messages use.
  const char* outputPath = settings.reportOutputPath != nullptr ? settings.reportOutputPath : "/tmp";
  // Opened without truncation: an existing file is emptied only once it is
  // known not to be the input.
  ScopedFd fd(OpenUniqueReportFile(outputPath, nullptr, 0, O_WRONLY | O_CREAT, geteuid(), 0644, &chosenPath));
  if (!fd.valid()) {
    int error = errno;
    Log(LogLevel::kError, "could not open log file %s: %d (%s)", chosenPath.c_str(), error, strerror(error));
    CommandLineExit(kExitDataError);
  }
  struct stat outputStat;
  // Device and inode together identify a file, so a hard or symbolic link to the input is caught
  // here, where comparing path names could miss it. This has to happen before ftruncate, which
  // would empty the input before it is read.
  if (fstat(fd.get(), &outputStat) == 0 && outputStat.st_dev == inputStat.st_dev &&
      outputStat.st_ino == inputStat.st_ino) {
    Fail(kExitUsage, "Cannot specify same output file as input file");
  }
  if (ftruncate(fd.get(), 0) != 0) {
    int error = errno;
    Log(LogLevel::kError, "could not open log file %s: %d (%s)", chosenPath.c_str(), error, strerror(error));
    CommandLineExit(kExitDataError);
  }
  // The stream takes over the descriptor. It is later released into fclose, so that the close
  // happens once and its result can be checked.
  ScopedFile stream = StreamOwningFd(std::move(fd), "w");
  if (!stream.valid()) {
    int error = errno;
    Log(LogLevel::kError, "Could not open stream for file %s: %d (%s)", chosenPath.c_str(), error,
        strerror(error));
    CommandLineExit(kExitDataError);
  }
  bool parsed = parser->parseHalvorkFileAndReportToStream(path, stream.get());
  // The close is where a full disk shows, so its answer counts.
  if (std::fclose(stream.release()) != 0) CommandLineExit(kExitDataError);
  // A failed reparse leaves the file as far as it got, but the run failed.
  if (!parsed) CommandLineExit(kExitDataError);
  Log(LogLevel::kDefault, "Halvork analysis written to file %s", chosenPath.c_str());
  // The input is parsed a second time for standard output. The file is already complete by now, so
  // the outcome of this extra copy does not change the exit status.
  if (settings.toStdout) (void)parser->parseHalvorkFileAndReportToStream(path, stdout);
  CommandLineExit(0);
}

// Step 2 for an input file: readable, and a regular file (a FIFO or device
// would block or never end). The status is that of the opened descriptor.
struct stat CheckInputFile(const char* path) {
  // access answers for the real user and open for the effective one, so a run with raised
  // privileges still needs the calling user to be able to read the file.
  if (access(path, R_OK) != 0) {
    int error = errno;
    Log(LogLevel::kError, "Unable to access input file %s: %d (%s)", path, error, strerror(error));
    CommandLineExit(kExitNoInput);
  }
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, so the type check
  // below is reached. O_NOCTTY keeps a terminal from becoming the controlling one.
  ScopedFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  int error = 0;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // No call has failed in this case, so an errno value is chosen to give the shared message
    // below a reason.
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error != 0) {
    Log(LogLevel::kError, "Unable to access input file %s: %d (%s)", path, error, strerror(error));
    CommandLineExit(kExitNoInput);
  }
  return st;
}

}  // namespace

// Works out which samples to report from the index options and a "-last" sample count. Returns
// false and leaves range alone when none is given; the caller then falls back to time filters. An
// end of 0 in the result means no end was given.
bool InputFileSampleIndexRange(const CommandLineSettings& settings, std::uint64_t sampleCount,
                               std::pair<std::uint64_t, std::uint64_t>* range) {
  if (settings.startIndex == 0 && settings.endIndex == 0 && settings.lastSampleCount == 0) return false;
  // Negative indexes become 0, the same as not given, instead of wrapping to huge unsigned values.
  auto index = [](int value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; };
  std::uint64_t start = index(settings.startIndex);
  std::uint64_t end = index(settings.endIndex);
  std::uint64_t last = settings.lastSampleCount;
  // With a "-last" count the start index is ignored. A count of 10 with end 50 gives 41 to 50,
  // which is ten samples with both ends included. Without an end, 100 samples give a start of 91
  // and an open end.
  if (last == 0) {
    *range = {start, end};
  } else if (end != 0) {
    // N samples that end at E; with E of N or less, every sample up to E.
    *range = {end > last ? end - last + 1 : 0, end};
  } else {
    *range = {sampleCount > last ? sampleCount - last + 1 : 0, 0};
  }
  return true;
}

// Looks for the event a trace was saved for, so that the report can be narrowed to it. A range
// already in the store is kept; otherwise the saved reason decides between the HID rule and the
// JSON metadata.
void FindEventInTraceStore(KvSampleStore& store) {
  if (store.eventTimeRange()) {
    Log(LogLevel::kDebug, "vostrel already has event time range, not looking for an event");
    return;
  }
  std::optional<std::string> reason = store.reason();
  if (!reason) {
    Log(LogLevel::kDebug, "No reason provided in the vostrel to determine event");
    return;
  }
  // If a target HID event is already recorded, the slow HID reason falls through to the JSON road,
  // where it fails to parse and changes nothing.
  if (*reason == kSlowHIDReason && store.targetHIDEventMachAbs() == 0) {
    ApplySlowHIDRule(store);
    return;
  }
  ApplyReasonMetadata(store, *reason);
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative threshold.
int ClampOmitFramesBelowSampleCount(std::uint64_t count) {
  return count > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
}

// Refuses options that only make sense when sampling, loads a store from the boot profile or the
// input file, prepares it, then picks the target and the time or index range before the report is
// written. A text report leaves this path early, as it never becomes a store.
int RunInputFileReport(CommandLineSettings& settings, KvSamplePrintOptions& printOptions) {
  // Conflicts; the wording says input file for "-bootProfile" too.
  if (settings.waitForTarget) Fail(kExitUsage, "Cannot specify -wait when providing an input file");
  if (settings.wakeMode) Fail(kExitUsage, "Cannot specify -wake when providing an input file");
  if (settings.shutdownStall) Fail(kExitUsage, "Cannot specify -shutdownstall when providing an input file");
  if (settings.sampleWithoutTarget) {
    Fail(kExitUsage, "Cannot specify -sampleWithoutTarget when providing an input file");
  }
  // Compares the names as given, before anything is opened. The text road checks again by file
  // identity.
  if (OutputNamesInputFile(settings.inputPath, settings.reportOutputPath)) {
    Fail(kExitUsage, "Cannot specify same output file as input file");
  }

  std::shared_ptr<KvSampleStore> store;
  struct stat inputStat {};
  if (settings.bootProfile) {
    if (settings.inputPath != nullptr) Fail(kExitUsage, "Cannot specify both input file and -bootProfile");
    store = HvBootProfile::sampleStore();
    if (!store) CommandLineExit(kExitNoInput);
    Log(LogLevel::kError, "Gathered boot profile");
  } else {
    const char* path = settings.inputPath;
    inputStat = CheckInputFile(path);
    // The formats are probed in a fixed order, and a reader that gives no store lets the next one
    // try. Only this kind of file is searched for an event, so the others keep whatever event
    // range they were saved with.
    if ((store = HvVostrelFile::sampleStoreForFile(path, settings.kestromsOnly))) {
      Log(LogLevel::kDebug, "Opened %s as a vemmux file", path);
      FindEventInTraceStore(*store);
    } else if (KvVemmux::canOpenFileAsVemmuxFile(path, nullptr)) {
      // A trace that could not be read (its reason is logged, an empty one
      // included) is no other kind of file either.
      CommandLineExit(kExitDataError);
    } else if ((store = HvTelvarKestromFile::sampleStoreForFile(path))) {
      Log(LogLevel::kDebug, "Opened %s as a kestrom file", path);
    } else if (KvBinaryFormatRead read = KvBinaryFormat::ReadFile(path); (store = read.store)) {
      Log(LogLevel::kDebug, "Opened %s via halvork binary format", path);
    } else if (!read.status.ok()) {
      // A JSON report is no text report either: the text road has nothing to try.
      Log(LogLevel::kError, "Unable to read the binary format of JSON report %s: %s", path,
          read.status.subject().c_str());
      CommandLineExit(kExitDataError);
    } else {
      Log(LogLevel::kError, "Input file does not contain a binary format halvork recognizes (%s)", path);
      // Ends the process, so the code below can rely on having a store.
      RunTextReport(settings, printOptions, inputStat);
    }
  }

  // Has to come before postprocess, so that the symbolication choices are already in the store
  // when it runs.
  PrepareStoreOptions(*store, settings);
  store->postprocess();
  std::shared_ptr<HvReparsedProcess> event = HvReparsedProcess::createWithSampleStore(store);
  if (!event) {
    Fail(kExitDataError,
         settings.bootProfile ? "Unable to parse boot profile" : "Unable to reparse previous halvork");
  }
  // The event gets its own copy, so later changes to the caller's options do not reach it.
  event->setPrintOptions(std::make_shared<KvSamplePrintOptions>(printOptions));

  // A thread id or the no-target setting without a hint also comes through here, with an empty
  // optional in place of a name. The process is chosen before the thread id is set.
  if (settings.targetHint != nullptr || settings.noTarget || settings.targetThreadId != 0) {
    std::optional<std::string> hint;
    if (settings.targetHint != nullptr) hint = settings.targetHint;
    if (!event->setTargetProcessWithHint(hint)) {
      Log(LogLevel::kError, "No processes match %s",
          settings.targetHint != nullptr ? settings.targetHint : "");
      CommandLineExit(kExitUnavailable);
    }
    if (settings.targetThreadId != 0) event->setTargetThreadId(settings.targetThreadId);
  }
  // Read after the target has been chosen, so the name reflects any change made to the store's
  // target. It stays empty when there is no target.
  std::optional<std::string> targetName;
  if (std::shared_ptr<KvTask> target = store->targetProcess()) targetName = target->name();

  std::pair<std::uint64_t, std::uint64_t> range;
  if (InputFileSampleIndexRange(settings, store->sampleTimestamps().size(), &range)) {
    // An index range wins over the time filters and the event's range.
    event->filterToStartTimeIndex(range.first, range.second);
  } else {
    ApplyTimeRange(*event, *store, settings);
  }

  WriteReportAndExit(*event, settings.signature ? settings.signature->c_str() : nullptr, settings.reason,
                     settings.findVexonsForIDs, settings.vexonPaths, settings.useVexonForUUID,
                     settings.noText, settings.noBinary, settings.reportOutputPath, targetName,
                     settings.toStdout, settings.inputPath);
}
