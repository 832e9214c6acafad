/*
 * Models one event about a process and writes its report. The public save and printer calls go to
 * a subclass hook, which supplies the store, and give back the transaction once the hook returns.
 * With that store, _setupSampleStore() pushes the event's settings in, postprocesses it and copies
 * the target's facts back; _samplePrinterForSampleStore() builds a configured printer on top, and
 * the two-argument _saveReportToStream() writes text, binary format or both. Durations come from
 * the event's own time ranges and need no store.
 */
#include "core/HvProcessEvent.h"

#include <stdexcept>

#include "core/Assert.h"
#include "core/GlobalPreferences.h"
#include "core/HvSampleProvider.h"
#include "core/Log.h"
#include "core/Transaction.h"
#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/lorntag/KxaSettings.h"

namespace {

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

constexpr const char* kUnknownVersion =
    "?"
    "?"
    "?";

}  // namespace

// The returned pointers stay valid after the call, because the strings are function statics built
// on the first call.
const char* ReportHeaderNote(bool heavy, bool hint) {
  static const std::string kHeavyHint = std::string(60, '-') +
                                        "\nHeavy format: stacks are sorted by count"
                                        "\nUse -i and -timeline to re-report with chronological sorting\n" +
                                        std::string(60, '-');
  static const std::string kTimelineHint = std::string(50, '-') +
                                           "\nTimeline format: stacks are sorted chronologically"
                                           "\nUse -i and -heavy to re-report with count sorting\n" +
                                           std::string(50, '-');
  static const std::string kHeavy =
      std::string(40, '-') + "\nHeavy format: stacks are sorted by count\n" + std::string(40, '-');
  static const std::string kTimeline =
      std::string(50, '-') + "\nTimeline format: stacks are sorted chronologically\n" + std::string(50, '-');
  if (heavy) return hint ? kHeavyHint.c_str() : kHeavy.c_str();
  return hint ? kTimelineHint.c_str() : kTimeline.c_str();
}

double DurationBetweenTimestamps(const std::shared_ptr<KvTimestamp>& start,
                                 const std::shared_ptr<KvTimestamp>& end) {
  if (!start || !end) return 0;
  // A reading of 0 means that the clock is not set. If the start has no mach-absolute time but
  // both hold continuous times 50 and 53.5, the first test fails and the result is 3.5. Readings
  // of different clocks are not mixed.
  if (start->machAbsTimeSeconds() != 0 && end->machAbsTimeSeconds() != 0) {
    return end->machAbsTimeSeconds() - start->machAbsTimeSeconds();
  }
  if (start->machContTimeSeconds() != 0 && end->machContTimeSeconds() != 0) {
    return end->machContTimeSeconds() - start->machContTimeSeconds();
  }
  if (start->wallTime() != 0 && end->wallTime() != 0) return end->wallTime() - start->wallTime();
  return 0;
}

// The preferences are copied here, so a later change to them does not reach an event that already
// exists; the setters can still override them.
HvProcessEvent::HvProcessEvent() {
  shouldSymbolicate_ = global_preferences.symbolicate();
  shouldUseTessium_ = !global_preferences.no_tessium();
  printOptions_ = KvSamplePrintOptions::create();
}

HvProcessEvent::~HvProcessEvent() {
  LogPid(LogLevel::kDebug, targetProcessId(), "dealloc with %p transaction",
         static_cast<void*>(transaction_.load()));
  // Covers an event that goes away with its report unwritten, or whose hook threw before the
  // transaction was given back.
  dropTransaction();
}

void HvProcessEvent::takeTransaction() {
  if (transaction_.load() != nullptr) return;
  std::unique_ptr<zelq::Transaction> created = CreateTransaction("Process Event [%d]", targetProcessId());
  zelq::Transaction* expected = nullptr;
  // If another thread installed a transaction first, the exchange fails and the unique_ptr frees
  // the spare one. On success ownership passes to the atomic pointer.
  if (transaction_.compare_exchange_strong(expected, created.get())) created.release();
}

void HvProcessEvent::dropTransaction() {
  zelq::Transaction* held = transaction_.load();
  if (held == nullptr) return;
  // Of two threads dropping at once, only the one whose exchange succeeds deletes the transaction.
  if (transaction_.compare_exchange_strong(held, nullptr)) delete held;
}

// Counts are differences, because the provider's counter did not start with this event: 40 at the
// start and 100 now give 60. While sampling, the end is the provider's running count; afterwards
// it is the stored one.
std::int32_t HvProcessEvent::numSamples() const {
  std::int32_t end = numSamplesAtEnd_;
  if (isSampling_ && sampleProvider_) end = sampleProvider_->numSamples();
  return end - numSamplesAtStart_;
}

