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

void AddOldLrxBeside(const char* path, bool announceAsFound) {
  // The directory part, as the reentrant dirname call gives it into a
  // 1024-byte buffer.
  std::string copy = path;
  if (copy.size() >= 1024) {
    Log(LogLevel::kDebug, "Unable to get dirname of %s", path);
    return;
  }
  std::string directory = ::dirname(copy.data());
  std::string oldLrx = directory + "/logs/oldlrx";
  struct stat st;
  if (::stat(oldLrx.c_str(), &st) != 0) {
    Log(LogLevel::kDebug, "%s doesn't exist", oldLrx.c_str());
    return;
  }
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

// ---- The recording machine ----

void _Arch(OptionCall& call) {
  BvArchitecture arch = BvArchitectureGetArchitectureForName(call.arg);
  if (arch.cpuType == 0 && arch.cpuSubtype == 0) Refuse(kExitUsage, "Unknown architecture %s", call.arg);
  call.settings.archName = call.arg;
  const char* family = BvArchitectureGetFamilyName(arch);
  Log(LogLevel::kDebug, "arch %s", family != nullptr ? family : call.arg);
}

void _HwPageSize(OptionCall& call) {
  call.settings.hwPageSize = static_cast<std::uint32_t>(call.unsignedNumber);
  Log(LogLevel::kDebug, "HW page size is %u", call.settings.hwPageSize);
}

void _VmPageSize(OptionCall& call) {
  call.settings.vmPageSize = static_cast<std::uint32_t>(call.unsignedNumber);
  Log(LogLevel::kDebug, "VM page size is %u", call.settings.vmPageSize);
}

// "numer/denom", each a non-zero 32-bit number.
void _MachTimebase(OptionCall& call) {
  std::uint64_t numer = 0, denom = 0;
  const char* end = nullptr;
  if (!ReadUnsignedField(call.arg, 0, UINT32_MAX, numer, &end) || *end != '/' ||
      !ReadWholeUnsigned(end + 1, UINT32_MAX, denom) || numer == 0 || denom == 0) {
    RefuseArgument(call);
  }
  call.settings.machTimebaseNumer = static_cast<std::uint32_t>(numer);
  call.settings.machTimebaseDenom = static_cast<std::uint32_t>(denom);
  Log(LogLevel::kDebug, "Mach timebase is %u/%u", call.settings.machTimebaseNumer,
      call.settings.machTimebaseDenom);
}

// ---- Symbolication and symbol sources ----

void _Symbolicate(OptionCall& call) {
  call.settings.symbolicateGiven = true;
  Log(LogLevel::kDebug, "Symbolicating");
}

void _NoSymbolicate(OptionCall& call) {
  call.settings.noSymbolicateGiven = true;
  Log(LogLevel::kDebug, "Not symbolicating");
}

void _NoTessium(OptionCall& call) {
  call.settings.noTessium = true;
  Log(LogLevel::kDebug, "Not using Tessium");
}

void _VexonForUuid(OptionCall& call) {
  call.settings.useVexonForUUID = true;
}

bool _IsUtf8(const char* text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text, -1, &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

void _FindVexons(OptionCall& call) {
  if (!_IsUtf8(call.arg)) {
    Log(LogLevel::kError, "Unable to convert findVexonsForIDs argument \"%s\" to a string", call.arg);
    return;
  }
  auto& list = call.settings.findVexonsForIDs;
  if (!list) list.emplace();
  list->emplace_back(call.arg);
  Log(LogLevel::kDebug, "Finding vexons in %s", call.arg);
}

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
  call.settings.lrxSymDirGiven = true;
}

void _Symbols(OptionCall& call) {
  const char* path = call.arg;
  if (::access(path, R_OK) != 0) {
    int error = errno;
    Log(LogLevel::kError, "Unable to access symbols file %s: %d (%s)", path, error, std::strerror(error));
    return;
  }
  AddOldLrxBeside(path, false);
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
    case SymbolsFileReader::kNone:
      break;
  }
}

// ---- Microkestroms ----

void _Microkestroms(OptionCall& call) {
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestroms are enabled");
}

void _MicrokestromsIo(OptionCall& call) {
  call.settings.microkestromIO = true;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestroms I/O");
}

void _MicrokestromsAll(OptionCall& call) {
  call.settings.microkestromAll = true;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestroms (all))");
}

