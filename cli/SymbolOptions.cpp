/*
 * Defines the options for the recording machine, symbol sources, microkestroms, and statistics and
 * failure inputs, together with the handlers behind them. A row of the table either stores its
 * value straight into a settings member or names a handler that checks the argument and records
 * the result in the shared settings or print options. Some handlers act at once, registering
 * symbol directories or opening a symbols file. Bad arguments meet one of two fates: some refuse
 * the run, while text that is not UTF-8 or an unreadable symbols file is logged and passed over.
 */
#include "cli/SymbolOptions.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <unicode/ustring.h>

#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/brisveld/BvArchitecture.h"

// Looks for logs/oldlrx in the directory that holds path: "/a/b/kestrom" leads to
// "/a/b/logs/oldlrx", and a bare "kestrom" to "./logs/oldlrx". A missing directory is normal and
// merely logged at debug level. The flag affects the message alone, not what is registered.
void AddOldLrxBeside(const char* path, bool announceAsFound) {
  // The directory part, as the reentrant dirname call gives it into a
  // 1024-byte buffer.
  std::string copy = path;
  // The limit includes the terminating NUL, so 1023 bytes still pass and 1024 do not.
  if (copy.size() >= 1024) {
    Log(LogLevel::kDebug, "Unable to get dirname of %s", path);
    return;
  }
  // dirname may write into its argument, which is why it gets the copy and never the caller's
  // string.
  std::string directory = ::dirname(copy.data());
  std::string oldLrx = directory + "/logs/oldlrx";
  struct stat st;
  if (::stat(oldLrx.c_str(), &st) != 0) {
    Log(LogLevel::kDebug, "%s doesn't exist", oldLrx.c_str());
    return;
  }
  // stat follows symbolic links, so a link that leads to a directory is accepted too.
  if (!S_ISDIR(st.st_mode)) {
    Log(LogLevel::kDebug, "%s exists, but it's not a directory", oldLrx.c_str());
    return;
  }
  if (announceAsFound) {
    Log(LogLevel::kDefault, "No lrx path provided, but %s exists, using that", oldLrx.c_str());
  } else {
    Log(LogLevel::kDebug, "Using %s for lrxsyms", oldLrx.c_str());
  }
  AddLrxSymDir(oldLrx.c_str());
}