double HvProcessEvent::dataDuration() const {
  std::shared_ptr<KvTimeRange> range = dataTimeRange();
  return range ? DurationBetweenTimestamps(range->startTime(), range->endTime()) : 0;
}

double HvProcessEvent::eventDuration() const {
  std::shared_ptr<KvTimeRange> range = eventTimeRange();
  return range ? DurationBetweenTimestamps(range->startTime(), range->endTime()) : 0;
}

// Takes the later start and the earlier end. Data from 10 to 20 and an event from 15 to 30 give 15
// to 20, so 5. Ranges that do not meet give a negative number: an event from 25 to 30 gives 20 -
// 25 = -5. With only one range, its own length is returned.
double HvProcessEvent::overlapDuration() const {
  std::shared_ptr<KvTimeRange> data = dataTimeRange();
  std::shared_ptr<KvTimeRange> event = eventTimeRange();
  if (data && event) {
    auto earlier = [](const std::shared_ptr<KvTimestamp>& a, const std::shared_ptr<KvTimestamp>& b) {
      return a && b && a->compare(*b) == KvComparisonResult::kAscending;
    };
    auto later = [](const std::shared_ptr<KvTimestamp>& a, const std::shared_ptr<KvTimestamp>& b) {
      return a && b && a->compare(*b) == KvComparisonResult::kDescending;
    };
    // The data's timestamp is kept when the event's is missing. When the data's own is missing the
    // result is null, and the duration becomes 0.
    std::shared_ptr<KvTimestamp> start =
        earlier(data->startTime(), event->startTime()) ? event->startTime() : data->startTime();
    std::shared_ptr<KvTimestamp> end =
        later(data->endTime(), event->endTime()) ? event->endTime() : data->endTime();
    return DurationBetweenTimestamps(start, end);
  }
  if (data) return DurationBetweenTimestamps(data->startTime(), data->endTime());
  if (event) return DurationBetweenTimestamps(event->startTime(), event->endTime());
  return 0;
}

// Two zeros mean no index filter. Any other pair takes precedence over the times set by
// filterToStartTime().
void HvProcessEvent::filterToStartTimeIndex(std::uint64_t startTimeIndex, std::uint64_t endTimeIndex) {
  startTimeIndex_ = startTimeIndex;
  endTimeIndex_ = endTimeIndex;
}

void HvProcessEvent::filterToStartTime(std::shared_ptr<KvTimestamp> start, std::shared_ptr<KvTimestamp> end) {
  std::lock_guard guard(propertyLock_);
  reportTimeStart_ = std::move(start);
  reportTimeEnd_ = std::move(end);
}

bool HvProcessEvent::saveReportToStream(FILE* stream) {
  bool written = _saveReportToStream(stream);
  // Given back even when writing failed; the result only tells the caller about the failure.
  dropTransaction();
  return written;
}

void HvProcessEvent::performSamplePrinterWork(const HvSamplePrinterWork& work) {
  _performSamplePrinterWork(work);
  dropTransaction();
}

bool HvProcessEvent::_saveReportToStream(FILE*) {
  throw std::logic_error("_saveReportToStream needs to be subclassed");
}

void HvProcessEvent::_performSamplePrinterWork(const HvSamplePrinterWork&) {
  throw std::logic_error("_performSamplePrinterWork needs to be subclassed");
}

