// The command-line settings: what the option parser understood, read by the
// validation steps and the one mode that runs. Local to the command-line
// role of main, on the main thread only. Text settings point into the
// argument vector (which outlives the run) except the signature, which is a
// sanitized copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct CommandLineSettings {
  // Target and what to sample.
  const char* targetHint = nullptr;
  bool targetExactMatch = false;
  bool noTarget = false;
  int samplingDurationSec = 0;           // 0 = not given
  std::uint32_t samplingIntervalUs = 0;  // 0 = not given
  std::vector<char*> extra_target_hints;
  std::vector<std::uint8_t> extra_target_exact_matches;
  int extra_target_count = 0;
  std::uint64_t targetThreadId = 0;  // 0 = none
  bool onlyTarget = false;
  bool sampleWithoutTarget = false;
  bool bootProfile = false;
  bool inspectLiveSystem = false;
  bool wakeMode = false;
  bool waitForTarget = false;

  // Run control.
  bool shutdownStall = false;
  long shutdownStallDelaySec = 0;
  long timeLimitSec = 0;  // 0 = no limit
  bool waitForSiginfo = false;
  long delayOnSignalSec = 0;  // 0 = no delay

  // Input, output and report contents.
  const char* inputPath = nullptr;
  const char* outputPath = nullptr;
  bool toStdout = false;
  bool noFile = false;
  bool noText = false;
  bool noBinary = false;
  std::optional<std::string> signature;
  const char* reason = nullptr;
  bool kestromsOnly = false;
  bool filterToEventTimeRange = false;
  bool filterToEventTimeRangeGiven = false;
  bool noFilterToEventTimeRangeGiven = false;

  // The recording machine.
  const char* archName = nullptr;
  std::uint32_t hwPageSize = 0;
  std::uint32_t vmPageSize = 0;
  std::uint32_t machTimebaseNumer = 0;
  std::uint32_t machTimebaseDenom = 0;

  // Time and index filters.
  int startIndex = 0;  // 1-based; 0 = none
  int endIndex = 0;
  std::uint64_t startMachAbsTime = 0;  // mach time units; 0 = none
  std::uint64_t endMachAbsTime = 0;
  double startMachAbsTimeSec = 0;  // 0 = none
  double endMachAbsTimeSec = 0;
  double startTime = 0;  // absolute seconds; 0 = none
  double endTime = 0;
  double lastSeconds = 0;
  std::uint64_t lastSampleCount = 0;

  // Symbolication and symbol sources.
  bool symbolicateGiven = false;
  bool noSymbolicateGiven = false;
  bool noTessium = false;
  bool useVexonForUUID = false;
  std::optional<std::vector<std::string>> findVexonsForIDs;
  std::optional<std::vector<std::string>> vexonPaths;
  bool lrxSymDirGiven = false;

  // Microkestroms and the statistics, sleep/wake-failure and watchdog inputs.
  bool microkestromMode = false;
  bool microkestromIO = false;
  bool microkestromAll = false;
  bool saveMicrokestroms = false;
  const char* microkestromDatastorePath = nullptr;
  long microkestromDatastoreOffset = 0;
  int microkestromPid = -1;  // -1 = all processes
  const char* qorrinFile = nullptr;
  bool sleepWakeFailure = false;
  bool progressWatchdog = false;

  // Settled by validation: the file or directory handed to report writing,
  // or none.
  const char* reportOutputPath = nullptr;

  // Positional stage: 0 before the target, 1 after it, 2 after the
  // duration, 3 after the interval.
  int positionalStage = 0;
};