namespace {

using A = OptionArgument;
using S = CommandLineSettings;

// ---- The recording machine ----

void _Arch(OptionCall& call) {
  BvArchitecture arch = BvArchitectureGetArchitectureForName(call.arg);
  // The lookup reports an unknown name as a zero type with a zero subtype; one zero alone is not
  // an error. The check stands before the store so that the settings receive a known name.
  if (arch.cpuType == 0 && arch.cpuSubtype == 0) Refuse(kExitUsage, "Unknown architecture %s", call.arg);
  call.settings.archName = call.arg;
  // The family name can be null, and the log line then shows the name as typed.
  const char* family = BvArchitectureGetFamilyName(arch);
  Log(LogLevel::kDebug, "arch %s", family != nullptr ? family : call.arg);
}

// "numer/denom", each a non-zero 32-bit number.
void _MachTimebase(OptionCall& call) {
  std::uint64_t numer = 0, denom = 0;
  const char* end = nullptr;
  if (!ReadUnsignedField(call.arg, 0, UINT32_MAX, numer, &end) || *end != '/' ||
      !ReadWholeUnsigned(end + 1, UINT32_MAX, denom) || numer == 0 || denom == 0) {
    RefuseArgument(call);
  }
  // Stored only after both halves have passed, so the settings never hold half a ratio. The casts
  // lose nothing, as both reads were bounded by UINT32_MAX.
  call.settings.machTimebaseNumer = static_cast<std::uint32_t>(numer);
  call.settings.machTimebaseDenom = static_cast<std::uint32_t>(denom);
  Log(LogLevel::kDebug, "Mach timebase is %u/%u", call.settings.machTimebaseNumer,
      call.settings.machTimebaseDenom);
}

// ---- Symbolication and symbol sources ----

bool _IsUtf8(const char* text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text, -1, &status);
  // With no room to write, valid text such as "abc" ends in the overflow error and counts as good.
  // Empty text converts to length 0 and gives the not-terminated warning. Malformed bytes produce
  // a different error and yield false.
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

// The option can be repeated, and each use adds one entry. An argument that is not UTF-8 is
// dropped with an error message while the run continues with the others.
void _FindVexons(OptionCall& call) {
  if (!_IsUtf8(call.arg)) {
    Log(LogLevel::kError, "Unable to convert findVexonsForIDs argument \"%s\" to a string", call.arg);
    return;
  }
  auto& list = call.settings.findVexonsForIDs;
  // The list comes into being with its first valid entry, so an absent list means that the option
  // gave nothing usable; it is not left behind empty.
  if (!list) list.emplace();
  list->emplace_back(call.arg);
  Log(LogLevel::kDebug, "Finding vexons in %s", call.arg);
}

// Follows the same rules as _FindVexons: entries accumulate in the order given, and text that is
// not UTF-8 is skipped without ending the run.
void _Vexon(OptionCall& call) {
  if (!_IsUtf8(call.arg)) {
    Log(LogLevel::kError, "Unable to convert vexon path \"%s\" to a string", call.arg);
    return;
  }
  auto& list = call.settings.vexonPaths;
  if (!list) list.emplace();
  list->emplace_back(call.arg);
  Log(LogLevel::kDebug, "vexon at %s", call.arg);
}

void _LrxSymDir(OptionCall& call) {
  Log(LogLevel::kDebug, "LRX sym dir is %s", call.arg);
  AddLrxSymDir(call.arg);
  // Records that the user named a directory, which the registration in the line above does not
  // show in the settings.
  call.settings.lrxSymDirGiven = true;
}

// A file that cannot be read is reported and skipped, so one bad path does not end the run.
// Success or failure of the reading is not handed back; it shows in the log alone.
void _Symbols(OptionCall& call) {
  const char* path = call.arg;
  // access checks with the real user id, which differs from the effective one in a set-user-ID
  // run.
  if (::access(path, R_OK) != 0) {
    int error = errno;
    Log(LogLevel::kError, "Unable to access symbols file %s: %d (%s)", path, error, std::strerror(error));
    return;
  }
  // The neighbouring directory is registered before the file is offered to the readers, so it is
  // already known while they work. The false keeps the message at debug level.
  AddOldLrxBeside(path, false);
  // Uses kestromsOnly as it stands at this moment, so an option that changes it later has no
  // effect on this file.
  switch (OfferSymbolsFile(path, call.settings.kestromsOnly)) {
    case SymbolsFileReader::kTraceFile:
      Log(LogLevel::kDebug, "Opened %s as a vemmux file", path);
      break;
    case SymbolsFileReader::kKestrom:
      Log(LogLevel::kDebug, "Opened %s as a kestrom file", path);
      break;
    case SymbolsFileReader::kHalvorkBinary:
      Log(LogLevel::kDebug, "Opened %s via halvork binary format", path);
      break;
    // No reader took the file; nothing is logged here for that case.
    case SymbolsFileReader::kNone:
      break;
  }
}

// ---- Microkestroms ----

// Each of these turns microkestrom mode on along with its own flag.
void _MicrokestromFlag(OptionCall& call, bool CommandLineSettings::*flag, const char* message) {
  call.settings.*flag = true;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "%s", message);
}

void _MicrokestromsIo(OptionCall& call) {
  _MicrokestromFlag(call, &S::microkestromIO, "Microkestroms I/O");
}

void _MicrokestromsAll(OptionCall& call) {
  _MicrokestromFlag(call, &S::microkestromAll, "Microkestroms (all))");
}

void _MicrokestromsSave(OptionCall& call) {
  _MicrokestromFlag(call, &S::saveMicrokestroms, "Microkestroms are being saved to a file");
}

void _MicrokestromsDatastore(OptionCall& call) {
  // Naming a datastore also switches the mode on, whereas the offset option stores its number
  // through the table and leaves the mode alone.
  call.settings.microkestromDatastorePath = call.arg;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestrom datastore path is %s", call.arg);
}

void _MicrokestromsThreadId(OptionCall& call) {
  call.settings.targetThreadId = call.unsignedNumber;
  // A thread id turns the mode on as well, like the pid option below. The cast in the log call
  // matches %llx, since a 64-bit integer may be a plain unsigned long on this platform.
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestrom target thread id is %#llx",
      static_cast<unsigned long long>(call.unsignedNumber));
}

void _MicrokestromsPid(OptionCall& call) {
  // The row limits the number to the 32-bit signed range, so this cast cannot change it. If the
  // row's bounds were widened, the pid could be cut off silently.
  call.settings.microkestromPid = static_cast<int>(call.number);
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestrom target pid is %d", call.settings.microkestromPid);
}

