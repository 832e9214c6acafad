/*
 * Turns the parsed settings into one CommandLineMode, rewriting them in place and stopping at the
 * first conflict it meets. ValidateAndSelectMode drives the private helpers in a fixed order:
 * paths are settled first because the symbolication choice and the mode both look at inputPath,
 * and preference bits go to the shared global_preferences. The microkestrom modes return early, so
 * the report path, timeline and time-range checks apply to the remaining modes.
 */
#include "cli/Validation.h"

#include <libgen.h>
#include <unistd.h>

#include <string>

#include "cli/Options.h"
#include "cli/SymbolOptions.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "service/Preferences.h"

void InitCommandLinePreferences() {
  global_preferences.set(kPrefCommandLine, true);
  global_preferences.set(kPrefAvoidAffectingAudio, false);
  // A starting value: _SettlePreferences calls this before it applies the symbolication options,
  // which can overwrite it.
  global_preferences.set(kPrefSymbolicate, FileExists(kEnableSymbolicationMarker));
  global_preferences.set(kPrefNoTessium, false);
}

namespace {

std::string _ProgramName(const char* programPath) {
  if (programPath == nullptr || programPath[0] == '\0') return "halvork";
  // basename may modify its argument and return a pointer into it, so it works on a private copy;
  // the returned string is built before that copy is destroyed.
  std::string copy = programPath;
  return ::basename(copy.data());
}

void _ReconcileDatastorePath(CommandLineSettings& s) {
  if (s.microkestromDatastorePath == nullptr) return;
  // The datastore is the destination when saving and the source otherwise, so it fills the
  // matching path and conflicts with one already given. Filling inputPath here can also turn
  // symbolication on in the next step.
  if (s.saveMicrokestroms) {
    if (s.outputPath != nullptr) {
      Refuse(kExitUsage, "Specified multiple output paths: %s and %s", s.outputPath,
             s.microkestromDatastorePath);
    }
    s.outputPath = s.microkestromDatastorePath;
  } else {
    if (s.inputPath != nullptr) {
      Refuse(kExitUsage, "Specified multiple input paths: %s and %s", s.inputPath,
             s.microkestromDatastorePath);
    }
    s.inputPath = s.microkestromDatastorePath;
  }
}

void _SettlePreferences(const CommandLineSettings& s, const KvSamplePrintOptions& print,
                        const char* programPath) {
  // A loader has to run before the option overrides below, or it could reset them. With
  // shutdownStall and none of these three conditions, neither loader runs and the existing bits
  // stay.
  if (print.qorrinFormat() || s.sleepWakeFailure || s.progressWatchdog) {
    // The automated-reporting loader insists on root; a user who asks for
    // these reports without it is told so instead of meeting an abort.
    if (::geteuid() != 0) {
      Refuse(kExitNotRoot, "%s must be run as root for automated reporting (running as %d)",
             _ProgramName(programPath).c_str(), static_cast<int>(::geteuid()));
    }
    initialize_global_preferences_for_automated_reporting();
  } else if (!s.shutdownStall) {
    InitCommandLinePreferences();
  }
  if (s.useVexonForUUID) global_preferences.set(kPrefVexonForEveryUuid, true);
  if (s.symbolicateGiven && s.noSymbolicateGiven)
    Refuse(kExitUsage, "Both -symbolicate and -noSymbolicate provided");
  // The first match wins: an explicit option, then off for the qorrin format, on for an input
  // file, off for a shutdown stall. A plain live run matches nothing and keeps the loaded value.
  if (s.symbolicateGiven) {
    global_preferences.set(kPrefSymbolicate, true);
  } else if (s.noSymbolicateGiven) {
    global_preferences.set(kPrefSymbolicate, false);
  } else if (print.qorrinFormat()) {
    global_preferences.set(kPrefSymbolicate, false);
  } else if (s.inputPath != nullptr) {
    global_preferences.set(kPrefSymbolicate, true);
  } else if (s.shutdownStall) {
    global_preferences.set(kPrefSymbolicate, false);
  }
  if (s.noTessium) global_preferences.set(kPrefNoTessium, true);
  Log(LogLevel::kDebug,
      "Preferences: command line %d, symbolicate %d, no tessium %d, vexon for every uuid %d",
      global_preferences.command_line(), global_preferences.symbolicate(), global_preferences.no_tessium(),
      global_preferences.vexon_for_every_uuid());
}

void _CheckStackFilters(const CommandLineSettings& s, const KvSamplePrintOptions& print) {
  // The flags say what to omit, the reverse of the option names: -batteryonly omits stacks taken
  // on AC.
  if (print.omitStacksOnBattery() && print.omitStacksOnAC()) {
    Refuse(kExitUsage, "Cannot specify both -batteryonly and -aconly");
  }
  if (print.omitStacksWithUserActive() && print.omitStacksWithUserIdle()) {
    Refuse(kExitUsage, "Cannot specify both -useridleonly and -useractiveonly");
  }
  if (s.microkestromMode) return;
  if (print.omitStacksOnAC()) Refuse(kExitUsage, "-batteryonly available only with microkestroms");
  if (print.omitStacksOnBattery()) Refuse(kExitUsage, "-aconly available only with microkestroms");
  if (print.omitStacksWithUserActive()) Refuse(kExitUsage, "-useridleonly available only with microkestroms");
  if (print.omitStacksWithUserIdle()) Refuse(kExitUsage, "-useractiveonly available only with microkestroms");
}

void _CheckTimeline(const KvSamplePrintOptions& print) {
  if (print.printHeavyStacks()) return;
  if (!print.displayBlockedThreads()) {
    Refuse(kExitUsage, "Cannot specify -onlyRunnable with timeline output, use -heavy instead");
  }
  if (!print.displayRunnableThreads()) {
    Refuse(kExitUsage, "Cannot specify -onlyBlocked with timeline output, use -heavy instead");
  }
  if (print.callTreeAggregation() == kKvCallTreeAggregationByProcess) {
    Refuse(kExitUsage,
           "Cannot specify -aggregateCallTreesByProcess with timeline output, use -heavy instead");
  }
}

void _CheckTimeFilters(const CommandLineSettings& s) {
  // Zero means not given, and each comparison adds 0 or 1: startTime and startMachAbsTime both set
  // give 2, which is refused.
  int startTimebases = (s.startTime != 0) + (s.startMachAbsTimeSec != 0) + (s.startMachAbsTime != 0);
  int endTimebases = (s.endTime != 0) + (s.endMachAbsTimeSec != 0) + (s.endMachAbsTime != 0);
  bool startIndex = s.startIndex > 0;
  bool endIndex = s.endIndex > 0;
  if (startTimebases > 1) Refuse(kExitUsage, "Cannot specify multiple start timebases");
  if (endTimebases > 1) Refuse(kExitUsage, "Cannot specify multiple end timebases");
  // The two kinds cannot be mixed across the ends either: a start time with an end index is
  // refused.
  if ((startTimebases > 0 || endTimebases > 0) && (startIndex || endIndex)) {
    Refuse(kExitUsage, "Cannot specify both start/end times and start/end time indexes");
  }
  bool last = s.lastSampleCount != 0 || s.lastSeconds != 0;
  if (last && (startTimebases > 0 || startIndex))
    Refuse(kExitUsage, "Cannot specify both -last and a start time/index");
  // An end of the matching kind is still accepted: 5 seconds with an end time passes, 5 seconds
  // with an end index does not. For a sample count it is the reverse.
  if (s.lastSeconds != 0 && endIndex) Refuse(kExitUsage, "Cannot specify both -last duration and end index");
  if (s.lastSampleCount != 0 && endTimebases > 0)
    Refuse(kExitUsage, "Cannot specify both -last samples and end time");
}

}  // namespace

