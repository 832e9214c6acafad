// The sample store: every sample of a live run or of an input file (the
// decoded kestroms as tasks, threads, stacks and images), the description of
// the event the report is about, and the machine facts, ready for a printer
// and for the binary report format.
//
// Synchronisation: the store and all its KvTask and KvThread objects share one
// recursive lock. Every method takes it, so a report may read the store on
// one queue while the sampling side still adds occasional data on another. A
// reader that walks a thread's state vector (KvThread::states) holds lock()
// for as long as it uses the reference. Shared through std::shared_ptr; the
// model objects it hands out stay valid as long as someone holds them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/calyxon/KvAuxiliaryData.h"
#include "platform/calyxon/KvLoadInfo.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/calyxon/KvMicrokestromStatistics.h"
#include "platform/calyxon/KvSampleCapture.h"
#include "platform/calyxon/KvTask.h"
#include "platform/calyxon/KvThread.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/sys/Status.h"

// Bits of dataGatheringOptions. 0x1, 0x2 and 0x100 are set and cleared
// together as the live-inspection set; 0x2 alone decides whether the store
// reads live processes (/proc names, paths, images, files on disk), whatever
// made the store. 0x8 and the vexon requests are for the printer's
// symbolication; 0x10 has no Linux equivalent and changes nothing.
inline constexpr std::uint64_t kKvGatherProcessFacts = 0x1;
inline constexpr std::uint64_t kKvInspectLiveProcesses = 0x2;
inline constexpr std::uint64_t kKvVexonForEveryBinary = 0x8;
inline constexpr std::uint64_t kKvBulkSymbolication = 0x10;
inline constexpr std::uint64_t kKvSymbolicate = 0x20;
inline constexpr std::uint64_t kKvSymbolicateSourceInfo = 0x40;
inline constexpr std::uint64_t kKvGatherLoadInfoFromDisk = 0x100;
inline constexpr std::uint64_t kKvLiveInspectionOptions = 0x103;
inline constexpr std::uint64_t kKvSymbolicationOptions = 0x78;

// The answer of the sample index look-ups when no sample qualifies.
inline constexpr std::uint64_t kKvSampleIndexNotFound = 0x7FFFFFFFFFFFFFFFull;

// Negative answers of addMicrokestromsFromData: the data at its front holds
// no record (which ends a stream: a length-prefixed stream cannot resync),
// or its head claims a record above the cap.
inline constexpr std::int64_t kKvMicrokestromsNone = -1;
inline constexpr std::int64_t kKvMicrokestromsOverCap = -2;

// What a microkestrom sample adds to the thread state it became.
struct KvMicrokestromSampleFacts {
  std::uint32_t kind = 0;  // 0 for a sample that is no microkestrom
  KvPowerSource powerSource = KvPowerSource::kUnknown;
  std::uint64_t ioBytes = 0;
};

struct KvHIDEventStep {
  pid_t pid = 0;
  std::shared_ptr<KvTimestamp> timestamp;
};

// A HID event and the processes it passed through, in order.
struct KvHIDEvent {
  std::shared_ptr<KvTimestamp> hidEventTimestamp;
  std::vector<KvHIDEventStep> steps;
};

// The event description and the facts a report prints; kept apart so that the
// binary format carries it whole.
struct KvSampleStoreProperties {
  std::uint64_t dataGatheringOptions = 0;
  pid_t targetProcessId = -1;
  std::uint64_t targetThreadId = 0;
  std::uint64_t targetHIDEventMachAbs = 0;
  std::uint64_t targetHIDEventEndMachAbs = 0;

  std::optional<std::string> reason;
  std::optional<std::string> event;
  std::optional<std::string> eventNote;
  std::shared_ptr<KvTimeRange> eventTimeRange;
  std::optional<std::string> signature;
  double extraDuration = 0;
  std::optional<std::string> durationNote;
  std::optional<std::string> stepsNote;
  // What the report's header says of the data itself (a trace that lost
  // samples, say), one "Note:" line each.
  std::vector<std::string> dataNotes;
  bool sanitizePaths = false;
  std::optional<std::string> customOutput;
  std::optional<std::string> actionTaken;

