// The save mode copies the collector's microkestroms into a datastore; the
// report mode reports microkestroms, live or from a datastore. Both run on
// the main thread and end the process.
#include "cli/MicrokestromModes.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/Modes.h"
#include "cli/Options.h"
#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/calyxon/KvMachTime.h"

namespace {

// sysexits: a file that cannot be created, an input/output error.
constexpr int kExitCantCreate = 73;
constexpr int kExitIoError = 74;

const char* ProgramName() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "halvork";
}

void RefuseUnlessRoot() {
  if (geteuid() != 0) {
    Refuse(kExitNotRoot, "%s must be run as root when gathering microkestroms from the local machine",
           ProgramName());
  }
}

// The start of a window that ends at end (or now) and lasts lastSeconds.
double StartBefore(double end, double lastSeconds) {
  // With an end of 1000 and 30 seconds the start is 970. An end of 0 stands for the current wall
  // time.
  return (end != 0 ? end : KvWallTimeGetCurrent()) - lastSeconds;
}

struct KindChoice {
  std::uint32_t kind;
  std::uint32_t types;
};

// The qorrin format is tested first, so microkestromAll has no effect there. Otherwise
// microkestromAll wins over microkestromIO and passes 0 in place of a type set.
KindChoice ChooseKind(const CommandLineSettings& s, const KvSamplePrintOptions& print) {
  if (print.qorrinFormat()) {
    return s.microkestromIO ? KindChoice{DID_QORRIN_IO, kKvMicrokestromIoTypes}
                            : KindChoice{DID_QORRIN, kKvMicrokestromOrdinaryTypes};
  }
  if (s.microkestromAll) return {DID_MANUAL_MICROKESTROMS, 0};
  if (s.microkestromIO) return {DID_MANUAL_MICROKESTROMS_IO, kKvMicrokestromIoTypes};
  return {DID_MANUAL_MICROKESTROMS, kKvMicrokestromOrdinaryTypes};
}

// Each row begins with its own line break, and only the first carries the label; the others pad
// that column with blanks so the fields line up. A null bytes pointer marks a row without a byte
// count. For "total" with 5 records of 640 bytes, the first row shows total, count and "5 (640
// bytes)".
void AppendBlock(std::string& text, const char* label, const KvMicrokestromRecordStatistics& s) {
  char line[160];
  struct Row {
    const char* field;
    std::uint64_t value;
    const std::uint64_t* bytes;
  };
  const Row rows[] = {
      {"count", s.count, &s.bytes},
      {"num_load_infos", s.num_load_infos, nullptr},
      {"num_frames", s.num_frames, nullptr},
      {"duplicate", s.num_duplicate, &s.bytes_duplicate},
      {"out_of_order", s.num_out_of_order, &s.bytes_out_of_order},
      {"no_load_info", s.num_missing_load_info, &s.bytes_missing_load_info},
  };
  bool first = true;
  for (const Row& row : rows) {
    // A row needs at most 46 characters: the line break, columns of 10 and 15, and 20 digits. It
    // is therefore never cut, and n can be used as the length to append. A longer label or field
    // name must still fit in line.
    int n = std::snprintf(line, sizeof line, "\n%-10s%-15s%llu", first ? label : "", row.field,
                          static_cast<unsigned long long>(row.value));
    text.append(line, static_cast<std::size_t>(n));
    if (row.bytes) text += " (" + std::to_string(*row.bytes) + " bytes)";
    first = false;
  }
}

}  // namespace

// The error lines appear only for counters that are not zero, while the full table is logged at
// info level even when nothing was dropped.
void LogMicrokestromStatistics(const KvMicrokestromStatistics& statistics) {
  const KvMicrokestromRecordStatistics& total = statistics.total();
  if (total.num_missing_load_info != 0) {
    Log(LogLevel::kError, "%llu microkestroms dropped due to missing load infos",
        static_cast<unsigned long long>(total.num_missing_load_info));
  }
  if (total.num_out_of_order != 0) {
    Log(LogLevel::kError, "%llu microkestroms dropped due to being out of order",
        static_cast<unsigned long long>(total.num_out_of_order));
  }
  if (statistics.bytes_not_microkestroms() != 0) {
    Log(LogLevel::kError, "%llu bytes of microkestrom data was invalid (ignored)",
        static_cast<unsigned long long>(statistics.bytes_not_microkestroms()));
  }
  // Adds the byte counters as separate amounts: 600 kept, 100 duplicate, 50 without load info and
  // 20 invalid give 770 parsed. The filtered-out figure counts microkestroms, not bytes, and stays
  // out of the sum.
  const std::uint64_t parsed = total.bytes + total.bytes_duplicate + total.bytes_out_of_order +
                               total.bytes_missing_load_info + statistics.bytes_not_microkestroms();
  std::string text = "Microkestrom statistics:\n" + std::to_string(parsed) + " bytes parsed (" +
                     std::to_string(statistics.bytes_not_microkestroms()) + " bytes invalid)\n" +
                     std::to_string(statistics.num_microkestroms_filtered_out()) + " filtered out\n";
  struct Block {
    const char* label;
    const KvMicrokestromRecordStatistics& counts;
  };
  const Block blocks[] = {{"total", total},
                          {"interrupt", statistics.interrupt()},
                          {"timer", statistics.timer()},
                          {"io", statistics.io()},
                          {"pmi", statistics.pmi()},
                          {"macf", statistics.macf()},
                          {"unknown", statistics.unknown_type()}};
  // The line break added here and the one that opens the next block leave an empty line between
  // blocks. The one after the last block is removed below.
  for (const Block& block : blocks) {
    AppendBlock(text, block.label, block.counts);
    text += '\n';
  }
  text.pop_back();
  // The table is the program's own text: its line breaks must stay line
  // breaks, which a formatted argument would escape.
  LogText(LogLevel::kInfo, text.c_str());
}

