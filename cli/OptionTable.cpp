/*
 * Turns the words of argv into settings and print options, strictly from left to right.
 * ParseCommandLine looks each word up in one table, joined from the general rows and those of the
 * display, time and symbol options. A word with a row has its argument read and checked, then the
 * row's handler or setter applies it; a word without one is the next positional argument, counted
 * by positionalStage in the settings. An option takes effect as it is met, so a redirected log
 * already holds for later words. Some words are cut in place and settings keep pointers to them,
 * so argv must be writable and outlive the settings.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/DisplayOptions.h"
#include "cli/Options.h"
#include "cli/SymbolOptions.h"
#include "cli/TimeArguments.h"
#include "cli/Usage.h"
#include "core/HvSamplingSwitches.h"
#include "core/Log.h"
#include "core/ProcessExit.h"
#include "core/RuntimeHelpers.h"
#include "core/SafeOpen.h"
#include "core/SanitizedString.h"
#include "platform/zelq/Bootstrap.h"

CommandLineExitHook gCommandLineExitHook = ExitProcess;

// A null hook is allowed and leads straight to ExitProcess. Callers have no fallback code after a
// refusal, so control must not come back from here.
void CommandLineExit(int status) {
  if (gCommandLineExitHook != nullptr) gCommandLineExitHook(status);
  ExitProcess(status);
}

// The va_list is closed before the exit because the hook may throw, and nothing after that call
// would run.
void Refuse(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(LogLevel::kError, -1, format, args);
  va_end(args);
  CommandLineExit(status);
}

// The row's message is itself the format string, so a numeric row needs a non-null bad text with
// one %s in it.
void RefuseArgument(const OptionCall& call) {
  Log(LogLevel::kError, call.row.bad, call.arg != nullptr ? call.arg : "");
  CommandLineExit(kExitUsage);
}

// ---- Strict number readers ----

namespace {

// strtoll and strtoull skip leading whitespace, and strtoull takes "-1" and wraps it to the
// largest value. Looking at the first characters beforehand rules out both: " 5" fails here, and
// so does "-1" when signs are not allowed.
bool _StartsLikeNumber(const char* text, bool allowSign) {
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '+' || *p == '-') {
    if (!allowSign) return false;
    ++p;
  }
  return std::isdigit(static_cast<unsigned char>(*p)) != 0;
}

}  // namespace

bool ReadSignedField(const char* text, int base, std::int64_t min, std::int64_t max, std::int64_t& out,
                     const char** end) {
  if (!_StartsLikeNumber(text, true)) return false;
  char* stop = nullptr;
  // A successful strtoll leaves errno alone, so a stale ERANGE would make a good number look like
  // an overflow.
  errno = 0;
  long long value = std::strtoll(text, &stop, base);
  if (errno == ERANGE || stop == text) return false;
  // The range is checked before out and end are written, so a refused value leaves both as they
  // were.
  if (value < min || value > max) return false;
  out = value;
  *end = stop;
  return true;
}

bool ReadUnsignedField(const char* text, int base, std::uint64_t max, std::uint64_t& out, const char** end) {
  if (!_StartsLikeNumber(text, false)) return false;
  char* stop = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &stop, base);
  if (errno == ERANGE || stop == text) return false;
  if (value > max) return false;
  out = value;
  *end = stop;
  return true;
}

// The number is read into a local first, because the field reader succeeds on "12abc" with 12 and
// only the test of the end refuses it; out must stay untouched then. Base 0 applies, so "0x1F"
// gives 31 and "010" gives 8.
bool ReadWholeSigned(const char* text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  std::int64_t value = 0;
  const char* end = nullptr;
  if (!ReadSignedField(text, 0, min, max, value, &end) || *end != '\0') return false;
  out = value;
  return true;
}

bool ReadWholeUnsigned(const char* text, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t value = 0;
  const char* end = nullptr;
  if (!ReadUnsignedField(text, 0, max, value, &end) || *end != '\0') return false;
  out = value;
  return true;
}

namespace {

// ---- The setter column ----

template <typename T>
T _ArgumentNumber(const OptionCall& call) {
  // The parser fills only the field that fits the row's argument kind and leaves the other at 0,
  // so the kind decides which one to read. The cast may narrow; the row's min and max have to keep
  // the number within T.
  return call.row.argument == OptionArgument::kUnsigned ? static_cast<T>(call.unsignedNumber)
                                                        : static_cast<T>(call.number);
}

// The value as its debug line takes it: the line's format names the value's
// own printf type, and a 64-bit count reads as unsigned long long.
template <typename T>
auto _Printable(T value) {
  // On 64-bit Linux std::uint64_t is unsigned long, a different type from the unsigned long long
  // that %llu and %llx expect in a variable argument list.
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return static_cast<unsigned long long>(value);
  } else {
    return value;
  }
}

// Visitor for the variant in a row's setter: the type of the stored member pointer picks the
// overload, and so decides whether the row's fixed flag or the number from the command line is
// stored. A row of a new value type needs that type in the variant.
struct _ApplySetter {
  OptionCall& call;
  const OptionSetter& set = call.row.set;

  // A row with neither handler nor setter lands here: "-open", "-debug" and "-noIPC" are accepted
  // and change nothing.
  void operator()(std::monostate) const {}
  void operator()(OptionSetter::PrintFlag setter) const {
    (call.printOptions.*setter)(set.flag);
    sayFlag();
  }
  // This plain overload wins over the template below for bool members, which makes them take the
  // row's flag instead of an argument number.
  void operator()(bool CommandLineSettings::*member) const {
    call.settings.*member = set.flag;
    sayFlag();
  }
  void operator()(OptionSetter::PrintCount setter) const {
    auto value = _ArgumentNumber<std::uint64_t>(call);
    (call.printOptions.*setter)(value);
    sayNumber(value);
  }
  template <typename T>
  void operator()(T CommandLineSettings::*member) const {
    call.settings.*member = _ArgumentNumber<T>(call);
    sayNumber(call.settings.*member);
  }

  void sayFlag() const {
    if (set.message != nullptr) Log(LogLevel::kDebug, "%s", set.message);
  }
  template <typename T>
  void sayNumber(T value) const {
    if (set.message != nullptr) Log(LogLevel::kDebug, set.message, _Printable(value));
  }
};

// ---- Help, logging, run control, targets, input and output ----

void _Help(OptionCall& call) {
  char buffer[50];
  // Zero stands for a time that was not given. Words are handled in order, so a time shows here
  // only if its option came before the help word.
  if (call.settings.startTime != 0) {
    FormatTimestamp(buffer, sizeof buffer, true, call.settings.startTime);
    Log(LogLevel::kDefault, "Start time %s", buffer);
  }
  if (call.settings.endTime != 0) {
    FormatTimestamp(buffer, sizeof buffer, true, call.settings.endTime);
    Log(LogLevel::kDefault, "End time %s", buffer);
  }
  LogText(LogLevel::kDefault, kUsageText);
  CommandLineExit(kExitUsage);
}

// Unlike the refused rate limit option, this one only logs its message; parsing goes on with the
// next word.
void _MayDie(OptionCall&) {
  Log(LogLevel::kError,
      "-maydie option is obsolete. Halvork always immediately gathers necessary information to symbolicate "
      "all "
      "processes");
}

void _RateLimit(OptionCall&) {
  Refuse(kExitUsage, "-microkestroms_ratelimit is no longer supported");
}

void _OsLog(OptionCall&) {
  gLogToSystemLog = 1;
}
// A later "-oslog" does not bring stderr back, since it sets only the system log switch.
void _OsLogOnly(OptionCall&) {
  gLogToSystemLog = 1;
  gLogToStderr = 0;
}

constexpr const char* kShutdownMonitorLog = "/var/log/shutdown_monitor.log";

// Gives the log up: the descriptor goes, the reason stays in errno.
ScopedFile _GiveUpLog(ScopedFd& fd, int error) {
  // Closing the descriptor can change errno, so the saved reason is put back afterwards for the
  // caller to print.
  fd.reset();
  errno = error;
  return ScopedFile();
}

// The log is appended to by every shutdown-stall run as root: it must be a
// plain file of its own, never a link to somewhere else, and each message is
// one write so lines of concurrent writers never interleave.
ScopedFile _OpenShutdownMonitorLog() {
  // O_NOFOLLOW makes the open fail on a symbolic link. O_NONBLOCK keeps it from hanging on a FIFO
  // that has no reader, and O_CLOEXEC keeps the descriptor out of programs this process executes.
  ScopedFd fd(
      ::open(kShutdownMonitorLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd.valid()) return ScopedFile();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return _GiveUpLog(fd, errno);
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // written. A second hard link is reported as EMLINK, anything but a regular file as EINVAL.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return _GiveUpLog(fd, S_ISREG(st.st_mode) ? EMLINK : EINVAL);
  // Non-blocking mode was needed only for the open; it is taken off again while the other status
  // flags, O_APPEND among them, are kept.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return _GiveUpLog(fd, errno);
  ScopedFile file = StreamOwningFd(std::move(fd), "a");
  if (file.valid()) std::setbuf(file.get(), nullptr);
  return file;
}

void _ShutdownStallBefore(OptionCall&) {
  // A repeated "-shutdownstall" keeps the stream the first one opened; it
  // stays open for the rest of the process as the print stream.
  static FILE* redirected = nullptr;
  // Releasing the stream hands it over to gLogFile, so no owner closes it at the end of this
  // function. If gLogFile has been pointed elsewhere since the first redirect, the log is opened
  // anew.
  FILE* file =
      redirected != nullptr && gLogFile == redirected ? redirected : _OpenShutdownMonitorLog().release();
  if (file == nullptr) {
    // Saved at once, because logging may change errno before it is printed. A failed redirect is
    // not fatal: output stays where it was and the run goes on.
    int error = errno;
    Log(LogLevel::kError, "Unable to redirect output to %s: %d (%s)", kShutdownMonitorLog, error,
        std::strerror(error));
  } else {
    gLogFile = file;
    redirected = file;
  }
  zelq::ClearBootstrapPort();
  Log(LogLevel::kInfo, "Cleared bootstrap port");
}

// Runs after the redirect in _ShutdownStallBefore, which the parser calls before it looks at the
// delay. A missing or malformed delay is therefore reported with the redirect already in place.
void _ShutdownStall(OptionCall& call) {
  call.settings.shutdownStallDelaySec = static_cast<long>(call.number);
  call.settings.shutdownStall = true;
  Log(LogLevel::kDebug, "Shutdown stall delay is %d seconds", static_cast<int>(call.number));
}

void _NoThrottle(OptionCall&) {
  gNoThrottle = 1;
}
void _NoProcessingWhileSampling(OptionCall&) {
  gNoProcessingWhileSampling = 1;
}

// Cuts one trailing marker character off a word of at least two characters.
bool _CutTrailing(char* word, char marker) {
  std::size_t length = std::strlen(word);
  if (length < 2 || word[length - 1] != marker) return false;
  word[length - 1] = '\0';
  return true;
}

void _ExtraTarget(OptionCall& call) {
  // The parser hands over the next word whatever it is, so "-p -o" would otherwise take "-o" as a
  // process name.
  if (call.arg[0] == '-') {
    Refuse(kExitUsage, "Bad process: %s", call.arg);
  }
  bool exact = _CutTrailing(call.arg, '$');
  CommandLineSettings& s = call.settings;
  // The hints, the exact-match marks and the count run in parallel and must grow together. For "-p
  // foo$" they gain "foo", 1 and one more in the count.
  s.extra_target_hints.push_back(call.arg);
  s.extra_target_exact_matches.push_back(exact ? 1 : 0);
  s.extra_target_count += 1;
  Log(LogLevel::kDebug, "Extra target %s", call.arg);
}

void _BootProfile(OptionCall& call) {
  call.settings.bootProfile = true;
  call.settings.inspectLiveSystem = true;
  Log(LogLevel::kDebug, "Gathering boot profile");
}

void _Input(OptionCall& call) {
  SetInputPath(call.settings, call.arg);
}

void _Output(OptionCall& call) {
  // The slash goes before the path is stored or quoted in a message: "/tmp/" is kept as "/tmp",
  // while "/" stays as it is.
  _CutTrailing(call.arg, '/');
  if (call.settings.outputPath != nullptr) {
    Refuse(kExitUsage, "Specified multiple output paths: %s and %s", call.settings.outputPath, call.arg);
  }
  call.settings.outputPath = call.arg;
}

// Sets the standard output switch as well, which "-stdout" sets alone.
void _NoFile(OptionCall& call) {
  call.settings.toStdout = true;
  call.settings.noFile = true;
}

void _Signature(OptionCall& call) {
  SetSignature(call.settings, call.arg);
  // SetSignature has always stored a value by now, an empty one at worst, so the dereference
  // holds. The line shows the sanitized copy, not the raw argument.
  Log(LogLevel::kDebug, "Signature: %s", call.settings.signature->c_str());
}

void _Reason(OptionCall& call) {
  call.settings.reason = call.arg;
  Log(LogLevel::kDebug, "Reason: %s", call.arg);
}

// The setting follows whichever of this option and its opposite came last, but each has its own
// Given mark that the other leaves set. If both were typed, both marks are true.
void _FilterToEventTimeRange(OptionCall& call) {
  call.settings.filterToEventTimeRange = true;
  call.settings.filterToEventTimeRangeGiven = true;
  Log(LogLevel::kDebug, "Limiting to event's time range");
}

void _NoFilterToEventTimeRange(OptionCall& call) {
  call.settings.filterToEventTimeRange = false;
  call.settings.noFilterToEventTimeRangeGiven = true;
  Log(LogLevel::kDebug, "Not limiting to event's time range");
}

using A = OptionArgument;
using S = CommandLineSettings;
constexpr std::int64_t kInt32Max = INT32_MAX;

// Each row either names a handler or describes a setter; when both are there, the handler is used
// and the setter ignored. A numeric row that leaves min out starts at 0, so "-timelimit -1" is
// refused. One that left max out would accept nothing above 0.
constexpr OptionRow kGeneralRows[] = {
    {{"-help", "-h", "-?"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Help},
    {{"-mayDie"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _MayDie},
    {{"-open", "-reveal"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, nullptr},
    {{"-debug"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, nullptr},
    {{"-noIPC", "-nobootstrap"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, nullptr},
    {{"-microkestroms_ratelimit"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _RateLimit},

    {{"-oslog"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _OsLog},
    {{"-oslogonly"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _OsLogOnly},
    // Any sign, but within the 32 bits the delay is echoed and used in.
    {{"-shutdownstall"},
     A::kSigned,
     "No delay specified after -shutdownstall",
     "%s is not a valid shutdown stall delay",
     INT32_MIN,
     kInt32Max,
     _ShutdownStallBefore,
     _ShutdownStall},
    // The limit is armed as a signed 32-bit count of seconds.
    {.names = {"-timelimit"},
     .argument = A::kSigned,
     .missing = "No time limit specified after -timelimit",
     .bad = "%s is not a valid time limit",
     .max = kInt32Max,
     .set = {&S::timeLimitSec, "Time limit is %ld seconds"}},
    {.names = {"-siginfo"}, .set = {&S::waitForSiginfo}},
    {.names = {"-delayonsignal"},
     .argument = A::kSigned,
     .missing = "No delay specified after -delayonsignal",
     .bad = "%s is not a valid delay",
     .max = kInt32Max,
     .set = {&S::delayOnSignalSec, "Delay on signal is %ld"}},
    {.names = {"-wake"}, .set = {&S::wakeMode}},
    {.names = {"-wait"}, .set = {&S::waitForTarget}},
    {{"-noThrottle"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoThrottle},
    {{"-noProcessingWhileSampling"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoProcessingWhileSampling},

    {{"-p", "-proc"}, A::kText, "No process specified after %s", nullptr, 0, 0, nullptr, _ExtraTarget},
    {.names = {"-targetThreadID"},
     .argument = A::kSigned,
     .missing = "No thread specified after -targetThreadID",
     .bad = "%s is not a valid thread id",
     .min = 1,
     .max = INT64_MAX,
     .set = {&S::targetThreadId, "Target thread %#llx"}},
    {.names = {"-onlyTarget"}, .set = {&S::onlyTarget, "Only sampling target process"}},
    {.names = {"-sampleWithoutTarget"}, .set = {&S::sampleWithoutTarget}},
    {{"-bootProfile"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _BootProfile},
    {.names = {"-inspectLiveSystem"},
     .set = {&S::inspectLiveSystem, "Inspecting the live system even with an input file"}},

    {{"-i"}, A::kText, "No filename specified after -i", nullptr, 0, 0, nullptr, _Input},
    {{"-o", "-file"}, A::kText, "No filename specified after %s", nullptr, 0, 0, nullptr, _Output},
    {{"-nofile"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoFile},
    {.names = {"-stdout"}, .set = {&S::toStdout}},
    {.names = {"-noText", "-binaryOnly"}, .set = {&S::noText}},
    {.names = {"-noBinary"}, .set = {&S::noBinary}},
    {{"-signature"}, A::kText, "No string specified after -signature", nullptr, 0, 0, nullptr, _Signature},
    {{"-reason"}, A::kText, "No string specified after -reason", nullptr, 0, 0, nullptr, _Reason},
    {.names = {"-kestromsOnly"}, .set = {&S::kestromsOnly, "Kestroms only"}},
    {{"-filterToEventTimeRange"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _FilterToEventTimeRange},
    {{"-noFilterToEventTimeRange"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoFilterToEventTimeRange},
};

// Built on first use and constant from then on. FindOption hands out pointers to its rows, which
// would dangle if the vector grew later.
const std::vector<OptionRow>& _Table() {
  static const std::vector<OptionRow> table = [] {
    std::vector<OptionRow> rows(std::begin(kGeneralRows), std::end(kGeneralRows));
    // The order matters when two rows share a word: the search stops at the first, so a general
    // row hides a later one.
    for (std::span<const OptionRow> part : {DisplayOptionRows(), TimeOptionRows(), SymbolOptionRows()}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }();
  return table;
}

bool _EqualIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    // The casts are needed because tolower is undefined for a negative char other than EOF, which
    // bytes above 127 can be where char is signed.
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  // The loop stops at the end of the shorter word, so this is true only when both ended together.
  // "-o" against "-open" compares the terminator with 'p' and fails.
  return *a == *b;
}

// ---- Positional arguments ----

void _Target(CommandLineSettings& s, char* word) {
  // "-notarget" has no row among the general options and counts as the first positional argument,
  // so it uses up the target's place. Any other word here that starts with a dash is an
  // unrecognized option.
  if (_EqualIgnoringCase(word, "-notarget")) {
    s.targetHint = nullptr;
    s.noTarget = true;
  } else if (word[0] == '-') {
    Refuse(kExitUsage, "Bad argument: %s", word);
  } else {
    s.targetExactMatch = _CutTrailing(word, '$');
    s.targetHint = word;
  }
  s.positionalStage = 1;
}

// Reads base 10, so "010" means ten seconds and not octal eight. An empty word skips the reader,
// keeps the value 0 and is refused as an invalid duration, as is "-5".
void _Duration(CommandLineSettings& s, const char* word) {
  std::int64_t value = 0;
  const char* end = word;
  if (word[0] != '\0') {
    if (!ReadSignedField(word, 10, INT32_MIN, INT32_MAX, value, &end) || *end != '\0') {
      Refuse(kExitUsage, "Bad duration: %s", word);
    }
  }
  if (value <= 0) Refuse(kExitUsage, "Invalid sampling duration (seconds): %d", static_cast<int>(value));
  s.samplingDurationSec = static_cast<int>(value);
  s.positionalStage = 2;
}

// Milliseconds unless the word ends in "u" (microseconds); the result must
// be a positive count of microseconds that fits 32 bits.
void _Interval(CommandLineSettings& s, const char* word) {
  std::int64_t value = 0;
  const char* end = word;
  // A word that does not start like a number leaves end at its first character, so the unit check
  // below judges the whole word: "abc" is refused as a bad interval, and a bare "u" passes as a
  // unit but fails as zero.
  if (word[0] != '\0' &&
      (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '+')) {
    if (!ReadSignedField(word, 10, INT32_MIN, INT32_MAX, value, &end))
      Refuse(kExitUsage, "Bad interval: %s", word);
  }
  bool micro = false;
  if (end[0] == 'u' && end[1] == '\0') {
    micro = true;
  } else if (!(end[0] == '\0' || (end[0] == 'm' && end[1] == '\0'))) {
    Refuse(kExitUsage, "Bad interval: %s", word);
  }
  if (value == 0) Refuse(kExitUsage, "Invalid sampling interval (%sseconds): %d", "milli", 0);
  if (value < 0) {
    Refuse(kExitUsage, "Invalid sampling interval (%sseconds): %d", micro ? "micro" : "milli",
           static_cast<int>(value));
  }
  // The product is formed in 64 bits, where even the largest 32-bit count of milliseconds cannot
  // overflow. "10" gives 10000 and "10u" gives 10. The longest interval in milliseconds is
  // 4294967; 4294968 would give 4294968000, above UINT32_MAX.
  std::uint64_t micros =
      micro ? static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value) * 1000u;
  if (micros > UINT32_MAX) Refuse(kExitUsage, "Bad interval: %s", word);
  s.samplingIntervalUs = static_cast<std::uint32_t>(micros);
  s.positionalStage = 3;
}

// Each step moves the stage on only after accepting its word, so the order is fixed as target,
// duration, interval. A word after the third is refused.
void _Positional(CommandLineSettings& s, char* word) {
  switch (s.positionalStage) {
    case 0:
      _Target(s, word);
      break;
    case 1:
      _Duration(s, word);
      break;
    case 2:
      _Interval(s, word);
      break;
    default:
      Refuse(kExitUsage, "Unknown/extra argument: %s", word);
  }
}

}  // namespace

std::span<const OptionRow> CommandLineOptionTable() {
  return _Table();
}

const OptionRow* FindOption(const char* word) {
  for (const OptionRow& row : _Table()) {
    for (const char* name : row.names) {
      if (name != nullptr && _EqualIgnoringCase(word, name)) return &row;
    }
  }
  return nullptr;
}

// Refuses a second path even when it equals the first.
void SetInputPath(CommandLineSettings& settings, const char* path) {
  if (settings.inputPath != nullptr) {
    Refuse(kExitUsage, "Specified multiple input paths: %s and %s", settings.inputPath, path);
  }
  settings.inputPath = path;
}

// The copy is heap memory that must be freed here once the string has taken its text. A null copy
// gives an empty signature, not an absent one, and free accepts null.
void SetSignature(CommandLineSettings& settings, const char* text) {
  char* copy = CopySanitizedString(text);
  settings.signature = copy != nullptr ? std::string(copy) : std::string();
  std::free(copy);
}

void ParseCommandLine(int argc, char** argv, CommandLineSettings& settings,
                      KvSamplePrintOptions& printOptions) {
  for (int i = 1; i < argc; ++i) {
    char* word = argv[i];
    const OptionRow* row = FindOption(word);
    if (row == nullptr) {
      _Positional(settings, word);
      continue;
    }
    // The argument starts as null and both numbers as 0, which is what a before handler and a
    // handler without an argument see.
    OptionCall call{settings, printOptions, *row, word, nullptr, 0, 0};
    if (row->before != nullptr) row->before(call);
    if (row->argument != OptionArgument::kNone) {
      if (i + 1 >= argc) {
        Log(LogLevel::kError, row->missing, word);
        CommandLineExit(kExitUsage);
      }
      // The argument word is consumed here and never looked up as an option, so "-o -i" names an
      // output file "-i".
      call.arg = argv[++i];
      if (row->argument == OptionArgument::kSigned) {
        // The cast needs a signed row's max to be at most INT64_MAX; a larger one would turn
        // negative and refuse every number.
        if (!ReadWholeSigned(call.arg, row->min, static_cast<std::int64_t>(row->max), call.number)) {
          RefuseArgument(call);
        }
      } else if (row->argument == OptionArgument::kUnsigned) {
        if (!ReadWholeUnsigned(call.arg, row->max, call.unsignedNumber)) RefuseArgument(call);
      }
    }
    if (row->handle != nullptr) {
      row->handle(call);
    } else {
      std::visit(_ApplySetter{call}, row->set.target);
    }
  }
}