  double cpuUsed = 0;
  double cpuLimit = 0;
  double cpuDuration = 0;
  double cpuLimitDuration = 0;
  std::uint64_t numWakeups = 0;
  std::uint64_t numWakeupsLimit = 0;
  double wakeupsDuration = 0;
  double wakeupsLimitDuration = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t bytesWrittenLimit = 0;
  double writeDuration = 0;
  double writeLimitDuration = 0;

  double attemptedSamplingInterval = 0;  // seconds
  double reportTimeThreshold = 0;

  bool shouldGatherModrelStat = false;
  bool omitSensitiveStrings = false;
  bool sampleOnlyMainThreads = false;
  bool kestromsOnlyIncludeSpecificProcesses = false;

  std::optional<std::string> hardwareModel;
  std::optional<std::string> machineArchitecture;
  std::optional<std::string> osVersion;
  KvMachTimebase machTimebase;
  std::uint32_t hwPageSize = 0;
  std::uint32_t vmPageSize = 0;
};

// One property of KvSampleStoreProperties: a getter and a setter under the lock.
#define KV_STORE_PROPERTY(Type, getter, setter) \
  Type getter() const {                         \
    std::lock_guard guard(*lock_);              \
    return properties_.getter;                  \
  }                                             \
  void setter(Type value) {                     \
    std::lock_guard guard(*lock_);              \
    properties_.getter = std::move(value);      \
  }

class KvSampleStore {
 public:
  // An empty store for live sampling: it may inspect live processes and
  // symbolicates (options 0x173).
  static std::shared_ptr<KvSampleStore> createForLiveSampling();
  // An empty store for saved data: no live inspection (options 0x70) until
  // the caller sets the live-inspection bits.
  static std::shared_ptr<KvSampleStore> createForFileParsing();