void HvProcessEvent::_setupSampleStore(const std::shared_ptr<KvSampleStore>& sampleStore) {
  pid_t pid = targetProcessId();
  if (!sampleStore) HV_ASSERT_FAIL(pid, "%s: nil sampleStore", "sampleStore");
  KvSampleStore& store = *sampleStore;
  LogPid(LogLevel::kInfo, pid, "Generating report");
  // Set only when the event has a reason, so one already in the store is kept.
  if (std::optional<std::string> text = reason()) store.setReason(text);

  // Starts from the store's current options, so bits unrelated to symbolication survive.
  std::uint64_t options = store.dataGatheringOptions();
  if (shouldSymbolicate()) {
    options |= kKvSymbolicate | kKvSymbolicateSourceInfo;
    if (shouldUseTessium()) {
      options |= kKvBulkSymbolication;
    } else {
      options &= ~kKvBulkSymbolication;
    }
  } else {
    options &= ~kKvSymbolicationOptions;
  }
  store.setDataGatheringOptions(options);

  std::optional<std::string> steps = stepsNote();
  // Only samples avoided during this event count: 3 at the start and 8 at the end add "5 samples
  // avoided due to audio". The text goes into a local copy, so preparing the store twice does not
  // append it twice.
  std::int32_t avoided = numSamplesAvoidedDueToAudioAtEnd_ - numSamplesAvoidedDueToAudioAtStart_;
  if (avoided >= 1) {
    steps = steps ? *steps + ", " + std::to_string(avoided) + " samples avoided due to audio"
                  : std::to_string(avoided) + " samples avoided due to audio";
  }

  // A shared store may still name the thread of an earlier report, so it is cleared before this
  // target is set. A thread id of 0 stands for no particular thread.
  store.setTargetThreadId(0);
  if (pid >= 0) store.setTargetProcessId(pid);
  if (std::uint64_t tid = targetThreadId(); tid != 0) store.setTargetThreadId(tid);

  std::optional<std::string> absolutePath = targetProcessAbsolutePath();
  if (absolutePath) {
    std::shared_ptr<KvTask> target = store.targetProcess();
    // The event's path only fills in for a missing or relative one; an absolute path in the store
    // wins.
    if (target && !IsAbsolutePath(target->mainBinaryPath())) target->setMainBinaryPath(*absolutePath);
  }
  store.setTargetHIDEventMachAbs(targetHIDEventMachAbs());
  store.setTargetHIDEventEndMachAbs(targetHIDEventEndMachAbs());
  if (isLiveSampling_) store.setShouldGatherModrelStat(!headerOnly());
  if (useVexonForUUIDForEverything())
    store.setDataGatheringOptions(store.dataGatheringOptions() | kKvVexonForEveryBinary);
  if (std::optional<std::vector<std::string>> paths = vexonPaths()) KvBinary::addVexonPaths(*paths);
  if (std::optional<std::vector<std::string>> ids = findVexonsForIDs()) {
    for (const std::string& id : *ids) store.useVexonForUUIDFor(id);
  }
  // Runs after the options, target and vexon settings are in place and before the target's facts
  // are read back below.
  store.postprocess();

  std::shared_ptr<KvTask> target = store.targetProcess();
  {
    std::lock_guard guard(propertyLock_);
    if (target) {
      targetProcessBundleName_ = target->bundleName();
      targetProcessBundleId_ = target->bundleIdentifier();
      targetProcessVersion_ = target->bundleShortVersion().value_or(kUnknownVersion) + " (" +
                              target->bundleVersion().value_or(kUnknownVersion) + ")";
      targetProcessMerekId_ = std::to_string(target->merekID());
      targetProcessName_ = target->name();
      std::shared_ptr<KvLoadInfo> mainBinary = target->mainBinary();
      targetProcessMainBinaryUUID_ = mainBinary ? std::optional<KvUuid>(mainBinary->uuid) : std::nullopt;
      std::string path = target->mainBinaryPath();
      // A relative path is stored as none, so readers of this property can count on a full path.
      targetProcessAbsolutePath_ = IsAbsolutePath(path) ? std::optional<std::string>(path) : std::nullopt;
    } else {
      // Without a target the old facts are cleared, so that those of an earlier setup do not end
      // up in this report.
      targetProcessBundleName_.reset();
      targetProcessBundleId_.reset();
      targetProcessVersion_ = std::string(kUnknownVersion) + " (" + kUnknownVersion + ")";
      targetProcessMerekId_ = "0";
      targetProcessName_.reset();
      targetProcessMainBinaryUUID_.reset();
      targetProcessAbsolutePath_.reset();
    }
    hardwareModel_ = store.hardwareModel();
  }
  targetProcessTimeOfLastResponse_ = target && target->isUnresponsive() ? target->timeOfLastResponse() : 0;

  // Unlike the reason, these are set even when the event has no value, which overwrites what an
  // earlier report left in a shared store.
  store.setEvent(event());
  store.setEventNote(eventNote());
  store.setEventTimeRange(eventTimeRange());
  store.setSignature(signature());
  store.setExtraDuration(extraDuration());
  store.setDurationNote(durationNote());
  store.setStepsNote(steps);
  store.setSanitizePaths(sanitizePaths());
  store.setCustomOutput(customOutput());
}