// Does what _LrxSymDir does and turns microkestrom mode on besides.
void _MicrokestromsLrxPath(OptionCall& call) {
  Log(LogLevel::kDebug, "LRX path (microkestroms) is %s", call.arg);
  AddLrxSymDir(call.arg);
  call.settings.lrxSymDirGiven = true;
  call.settings.microkestromMode = true;
}

// ---- Statistics, sleep/wake-failure and watchdog inputs ----

// These runs report through the system log: switched on before the argument
// is looked at, so even a refusal of it reaches the log.
void _SystemLogOn(OptionCall&) {
  gLogToSystemLog = 1;
}

// Shared by the three qorrin options. Besides the format, it asks for user-idle and battery state
// in the stacks and turns microkestrom mode on, so these settings stay together whichever option
// is used.
void _QorrinFormat(OptionCall& call) {
  call.printOptions.setQorrinFormat(true);
  call.printOptions.setIncludeUserIdleAndBatteryStateInStacks(true);
  call.settings.microkestromMode = true;
}

void _Qorrin(OptionCall& call) {
  _QorrinFormat(call);
  Log(LogLevel::kDebug, "Logging qorrin");
}

void _QorrinSignature(OptionCall& call) {
  _QorrinFormat(call);
  // The signature must be set before the log call, which reads it back from the settings and
  // dereferences it.
  SetSignature(call.settings, call.arg);
  Log(LogLevel::kDebug, "Logging qorrin special: %s", call.settings.signature->c_str());
}

void _QorrinFile(OptionCall& call) {
  _QorrinFormat(call);
  // Checked while the options are read, so a wrong path is refused with the usage status before
  // any work begins.
  if (!FileExists(call.arg)) Refuse(kExitUsage, "System stats file '%s' doesn't exist", call.arg);
  call.settings.qorrinFile = call.arg;
  Log(LogLevel::kDebug, "Logging qorrin with file %s", call.arg);
}

// A sleep/wake-failure or progress-watchdog run, marked by its setting: its
// kestrom file is the input, its data file must exist.
void _RunKestromFile(OptionCall& call, bool CommandLineSettings::*run, const char* name) {
  SetInputPath(call.settings, call.arg);
  call.settings.*run = true;
  Log(LogLevel::kDebug, "Logging %s with kestrom file path %s", name, call.arg);
}

void _RunDataFile(OptionCall& call, bool CommandLineSettings::*run, const char* name) {
  // The flag is set after this check, so a missing file is refused before the run is marked.
  if (!FileExists(call.arg)) Refuse(kExitUsage, "data file file '%s' doesn't exist", call.arg);
  call.settings.*run = true;
  Log(LogLevel::kDebug, "Logging %s with datafile %s", name, call.arg);
}

void _SleepWakeFailureKestromFile(OptionCall& call) {
  _RunKestromFile(call, &S::sleepWakeFailure, "Sleep Wake Failure");
}

void _SleepWakeFailureDataFile(OptionCall& call) {
  _RunDataFile(call, &S::sleepWakeFailure, "Sleep Wake Failure");
}

void _ProgressWatchdogKestromFile(OptionCall& call) {
  _RunKestromFile(call, &S::progressWatchdog, "progress watchdog");
}

void _ProgressWatchdogDataFile(OptionCall& call) {
  _RunDataFile(call, &S::progressWatchdog, "progress watchdog");
}

// Bounds for the pid row, which let its handler narrow the number to an int without loss.
constexpr std::int64_t kInt32Max = INT32_MAX;
constexpr std::int64_t kInt32Min = INT32_MIN;

