// The report model of one event about one target process: who the target is,
// what happened and when, which samples belong to the report and how it is
// written (text, binary format, symbolication, display options). It holds no
// store of its own: a subclass supplies one (the shared live store of the
// kestrom provider for sampled processes, a store read from a file for
// reparsed ones) and guarantees that the store-facing operations run where
// that store may be used.
//
// Threads: properties are set by the command line or the request service,
// counters and flags by the live-sampling queues. Object-valued read-write
// properties are read and replaced under the event's property lock (a reader
// gets its own reference); flags that live sampling writes are atomics. The
// keep-alive transaction is installed and removed by compare-and-swap.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DoneMonitoringReason.h"
#include "platform/calyxon/KvSamplePrintOptions.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvTimeRange.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/calyxon/KvUuid.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/zelq/Transaction.h"

class KvSamplePrinter;
class HvKestromProvider;

using HvSamplePrinterWork = std::function<void(const std::shared_ptr<KvSamplePrinter>&)>;

// The header note of a report: a rule of hyphens, one or two lines, the rule
// again; no final newline.
const char* ReportHeaderNote(bool heavy, bool hint);
// Seconds from start to end on the first clock both hold (mach-absolute,
// mach-continuous, wall); 0 when they share none. May be negative.
double DurationBetweenTimestamps(const std::shared_ptr<KvTimestamp>& start,
                                 const std::shared_ptr<KvTimestamp>& end);

#define HV_EVENT_OBJECT_PROPERTY(Type, name, setter) \
  Type name() const {                                \
    std::lock_guard guard(propertyLock_);            \
    return name##_;                                  \
  }                                                  \
  void setter(Type value) {                          \
    std::lock_guard guard(propertyLock_);            \
    name##_ = std::move(value);                      \
  }

#define HV_EVENT_FLAG_PROPERTY(Type, name, setter) \
  Type name() const {                              \
    return name##_.load();                         \
  }                                                \
  void setter(Type value) {                        \
    name##_.store(value);                          \
  }

class HvProcessEvent : public std::enable_shared_from_this<HvProcessEvent> {
 public:
  virtual ~HvProcessEvent();
  HvProcessEvent(const HvProcessEvent&) = delete;
  HvProcessEvent& operator=(const HvProcessEvent&) = delete;

  // The keep-alive transaction "Process Event [pid]" while a report is owed.
  void takeTransaction();
  void dropTransaction();
  bool holdsTransaction() const { return transaction_.load() != nullptr; }

  // Samples of this event: the provider's count since the start (while
  // sampling) or up to the end.
  std::int32_t numSamples() const;
  double dataDuration() const;
  double eventDuration() const;
  double overlapDuration() const;

  void filterToStartTimeIndex(std::uint64_t startTimeIndex, std::uint64_t endTimeIndex);
  void filterToStartTime(std::shared_ptr<KvTimestamp> start, std::shared_ptr<KvTimestamp> end);

  // Writes the report and gives back the transaction. True when every part
  // asked for (text, binary format) was written without a stream error;
  // nothing asked counts as success. The caller owns and closes the stream.
  bool saveReportToStream(FILE* stream);
  // Calls work once with a printer over the event's store (or none), then
  // gives back the transaction.
  void performSamplePrinterWork(const HvSamplePrinterWork& work);

  bool targetProcessIsThirdParty() const;