CommandLineMode ValidateAndSelectMode(CommandLineSettings& s, KvSamplePrintOptions& print,
                                      const char* programPath) {
  _ReconcileDatastorePath(s);
  _SettlePreferences(s, print, programPath);
  _CheckStackFilters(s, print);
  if (s.filterToEventTimeRangeGiven && s.noFilterToEventTimeRangeGiven) {
    Refuse(kExitUsage, "Cannot specify both -filterToEventTimeRange and -noFilterToEventTimeRange");
  }
  if (s.vexonPaths) AddVexonPaths(*s.vexonPaths);
  if (s.sleepWakeFailure) Refuse(kExitUnavailable, "Sleep/wake failure reporting not available");
  if (s.progressWatchdog) Refuse(kExitUnavailable, "Watchdog reporting not available");
  if (s.saveMicrokestroms) return CommandLineMode::kSaveMicrokestroms;
  // Placed after the save return but before the microkestrom one, so both kinds of report from a
  // file get this lookup.
  if (s.inputPath != nullptr) AddOldLrxBeside(s.inputPath, !s.lrxSymDirGiven);
  if (s.microkestromMode) return CommandLineMode::kMicrokestromReport;
  if (s.waitForSiginfo) SetUpReportWaitForSiginfo();
  // noFile wins over an explicit output path, and wake mode has no path unless one was given.
  if (s.noFile) {
    s.reportOutputPath = nullptr;
  } else if (s.outputPath != nullptr) {
    s.reportOutputPath = s.outputPath;
  } else if (s.wakeMode) {
    s.reportOutputPath = nullptr;
  } else {
    s.reportOutputPath = "/tmp";
  }
  if (s.noText && s.noBinary) Refuse(kExitUsage, "Cannot specify both -noBinary and -noText");
  _CheckTimeline(print);
  _CheckTimeFilters(s);
  // A boot profile takes this mode even without an input path.
  if (s.inputPath != nullptr || s.bootProfile) return CommandLineMode::kInputFileReport;
  return CommandLineMode::kLiveSampling;
}