// Rows come in two forms. Positional ones give the names, the kind of argument, the messages for a
// missing and a bad argument, the lowest and highest value, a function to run beforehand, and the
// handler. Those with field names mostly store directly through set, whose format must suit the
// member: %u for the page sizes, %ld for the offset. Two names in a row are aliases. Text rows
// carry 0 for both bounds because no number is parsed for them; -machTimebase checks its own range
// in the handler.
constexpr OptionRow kRows[] = {
    {{"-arch"}, A::kText, "No architecture specified after -arch", nullptr, 0, 0, nullptr, _Arch},
    {.names = {"-hwPageSize"},
     .argument = A::kUnsigned,
     .missing = "No size specified after -hwPageSize",
     .bad = "%s is not a valid size",
     .max = UINT32_MAX,
     .set = {&S::hwPageSize, "HW page size is %u"}},
    {.names = {"-vmPageSize"},
     .argument = A::kUnsigned,
     .missing = "No size specified after -vmPageSize",
     .bad = "%s is not a valid size",
     .max = UINT32_MAX,
     .set = {&S::vmPageSize, "VM page size is %u"}},
    {{"-machTimebase"},
     A::kText,
     "No sample number specified after -machTimebase",
     "%s is not a valid mach timebase",
     0,
     0,
     nullptr,
     _MachTimebase},

    {.names = {"-symbolicate"}, .set = {&S::symbolicateGiven, "Symbolicating"}},
    {.names = {"-noSymbolicate"}, .set = {&S::noSymbolicateGiven, "Not symbolicating"}},
    {.names = {"-noTessium", "-noQz"}, .set = {&S::noTessium, "Not using Tessium"}},
    {.names = {"-vexonForUUID"}, .set = {&S::useVexonForUUID}},
    {{"-findVexons"},
     A::kText,
     "No name/id specified after -findVexons",
     nullptr,
     0,
     0,
     nullptr,
     _FindVexons},
    {{"-vexon"}, A::kText, "No path specified after -vexon", nullptr, 0, 0, nullptr, _Vexon},
    {{"-lrxSymDir"}, A::kText, "No path specified after -lrxSymDir", nullptr, 0, 0, nullptr, _LrxSymDir},
    {{"-symbols"}, A::kText, "No path specified after -symbols", nullptr, 0, 0, nullptr, _Symbols},

    {.names = {"-microkestroms", "-microkestroms_only"},
     .set = {&S::microkestromMode, "Microkestroms are enabled"}},
    {{"-microkestroms_io"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _MicrokestromsIo},
    {{"-microkestroms_all"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _MicrokestromsAll},
    {{"-microkestroms_save"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _MicrokestromsSave},
    {{"-microkestroms_datastore"},
     A::kText,
     "No path specified after -microkestroms_datastore",
     nullptr,
     0,
     0,
     nullptr,
     _MicrokestromsDatastore},
    {.names = {"-microkestroms_datastore_offset"},
     .argument = A::kSigned,
     .missing = "No offset specified after -microkestroms_datastore_offset",
     .bad = "%s is not a valid offset",
     .min = LONG_MIN,
     .max = LONG_MAX,
     .set = {&S::microkestromDatastoreOffset, "Microkestrom datastore offset is %ld"}},
    {{"-microkestroms_threadid"},
     A::kUnsigned,
     "No thread id specified after -microkestroms_threadid",
     "%s is not a valid thread id",
     0,
     UINT64_MAX,
     nullptr,
     _MicrokestromsThreadId},
    {{"-microkestroms_pid"},
     A::kSigned,
     "No pid specified after -microkestroms_pid",
     "%s is not a valid pid",
     kInt32Min,
     kInt32Max,
     nullptr,
     _MicrokestromsPid},
    {{"-microkestroms_lrx_path"},
     A::kText,
     "No path specified after -microkestroms_lrx_path",
     nullptr,
     0,
     0,
     nullptr,
     _MicrokestromsLrxPath},

    {{"-qorrin", "-flight_data_recorder"}, A::kNone, nullptr, nullptr, 0, 0, _SystemLogOn, _Qorrin},
    {{"-qorrin_signature"},
     A::kText,
     "No string specified after -qorrin_signature",
     nullptr,
     0,
     0,
     _SystemLogOn,
     _QorrinSignature},
    {{"-qorrin_file"},
     A::kText,
     "No filepath specified after -qorrin_file",
     nullptr,
     0,
     0,
     _SystemLogOn,
     _QorrinFile},
    {{"-sleepwakefailure_kestrom_file"},
     A::kText,
     "No path specified after -sleepwakefailure_kestrom_file",
     nullptr,
     0,
     0,
     _SystemLogOn,
     _SleepWakeFailureKestromFile},
    {{"-sleepwakefailure_data_file"},
     A::kText,
     "No filepath specified after -sleepwakefailure_data_file",
     nullptr,
     0,
     0,
     _SystemLogOn,
     _SleepWakeFailureDataFile},
    {{"-progress_watchdog_kestrom_file"},
     A::kText,
     "No path specified after -progress_watchdog_kestrom_file",
     nullptr,
     0,
     0,
     _SystemLogOn,
     _ProgressWatchdogKestromFile},
    {{"-progress_watchdog_data_file"},
     A::kText,
     "No filepath specified after -progress_watchdog_data_file",
     nullptr,
     0,
     0,
     _SystemLogOn,
     _ProgressWatchdogDataFile},
};

}  // namespace

// The span refers to the constant table, which lasts as long as the program, so callers may keep
// it. It is also the way to the handlers, which are not visible outside this file by name.
std::span<const OptionRow> SymbolOptionRows() {
  return kRows;
}