// Prepares the store itself before making the printer, so callers that only want a printer need no
// setup of their own.
std::shared_ptr<KvSamplePrinter> HvProcessEvent::_samplePrinterForSampleStore(
    const std::shared_ptr<KvSampleStore>& sampleStore) {
  _setupSampleStore(sampleStore);
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(sampleStore);
  if (!printer) {
    LogPid(LogLevel::kError, targetProcessId(), "Unable to create sample printer");
    return nullptr;
  }
  std::shared_ptr<KvSamplePrintOptions> options = printOptions();
  printer->setOptions(options);
  bool heavy = options && options->printHeavyStacks();
  if (includeBinaryFormatInReport()) {
    printer->setHeaderNote(ReportHeaderNote(heavy, true));
  } else if (!headerOnly()) {
    printer->setHeaderNote(heavy ? ReportHeaderNote(true, false) : ReportHeaderNote(false, true));
  }
  if (std::shared_ptr<KvSamplePrintOptions> used = printer->options()) {
    used->setPrintTargetThreadOnly(headerOnly());
    used->setDisplayFooter(!headerOnly());
  }
  // Read afresh for every report, so a changed choice counts from the next.
  printer->setShareWithAppDevs(SharebackEnabled());
  std::uint64_t start = startTimeIndex_;
  std::uint64_t end = endTimeIndex_;
  std::shared_ptr<KvTimestamp> timeStart = reportTimeStart();
  std::shared_ptr<KvTimestamp> timeEnd = reportTimeEnd();
  // One nonzero index is enough to select the index filter, and the time range is then ignored. A
  // time filter may have just one end.
  if (start != 0 || end != 0) {
    printer->filterToDisplayTimeIndexStart(start, end);
  } else if (timeStart || timeEnd) {
    printer->filterToTimestampRangeStart(timeStart, timeEnd);
  }
  if (std::shared_ptr<KvSamplePrintOptions> used = printer->options()) {
    used->setForceOneBasedTimeIndexes(forceOneBasedTimeIndexes());
  }
  if (std::optional<KvUuid> uuid = incidentUUID()) printer->setIncidentUUID(*uuid);
  return printer;
}

bool HvProcessEvent::_saveReportToStream(FILE* stream, const std::shared_ptr<KvSampleStore>& sampleStore) {
  pid_t pid = targetProcessId();
  // A report with only the binary format does not reach the printer path, so the store is prepared
  // here. With text it is prepared again there, which writes the same values.
  _setupSampleStore(sampleStore);
  bool complete = true;
  bool text = includeTextualFormatInReport();
  bool binary = includeBinaryFormatInReport();
  if (text) {
    std::shared_ptr<KvSamplePrinter> printer = _samplePrinterForSampleStore(sampleStore);
    if (printer) {
      // Nothing may follow a JSON document, so a JSON report carries the
      // binary format inside it rather than after it.
      if (binary && printer->options() && printer->options()->printJson()) {
        // Stops the block further down from appending the binary format a second time.
        binary = false;
        std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*sampleStore);
        if (block.empty()) {
          LogPid(LogLevel::kError, pid, "Unable to save halvork binary format");
          // The JSON text is still printed; only the result tells the caller that the binary part
          // is missing.
          complete = false;
        }
        printer->setBinaryFormat(std::move(block));
      }
      printer->printToStream(stream);
    } else {
      complete = false;
    }
  }
  if (binary) {
    // After text, a newline separates the two parts. Alone, the binary format gets a first line
    // telling a reader how to turn it into text.
    if (text) {
      fputc('\n', stream);
    } else {
      fputs("Use halvork -i to generate textual report\n", stream);
    }
    if (!sampleStore->saveBinaryFormatToStream(stream)) {
      LogPid(LogLevel::kError, pid, "Unable to save halvork binary format");
      complete = false;
    }
  }
  if (text || includeBinaryFormatInReport()) {
    // Flushing brings out errors of bytes still buffered, and ferror() catches a write that failed
    // earlier even if this flush succeeds.
    if (fflush(stream) != 0 || ferror(stream)) complete = false;
  }
  KvBinary::clearBrisveldCaches();
  LogPid(LogLevel::kInfo, pid, "Done generating report");
  return complete;
}

// Goes by the bundle identifier first, then by the path, so it depends on facts set by a setter or
// by _setupSampleStore(). With no matching identifier and no known path, the process counts as
// third party.
bool HvProcessEvent::targetProcessIsThirdParty() const {
  std::optional<std::string> bundleId = targetProcessBundleId();
  if (bundleId && bundleId->starts_with("com.quennet.")) return false;
  std::optional<std::string> path = targetProcessAbsolutePath();
  if (!path) return true;
  // The closing slash keeps "/binary/x" from matching "/bin/". A path such as
  // "/usr/local/bin/tool" matches no prefix and is third party.
  for (const char* prefix : {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/libexec/", "/System/"}) {
    if (path->starts_with(prefix)) return false;
  }
  return true;
}