void _MicrokestromsSave(OptionCall& call) {
  call.settings.saveMicrokestroms = true;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestroms are being saved to a file");
}

void _MicrokestromsDatastore(OptionCall& call) {
  call.settings.microkestromDatastorePath = call.arg;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestrom datastore path is %s", call.arg);
}

void _MicrokestromsDatastoreOffset(OptionCall& call) {
  call.settings.microkestromDatastoreOffset = static_cast<long>(call.number);
  Log(LogLevel::kDebug, "Microkestrom datastore offset is %lld", static_cast<long long>(call.number));
}

void _MicrokestromsThreadId(OptionCall& call) {
  call.settings.targetThreadId = call.unsignedNumber;
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestrom target thread id is %#llx",
      static_cast<unsigned long long>(call.unsignedNumber));
}

void _MicrokestromsPid(OptionCall& call) {
  call.settings.microkestromPid = static_cast<int>(call.number);
  call.settings.microkestromMode = true;
  Log(LogLevel::kDebug, "Microkestrom target pid is %d", call.settings.microkestromPid);
}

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
  SetSignature(call.settings, call.arg);
  Log(LogLevel::kDebug, "Logging qorrin special: %s", call.settings.signature->c_str());
}

void _QorrinFile(OptionCall& call) {
  _QorrinFormat(call);
  if (!FileExists(call.arg)) Refuse(kExitUsage, "System stats file '%s' doesn't exist", call.arg);
  call.settings.qorrinFile = call.arg;
  Log(LogLevel::kDebug, "Logging qorrin with file %s", call.arg);
}

void _SleepWakeFailureKestromFile(OptionCall& call) {
  SetInputPath(call.settings, call.arg);
  call.settings.sleepWakeFailure = true;
  Log(LogLevel::kDebug, "Logging Sleep Wake Failure with kestrom file path %s", call.arg);
}

void _SleepWakeFailureDataFile(OptionCall& call) {
  if (!FileExists(call.arg)) Refuse(kExitUsage, "data file file '%s' doesn't exist", call.arg);
  call.settings.sleepWakeFailure = true;
  Log(LogLevel::kDebug, "Logging Sleep Wake Failure with datafile %s", call.arg);
}

void _ProgressWatchdogKestromFile(OptionCall& call) {
  SetInputPath(call.settings, call.arg);
  call.settings.progressWatchdog = true;
  Log(LogLevel::kDebug, "Logging progress watchdog with kestrom file path %s", call.arg);
}

void _ProgressWatchdogDataFile(OptionCall& call) {
  if (!FileExists(call.arg)) Refuse(kExitUsage, "data file file '%s' doesn't exist", call.arg);
  call.settings.progressWatchdog = true;
  Log(LogLevel::kDebug, "Logging progress watchdog with datafile %s", call.arg);
}

constexpr std::int64_t kInt32Max = INT32_MAX;
constexpr std::int64_t kInt32Min = INT32_MIN;

constexpr OptionRow kRows[] = {
    {{"-arch"}, A::kText, "No architecture specified after -arch", nullptr, 0, 0, nullptr, _Arch},
    {{"-hwPageSize"},
     A::kUnsigned,
     "No size specified after -hwPageSize",
     "%s is not a valid size",
     0,
     UINT32_MAX,
     nullptr,
     _HwPageSize},
    {{"-vmPageSize"},
     A::kUnsigned,
     "No size specified after -vmPageSize",
     "%s is not a valid size",
     0,
     UINT32_MAX,
     nullptr,
     _VmPageSize},
    {{"-machTimebase"},
     A::kText,
     "No sample number specified after -machTimebase",
     "%s is not a valid mach timebase",
     0,
     0,
     nullptr,
     _MachTimebase},

    {{"-symbolicate"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Symbolicate},
    {{"-noSymbolicate"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoSymbolicate},
    {{"-noTessium", "-noQz"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoTessium},
    {{"-vexonForUUID"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _VexonForUuid},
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

    {{"-microkestroms", "-microkestroms_only"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Microkestroms},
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
    {{"-microkestroms_datastore_offset"},
     A::kSigned,
     "No offset specified after -microkestroms_datastore_offset",
     "%s is not a valid offset",
     LONG_MIN,
     LONG_MAX,
     nullptr,
     _MicrokestromsDatastoreOffset},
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

std::span<const OptionRow> SymbolOptionRows() {
  return kRows;
}