  // ---- properties ----
  pid_t targetProcessId() const { return targetProcessId_.load(); }
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, targetProcessName, setTargetProcessNameInternal)
  HV_EVENT_OBJECT_PROPERTY(std::optional<KvUuid>, targetProcessMainBinaryUUID,
                           setTargetProcessMainBinaryUUIDInternal)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, targetProcessBundleName,
                           setTargetProcessBundleNameInternal)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, targetProcessBundleId, setTargetProcessBundleId)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, targetProcessVersion, setTargetProcessVersionInternal)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, targetProcessAbsolutePath,
                           setTargetProcessAbsolutePath)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, targetProcessMerekId, setTargetProcessMerekIdInternal)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, hardwareModel, setHardwareModelInternal)
  HV_EVENT_FLAG_PROPERTY(double, targetProcessTimeOfLastResponse, setTargetProcessTimeOfLastResponseInternal)
  HV_EVENT_FLAG_PROPERTY(std::uint64_t, targetThreadId, setTargetThreadId)
  HV_EVENT_FLAG_PROPERTY(std::uint64_t, targetHIDEventMachAbs, setTargetHIDEventMachAbs)
  HV_EVENT_FLAG_PROPERTY(std::uint64_t, targetHIDEventEndMachAbs, setTargetHIDEventEndMachAbs)
  HV_EVENT_FLAG_PROPERTY(bool, forceOneBasedTimeIndexes, setForceOneBasedTimeIndexes)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, reason, setReason)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, event, setEvent)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, eventNote, setEventNote)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, signature, setSignature)
  HV_EVENT_FLAG_PROPERTY(double, extraDuration, setExtraDuration)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, durationNote, setDurationNote)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, stepsNote, setStepsNote)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::vector<std::string>>, vexonPaths, setVexonPaths)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::vector<std::string>>, findVexonsForIDs, setFindVexonsForIDs)
  std::int32_t numSamplesSuspended() const { return numSamplesSuspended_.load(); }
  HV_EVENT_FLAG_PROPERTY(bool, sanitizePaths, setSanitizePaths)
  HV_EVENT_FLAG_PROPERTY(bool, omitThirdPartyProcessStacks, setOmitThirdPartyProcessStacks)
  HV_EVENT_FLAG_PROPERTY(bool, omitSensitiveStrings, setOmitSensitiveStrings)
  bool isPVBased() const { return isPVBased_; }
  HV_EVENT_FLAG_PROPERTY(bool, isUrgent, setIsUrgent)
  HV_EVENT_FLAG_PROPERTY(bool, useVexonForUUIDForEverything, setUseVexonForUUIDForEverything)
  HV_EVENT_FLAG_PROPERTY(bool, includeBinaryFormatInReport, setIncludeBinaryFormatInReport)
  HV_EVENT_FLAG_PROPERTY(bool, shouldSymbolicate, setShouldSymbolicate)
  HV_EVENT_FLAG_PROPERTY(bool, shouldUseTessium, setShouldUseTessium)
  HV_EVENT_FLAG_PROPERTY(bool, includeTextualFormatInReport, setIncludeTextualFormatInReport)
  HV_EVENT_OBJECT_PROPERTY(std::shared_ptr<KvSamplePrintOptions>, printOptions, setPrintOptions)
  HV_EVENT_FLAG_PROPERTY(bool, headerOnly, setHeaderOnly)
  HV_EVENT_OBJECT_PROPERTY(std::optional<std::string>, customOutput, setCustomOutput)
  HV_EVENT_OBJECT_PROPERTY(std::optional<KvUuid>, incidentUUID, setIncidentUUID)
  HV_EVENT_OBJECT_PROPERTY(std::shared_ptr<KvTimeRange>, eventTimeRange, setEventTimeRange)
  HV_EVENT_OBJECT_PROPERTY(std::shared_ptr<KvTimeRange>, dataTimeRange, setDataTimeRange)
  HV_EVENT_OBJECT_PROPERTY(std::shared_ptr<KvTimestamp>, reportTimeStart, setReportTimeStart)
  HV_EVENT_OBJECT_PROPERTY(std::shared_ptr<KvTimestamp>, reportTimeEnd, setReportTimeEnd)

  // For tests of the steps note: the audio counters of the run.
  void setAudioAvoidanceCounters(std::int32_t atStart, std::int32_t atEnd) {
    numSamplesAvoidedDueToAudioAtStart_ = atStart;
    numSamplesAvoidedDueToAudioAtEnd_ = atEnd;
  }

 protected:
  HvProcessEvent();

  // Prepares the store for this report and copies the target's facts back.
  // Safe to run twice on one store: it writes the same values again.
  void _setupSampleStore(const std::shared_ptr<KvSampleStore>& sampleStore);
  // A printer over the store with this event's options, notes and filters;
  // none when the printer cannot be made.
  std::shared_ptr<KvSamplePrinter> _samplePrinterForSampleStore(
      const std::shared_ptr<KvSampleStore>& sampleStore);
  // Writes the text report and appends the binary format, as far as each is
  // asked for; a JSON report carries the binary format inside the document
  // instead, so the file stays one JSON text. False when a part could not be
  // made or the stream failed; what was written stays.
  bool _saveReportToStream(FILE* stream, const std::shared_ptr<KvSampleStore>& sampleStore);
  // Each subclass writes its report from its store; the base raises
  // std::logic_error.
  virtual bool _saveReportToStream(FILE* stream);
  virtual void _performSamplePrinterWork(const HvSamplePrinterWork& work);

  mutable std::mutex propertyLock_;
  std::atomic<zelq::Transaction*> transaction_{nullptr};
  std::shared_ptr<dispatch::Queue> processingQueue_;
  std::shared_ptr<HvKestromProvider> sampleProvider_;  // set once before isSampling_
  std::shared_ptr<dispatch::TimerSource> timeoutSource_;
  std::atomic<double> timeoutTime_{0};
  std::shared_ptr<dispatch::Queue> completionCallbackQueue_;  // on the processing queue
  std::function<void(DoneMonitoringReason)> completionCallbackBlock_;

  std::atomic<pid_t> targetProcessId_{0};
  std::optional<std::string> targetProcessName_;
  std::optional<KvUuid> targetProcessMainBinaryUUID_;
  std::optional<std::string> targetProcessBundleName_;
  std::optional<std::string> targetProcessBundleId_;
  std::optional<std::string> targetProcessVersion_;
  std::optional<std::string> targetProcessAbsolutePath_;
  std::optional<std::string> targetProcessMerekId_;
  std::optional<std::string> hardwareModel_;
  std::atomic<double> targetProcessTimeOfLastResponse_{0};
  std::atomic<std::uint64_t> targetThreadId_{0};
  std::atomic<std::uint64_t> targetHIDEventMachAbs_{0};
  std::atomic<std::uint64_t> targetHIDEventEndMachAbs_{0};
  std::atomic<std::uint64_t> startTimeIndex_{0};
  std::atomic<std::uint64_t> endTimeIndex_{0};
  std::atomic<bool> forceOneBasedTimeIndexes_{false};
  std::optional<std::string> reason_;
  std::optional<std::string> event_;
  std::optional<std::string> eventNote_;
  std::optional<std::string> signature_;
  std::atomic<double> extraDuration_{0};
  std::optional<std::string> durationNote_;
  std::optional<std::string> stepsNote_;
  std::optional<std::vector<std::string>> vexonPaths_;
  std::optional<std::vector<std::string>> findVexonsForIDs_;
  std::atomic<std::int32_t> numSamplesAtStart_{0};
  std::atomic<std::int32_t> numSamplesAtEnd_{0};
  std::atomic<std::int32_t> numSamplesAvoidedDueToAudioAtStart_{0};
  std::atomic<std::int32_t> numSamplesAvoidedDueToAudioAtEnd_{0};
  std::atomic<std::int32_t> numSamplesSuspended_{0};
  std::atomic<bool> isLiveSampling_{false};
  std::atomic<bool> sanitizePaths_{false};
  std::atomic<bool> omitThirdPartyProcessStacks_{false};
  std::atomic<bool> omitSensitiveStrings_{false};
  std::atomic<bool> isSampling_{false};
  std::atomic<bool> hasSampled_{false};
  std::atomic<bool> isSelfInPidCache_{false};
  bool isPVBased_ = false;
  std::atomic<bool> isUrgent_{false};
  std::atomic<bool> useVexonForUUIDForEverything_{false};
  std::atomic<bool> includeBinaryFormatInReport_{false};
  std::atomic<bool> shouldSymbolicate_{false};
  std::atomic<bool> shouldUseTessium_{false};
  std::atomic<bool> includeTextualFormatInReport_{true};
  std::shared_ptr<KvSamplePrintOptions> printOptions_;
  std::atomic<bool> headerOnly_{false};
  std::optional<std::string> customOutput_;
  std::optional<KvUuid> incidentUUID_;
  std::shared_ptr<KvTimeRange> eventTimeRange_;
  std::shared_ptr<KvTimeRange> dataTimeRange_;
  std::shared_ptr<KvTimestamp> reportTimeStart_;
  std::shared_ptr<KvTimestamp> reportTimeEnd_;
};