  // The store's lock (recursive). Hold it while walking KvThread::states.
  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(*lock_); }

  // ---- feeding ----

  // Parses telvar kestrom containers synchronously, keeping no reference into
  // the data. With createSeparateSamplePerKestrom each container becomes its
  // own sample; otherwise all of them together are one sample (per-pid
  // captures concatenated by the capture). Unchanged threads of a delta
  // capture repeat the last state the store saw for them. Fails, without
  // adding anything, on data that is not a sequence of well-formed
  // containers. Empty data adds nothing and succeeds.
  Status addTelvarKestroms(std::span<const std::uint8_t> data, bool createSeparateSamplePerKestrom);
  // The containers of one capture as one sample.
  Status addTelvarKestrom(std::span<const std::uint8_t> data) { return addTelvarKestroms(data, false); }
  // Decoded captures, with the same sample rule; their tick counts are in the
  // store's machTimebase. Fails (adding nothing) when the store would exceed
  // its sample limit.
  Status addSampleCaptures(const std::vector<KvSampleCapture>& captures, bool createSeparateSamplePerKestrom);

  // Parses the whole microkestrom records at the front of data (see
  // KvMicrokestromRecord.h) and answers how many bytes they took: 0 when the
  // front is only the beginning of a record, kKvMicrokestromsNone or
  // kKvMicrokestromsOverCap when it is no record at all. Samples are kept
  // when their kind is in types (0 = all; stream and load infos are never
  // filtered), their wall time within startTime..endTime (0 = open), their
  // pid onlyPid (-1 = all) and their thread onlyTid (0 = all); a duplicate
  // (the tid, time and kind of that thread's previous record), one earlier
  // than the thread's last kept record, and one with a frame in no load info
  // are counted and dropped. The statistics (may be null) are filled by kind
  // and in total. Order state survives between calls, so a stream may come
  // in any number of pieces; stream information resets it.
  std::int64_t addMicrokestromsFromData(std::span<const std::uint8_t> data, std::uint32_t types,
                                        double startTime, double endTime, pid_t onlyPid,
                                        std::uint64_t onlyTid, KvMicrokestromStatistics* statistics);
  // True once a microkestrom sample was kept.
  bool hasMicrokestroms() const;
  // The microkestrom facts of every sample, by sample index (shorter than
  // the samples where the later ones are none). Hold lock() while using it.
  const std::vector<KvMicrokestromSampleFacts>& microkestromFacts() const { return microkestromFacts_; }

  void startingSamplingLiveSystem();
  void finishedSamplingLiveSystem();
  bool isSamplingLiveSystem() const;
  // Reads the images of a live process now, so they are known even if it
  // exits before postprocessing; a later capture without load information
  // uses them. Fails when the store may not inspect live processes (EPERM)
  // or the process cannot be read.
  Status cacheLoadInfoForProcess(pid_t pid);
  void addAuxiliaryData(std::shared_ptr<KvAuxiliaryData> data);
  std::vector<std::shared_ptr<KvAuxiliaryData>> auxiliaryData() const;
  // For the trace reader: a HID event seen in the data.
  void addHIDEvent(KvHIDEvent event);

  // Machine facts of this machine (architecture, OS, hardware model, page
  // sizes, timebase), for live stores.
  void gatherMachineArchitecture();
  void setMachTimebase(KvMachTimebase timebase);
  KvMachTimebase machTimebase() const;
  KV_STORE_PROPERTY(std::optional<std::string>, machineArchitecture, setMachineArchitecture)
  KV_STORE_PROPERTY(std::optional<std::string>, hardwareModel, setHardwareModel)
  KV_STORE_PROPERTY(std::optional<std::string>, osVersion, setOsVersion)
  KV_STORE_PROPERTY(std::uint32_t, hwPageSize, setHwPageSize)
  KV_STORE_PROPERTY(std::uint32_t, vmPageSize, setVmPageSize)

  KV_STORE_PROPERTY(std::uint64_t, dataGatheringOptions, setDataGatheringOptions)
  KV_STORE_PROPERTY(bool, shouldGatherModrelStat, setShouldGatherModrelStat)
  // Thread names can carry what the user works on; with this set none are kept.
  KV_STORE_PROPERTY(bool, omitSensitiveStrings, setOmitSensitiveStrings)
  // Keep only each process's main thread (tid == pid) from later captures.
  KV_STORE_PROPERTY(bool, sampleOnlyMainThreads, setSampleOnlyMainThreads)
  KV_STORE_PROPERTY(bool, kestromsOnlyIncludeSpecificProcesses, setKestromsOnlyIncludeSpecificProcesses)
  // Debug-symbol files are looked up for these binaries (UUIDs or names).
  void useVexonForUUIDFor(const std::string& uuidOrName);
  std::vector<std::string> vexonRequests() const;

  // Completes what the captures left open, as the options stand now: where
  // live inspection is allowed, the missing paths, names and images of
  // processes that are still the ones sampled (same start time) and the
  // file-identity UUIDs of images without a build-id; with symbolication
  // (0x20 or 0x40), each image's KvBinary, which the printer symbolicates.
  // Safe to run more than once.
  void postprocess();

  // ---- target and event ----

  KV_STORE_PROPERTY(pid_t, targetProcessId, setTargetProcessId)
  KV_STORE_PROPERTY(std::uint64_t, targetThreadId, setTargetThreadId)
  KV_STORE_PROPERTY(std::uint64_t, targetHIDEventMachAbs, setTargetHIDEventMachAbs)
  KV_STORE_PROPERTY(std::uint64_t, targetHIDEventEndMachAbs, setTargetHIDEventEndMachAbs)
  // The task of targetProcessId; none when there is none.
  std::shared_ptr<KvTask> targetProcess() const;
  // Chooses the target by a hint: a decimal pid, or a process name (exact
  // match before a case-insensitive part of the name; among equals the one
  // with the most samples, then the lowest pid). No hint means no target
  // process (pid −1). Answers false, leaving the target alone, when nothing
  // matches.
  bool setTargetProcessWithHint(const std::optional<std::string>& hint);

  KV_STORE_PROPERTY(std::optional<std::string>, reason, setReason)
  KV_STORE_PROPERTY(std::optional<std::string>, event, setEvent)
  KV_STORE_PROPERTY(std::optional<std::string>, eventNote, setEventNote)
  KV_STORE_PROPERTY(std::shared_ptr<KvTimeRange>, eventTimeRange, setEventTimeRange)
  KV_STORE_PROPERTY(std::optional<std::string>, signature, setSignature)
  KV_STORE_PROPERTY(double, extraDuration, setExtraDuration)
  KV_STORE_PROPERTY(std::optional<std::string>, durationNote, setDurationNote)
  KV_STORE_PROPERTY(std::optional<std::string>, stepsNote, setStepsNote)
  KV_STORE_PROPERTY(std::vector<std::string>, dataNotes, setDataNotes)
  KV_STORE_PROPERTY(bool, sanitizePaths, setSanitizePaths)
  KV_STORE_PROPERTY(std::optional<std::string>, customOutput, setCustomOutput)
  KV_STORE_PROPERTY(std::optional<std::string>, actionTaken, setActionTaken)
  KV_STORE_PROPERTY(double, cpuUsed, setCpuUsed)
  KV_STORE_PROPERTY(double, cpuLimit, setCpuLimit)
  KV_STORE_PROPERTY(double, cpuDuration, setCpuDuration)
  KV_STORE_PROPERTY(double, cpuLimitDuration, setCpuLimitDuration)
  KV_STORE_PROPERTY(std::uint64_t, numWakeups, setNumWakeups)
  KV_STORE_PROPERTY(std::uint64_t, numWakeupsLimit, setNumWakeupsLimit)
  KV_STORE_PROPERTY(double, wakeupsDuration, setWakeupsDuration)
  KV_STORE_PROPERTY(double, wakeupsLimitDuration, setWakeupsLimitDuration)
  KV_STORE_PROPERTY(std::uint64_t, bytesWritten, setBytesWritten)
  KV_STORE_PROPERTY(std::uint64_t, bytesWrittenLimit, setBytesWrittenLimit)
  KV_STORE_PROPERTY(double, writeDuration, setWriteDuration)
  KV_STORE_PROPERTY(double, writeLimitDuration, setWriteLimitDuration)
  KV_STORE_PROPERTY(double, attemptedSamplingInterval, setAttemptedSamplingInterval)
  KV_STORE_PROPERTY(double, reportTimeThreshold, setReportTimeThreshold)

  // ---- queries ----

  // When the data begins and ends: the live run's start and end where the
  // store sampled live, else the first and last sample; none without either.
  std::shared_ptr<KvTimestamp> startTime() const;
  std::shared_ptr<KvTimestamp> endTime() const;
  std::uint64_t numSamples() const;
  std::vector<std::shared_ptr<KvTimestamp>> sampleTimestamps() const;
  std::shared_ptr<KvTimestamp> sampleTimestampAtIndex(std::uint64_t index) const;
  // kKvSampleIndexNotFound when no sample qualifies or no time point is given.
  std::uint64_t indexOfFirstSampleOnOrAfterTimestamp(const std::shared_ptr<KvTimestamp>& timestamp) const;
  std::uint64_t indexOfLastSampleOnOrBeforeTimestamp(const std::shared_ptr<KvTimestamp>& timestamp) const;
  std::vector<KvHIDEvent> hidEvents() const;
  // The latest task of each pid.
  std::map<pid_t, std::shared_ptr<KvTask>> tasksByPid() const;
  // The kernel's and its modules' images (also among pid 0's images when the
  // kernel was sampled), sorted by load address.
  std::vector<std::shared_ptr<KvLoadInfo>> kernelImages() const;
  // Every task, also those whose pid was later reused, in the order first seen.
  std::vector<std::shared_ptr<KvTask>> allTasks() const;
  // Thread records of delta captures that named a thread never seen before.
  std::uint64_t numUnresolvedUnchangedThreads() const;

  // ---- binary report format ----

  // Appends the binary format to the stream (after whatever text it holds).
  // False on any write failure.
  bool saveBinaryFormatToStream(std::FILE* stream) const;
  // The store of the binary format in a file (the last intact copy after any
  // text), or none for a file that holds none or cannot be read.
  static std::shared_ptr<KvSampleStore> sampleStoreForHalvorkFile(const char* path);

  KvSampleStore(const KvSampleStore&) = delete;
  KvSampleStore& operator=(const KvSampleStore&) = delete;

 private:
  friend class KvBinaryFormat;
  struct MicrokestromParser;
  KvSampleStore();
  std::int64_t addMicrokestromRecord(const KvMicrokestromDecoded& decoded, std::uint32_t types,
                                     double startTime, double endTime, pid_t onlyPid, std::uint64_t onlyTid,
                                     KvMicrokestromStatistics* statistics);

  // Stacks are interned by content; look-ups take a plain KvStack.
  struct StackHash {
    using is_transparent = void;
    std::size_t operator()(const KvStack& stack) const noexcept;
    std::size_t operator()(const std::shared_ptr<const KvStack>& stack) const noexcept {
      return (*this)(*stack);
    }
  };
  struct StackEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return Deref(a) == Deref(b);
    }
    static const KvStack& Deref(const KvStack& stack) { return stack; }
    static const KvStack& Deref(const std::shared_ptr<const KvStack>& stack) { return *stack; }
  };

  Status addCaptures(const std::vector<KvSampleCapture>& captures, bool createSeparateSamplePerKestrom,
                     KvMachTimebase timebase);
  bool mayInspectLiveProcesses() const {
    return (properties_.dataGatheringOptions & kKvInspectLiveProcesses) != 0;
  }
  void ingestTask(const KvCapturedTask& captured, std::uint32_t sampleIndex,
                  const std::shared_ptr<KvTimestamp>& timestamp);
  std::shared_ptr<const KvStack> internStack(KvStack stack);
  std::shared_ptr<const std::string> internString(const std::string& text);
  static void mergeImages(KvTask& task, const std::vector<KvLoadInfo>& images);

  std::shared_ptr<std::recursive_mutex> lock_;
  KvSampleStoreProperties properties_;
  std::vector<std::shared_ptr<KvTimestamp>> sampleTimestamps_;
  bool samplesInOrder_ = true;
  std::shared_ptr<KvTimestamp> liveStart_;
  std::shared_ptr<KvTimestamp> liveEnd_;
  bool samplingLive_ = false;
  std::map<pid_t, std::shared_ptr<KvTask>> tasksByPid_;
  std::vector<std::shared_ptr<KvTask>> allTasks_;
  std::vector<KvHIDEvent> hidEvents_;
  std::vector<std::shared_ptr<KvAuxiliaryData>> auxiliaryData_;
  std::vector<std::string> vexonRequests_;
  std::map<pid_t, std::vector<KvLoadInfo>> cachedLoadInfo_;
  std::unordered_set<std::shared_ptr<const KvStack>, StackHash, StackEqual> stacks_;
  std::vector<std::shared_ptr<KvLoadInfo>> kernelImages_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> strings_;
  std::uint64_t numUnresolvedUnchangedThreads_ = 0;
  std::shared_ptr<MicrokestromParser> microkestromParser_;  // made at the first record
  std::vector<KvMicrokestromSampleFacts> microkestromFacts_;
};

#undef KV_STORE_PROPERTY
