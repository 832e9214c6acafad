// Microkestrom reading, saving and reports. One reader gets microkestroms
// into a sample store, from a saved datastore (a gzip stream at a byte
// offset of a regular file) or live from the statistics collector, and can
// first copy the collector's microkestroms into a datastore; the report
// builds, filters and emits one report of them.
//
// Everything runs on the caller's thread and blocks it; a live read parses
// the collector's chunks on a private serial queue of its own. Several
// reports may run at once (resource events): each owns its store, printer
// and statistics; the process-wide effects are the preference reads, the
// clearing of the symbol caches after a report and one debug line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "microkestrom/Reporting.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvMicrokestromStatistics.h"
#include "platform/calyxon/KvSamplePrintOptions.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/zelq/Value.h"

// How long a live read waits for a chunk before it checks whether the
// delivery still makes progress.
inline constexpr std::chrono::milliseconds kMicrokestromWaitSlice = std::chrono::seconds(30);

// The gzip read buffer: where it starts and the most it may grow to. Records
// are at most 1 MiB, so a buffer of twice that always holds a whole one.
inline constexpr std::size_t kMicrokestromInitialBuffer = 0x20000;
inline constexpr std::size_t kMicrokestromBufferCap = 2 * 1024 * 1024;

// A data file appended to a report is read whole, up to this size.
inline constexpr std::size_t kMaxAppendFileBytes = 64 * 1024 * 1024;

// How a save ended.
enum class MicrokestromSaveOutcome {
  kSaved,            // the datastore was written
  kUnavailable,      // no statistics collector answers
  kCannotCreate,     // the datastore could not be created or positioned
  kCollectorFailed,  // the collector ended the copy with an error (the file was removed)
  kNotAsked,
};

// What one read asks for.
struct MicrokestromReadRequest {
  const char* datastorePath = nullptr;
  std::int64_t datastoreOffset = 0;
  pid_t pid = -1;
  std::uint64_t tid = 0;
  bool allowLive = false;
  bool report = false;
  bool save = false;
  std::uint32_t types = 0;
  const char* machineArchitecture = nullptr;
  const KvMachTimebase* machTimebase = nullptr;
  std::uint32_t hwPageSize = 0;
  std::uint32_t vmPageSize = 0;
  KvMicrokestromStatistics* statistics = nullptr;
  double startTime = 0;  // seconds since 2001; 0 = open
  double endTime = 0;
  std::chrono::milliseconds waitSlice = kMicrokestromWaitSlice;
};

struct MicrokestromReadResult {
  std::shared_ptr<KvSampleStore> store;  // post-processed; none when nothing could be read
  MicrokestromSaveOutcome saved = MicrokestromSaveOutcome::kNotAsked;
};

// The one reader. Asserts when neither report nor save is asked, or save
// without a datastore path.
MicrokestromReadResult HandleMicrokestroms(const MicrokestromReadRequest& request);

// Feeds bytes (when set) or the whole gzip stream to the store's parser.
// Bytes that are no microkestroms (a corrupt record, a record over the cap, a
// partial record at the end) are added to the statistics' bytes_not_microkestroms.
void ParseMicrokestrom(KvSampleStore& store, void* gzipFile, std::span<const std::uint8_t> bytes,
                       bool haveBytes, std::uint32_t types, pid_t pid, std::uint64_t tid,
                       KvMicrokestromStatistics* statistics, double startTime, double endTime);

// The collector's request: "time" (Unix seconds, clamped into [0, 2^63))
// when startTime > 0, "pid" when pid >= 1.
zelq::Dictionary MicrokestromRequestDictionary(double startTime, pid_t pid);

// Copies the system's microkestroms from startTime on into path at the
// offset. pid, allowLive and endTime are carried but change nothing.
MicrokestromSaveOutcome SaveMicrokestromsToFile(const char* path, std::int64_t datastoreOffset, pid_t pid,
                                                bool allowLive, double startTime, double endTime);

// One microkestrom report, shared by the command line and the resource events.
struct DoMicrokestromsOnlyArguments {
  std::uint32_t report_type = 0;
  const char* datastorePath = nullptr;
  std::int64_t datastoreOffset = 0;
  pid_t pid = -1;
  const char* mainBinaryPath = nullptr;
  std::uint64_t tid = 0;
  bool allowLive = false;
  const char* actionTaken = nullptr;
  const char* outputDirectory = nullptr;
  std::uint64_t numWakeups = 0;
  std::uint64_t numWakeupsLimit = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t bytesWrittenLimit = 0;
  std::uint64_t flags = 0;
  std::uint32_t types = 0;
  bool printToStdout = false;
  std::shared_ptr<KvSamplePrintOptions> printOptions;
  const char* signature = nullptr;
  const char* appendFilePath = nullptr;
  const char* machineArchitecture = nullptr;
  const KvMachTimebase* machTimebase = nullptr;
  std::uint32_t hwPageSize = 0;
  std::uint32_t vmPageSize = 0;
  std::optional<std::vector<std::string>> findVexonsForIDs;
  std::shared_ptr<KvMicrokestromStatistics> statistics;
  double startTime = 0;
  double endTime = 0;
  double lastSeconds = 0;
  double cpuUsed = 0;
  double duration = 0;
  double cpuLimit = 0;
  double limitDuration = 0;
  std::chrono::milliseconds waitSlice = kMicrokestromWaitSlice;
  // Who files kinds 5 to 9; none: the crash-log service.
  ReportSubmitter submitter;
};

// 0 when the report was filed, printed or written; HvConditionNoMicrokestroms
// when there was nothing to report; HvConditionReportNotSaved when it was
// built but could not be emitted.
std::uint64_t DoMicrokestromsOnly(const DoMicrokestromsOnlyArguments& arguments);

// The target's executable: path when absolute, else with allowLive the
// kernel's path of the process; none otherwise.
std::optional<std::string> CopyMainBinaryPathForPid(pid_t pid, const char* path, bool allowLive);

// "Start time:      ...\nEnd time:        ...\n" into buffer, each piece only
// while room is left; the sum of the lengths the pieces report.
int FormatStartEndTimes(char* buffer, int size, double startTime, double endTime);