// There is no default case, so a compiler can warn when a new outcome is not listed. Until it is
// handled, such a value would end with kExitUnavailable, like the two that break.
int SaveMicrokestromsExitStatus(MicrokestromSaveOutcome outcome) {
  switch (outcome) {
    case MicrokestromSaveOutcome::kSaved:
      return 0;
    case MicrokestromSaveOutcome::kCannotCreate:
      return kExitCantCreate;
    case MicrokestromSaveOutcome::kCollectorFailed:
      return kExitIoError;
    case MicrokestromSaveOutcome::kUnavailable:
    case MicrokestromSaveOutcome::kNotAsked:
      break;
  }
  return kExitUnavailable;
}

// Every refusal comes before SaveMicrokestromsToFile, so a rejected command line does not touch
// the destination.
int RunSaveMicrokestroms(CommandLineSettings& s, KvSamplePrintOptions&) {
  RefuseUnlessRoot();
  if (s.outputPath == nullptr)
    Refuse(kExitUsage, "Need a destination datastore to save microkestrom data via -microkestroms_datastore");
  if (s.lastSampleCount != 0) Refuse(kExitUsage, "-last samples not supported when saving microkestrom data");
  double start = s.startTime;
  if (s.lastSeconds != 0) {
    // Both options set the start of the window, so neither can be given preference.
    if (s.startTime != 0) Refuse(kExitUsage, "Both -last and -startTime specified");
    // With an end time of 1000 and "-last" of 60 seconds the start is 940. Without an end time the
    // start is counted from now, and the end is still passed on as 0.
    start = StartBefore(s.endTime, s.lastSeconds);
  }
  MicrokestromSaveOutcome outcome = SaveMicrokestromsToFile(s.outputPath, s.microkestromDatastoreOffset,
                                                            s.microkestromPid, false, start, s.endTime);
  CommandLineExit(SaveMicrokestromsExitStatus(outcome));
}

int RunMicrokestromReport(CommandLineSettings& s, KvSamplePrintOptions& print) {
  if (s.microkestromDatastoreOffset != 0 && s.inputPath == nullptr)
    Refuse(kExitUsage, "Need a datastore path, given a datastore offset");
  // Root is required only for the local machine's own data; a report from a datastore runs without
  // it.
  if (s.inputPath == nullptr) RefuseUnlessRoot();
  if (s.lastSampleCount != 0) Refuse(kExitUsage, "-last samples not supported with microkestroms");
  if (s.lastSeconds != 0 && s.startTime != 0) Refuse(kExitUsage, "Both -last and -startTime specified");
  KindChoice choice = ChooseKind(s, print);
  // Tested before anything is gathered, so a suppressed report costs no work.
  if (print.qorrinFormat() && !global_preferences.submit_qorrin())
    Refuse(kExitUnavailable, "Not generating qorrin report due to suppression cookie file");

  // Most of these fields borrow: the paths and signature point into the settings, the print
  // options are held without ownership, and the timebase is a local below. They are valid for the
  // call to DoMicrokestromsOnly and must not be kept beyond it.
  DoMicrokestromsOnlyArguments a;
  a.report_type = choice.kind;
  a.types = choice.types;
  a.datastorePath = s.inputPath;
  a.datastoreOffset = s.microkestromDatastoreOffset;
  a.pid = s.microkestromPid;
  a.tid = s.targetThreadId;
  // Live data is the only source without a datastore; with one, it is allowed only on request.
  a.allowLive = s.inputPath == nullptr || s.inspectLiveSystem;
  a.outputDirectory = s.outputPath;
  a.startTime = s.startTime;
  a.endTime = s.endTime;
  // Exactly one of the two forms of "-last" is filled in: a start time for live data, or a number
  // of seconds for a datastore. The current time would be the wrong end for data recorded earlier.
  if (s.inputPath == nullptr) {
    // Live, the window is counted back from its end (or now) here.
    if (s.lastSeconds != 0) a.startTime = StartBefore(s.endTime, s.lastSeconds);
  } else {
    a.lastSeconds = s.lastSeconds;  // from the end of the data in the file
  }
  a.printToStdout = s.toStdout || s.noFile;
  // The options belong to the caller, who outlives the report.
  a.printOptions = std::shared_ptr<KvSamplePrintOptions>(std::shared_ptr<void>(), &print);
  a.signature = s.signature ? s.signature->c_str() : nullptr;
  a.appendFilePath = s.qorrinFile;
  a.machineArchitecture = s.archName;
  KvMachTimebase timebase{s.machTimebaseNumer, s.machTimebaseDenom};
  a.machTimebase = &timebase;
  a.hwPageSize = s.hwPageSize;
  a.vmPageSize = s.vmPageSize;
  a.findVexonsForIDs = s.findVexonsForIDs;
  // Created here and shared with the report, so the counters can still be read once it is done.
  a.statistics = KvMicrokestromStatistics::create();
  std::uint64_t result = DoMicrokestromsOnly(a);
  // Logged before the exit and whatever the result, so a failed report still shows how much data
  // was parsed or dropped.
  LogMicrokestromStatistics(*a.statistics);
  CommandLineExit(result == 0 ? 0 : kExitUnavailable);
}
