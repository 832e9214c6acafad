/*
 * Turns the time, "-last", sample-index and mach-time options of the command line into fields of
 * the shared settings. A table of option rows ties each name to an argument kind and either to a
 * setting to fill directly or to a handler that reads and converts the text. Wall times go through
 * one reader that tries a Unix number, ISO with a zone, ISO without one and then the locale's own
 * styles, and takes the first that succeeds. Its results are seconds from 2001, with 0 kept for
 * "no time", so handlers test for 0 before they store anything.
 */
#include "cli/TimeArguments.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/RuntimeHelpers.h"

namespace {

// ---- TimeFromString ----

constexpr const char* kDateTimeForms[] = {"%Y-%m-%d %T", "%Y-%m-%dT%T"};

// A cleared broken-down time that lets the library decide daylight saving.
struct tm _ClearedTime() {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_isdst = -1;
  return tm;
}

// The Unix time of a wall time read as local time; none when it has none.
std::optional<long> _LocalUnixTime(struct tm tm) {
  // The value -1 is also a real instant, one second before 1970, so errno has to be zero
  // beforehand for the test below to tell a failure from that time.
  errno = 0;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<long>(t);
}

// The Unix time of a wall time in a zone east of UTC by offsetSeconds.
std::optional<long> _UnixTimeAtOffset(struct tm tm, long offsetSeconds) {
  errno = 0;
  time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  // A zone east of UTC reaches a given wall time earlier, so its offset is taken away: 12:00 at
  // +0200 (7200 seconds) is 10:00 UTC.
  return static_cast<long>(t) - offsetSeconds;
}

// The comparison is exact and case-sensitive; these three names are settled without asking ICU.
bool _IsUtcName(const char* name) {
  return std::strcmp(name, "UTC") == 0 || std::strcmp(name, "GMT") == 0 || std::strcmp(name, "Z") == 0;
}

// The Unix time of a wall time in a named zone: UTC, GMT and Z, or a zone
// that ICU's zone database knows. Any other name reads as nothing, never as
// local time.
std::optional<long> _UnixTimeInZone(const struct tm& tm, const char* name) {
  // A text that ends in a single space after the seconds arrives here with an empty name and is
  // refused.
  if (name[0] == '\0') return std::nullopt;
  if (_IsUtcName(name)) return _UnixTimeAtOffset(tm, 0);
  // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count plus a terminator is
  // enough room.
  std::vector<UChar> zone(std::strlen(name) + 1);
  int32_t zoneLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(zone.data(), static_cast<int32_t>(zone.size()), &zoneLength, name, -1, &status);
  if (U_FAILURE(status)) return std::nullopt;
  UChar canonical[128];
  UBool isSystem = false;
  status = U_ZERO_ERROR;
  ucal_getCanonicalTimeZoneID(zone.data(), zoneLength, canonical, 128, &isSystem, &status);
  // ucal_open falls back to GMT for a zone it doesn't know, so unknown names have to be stopped
  // here. The isSystem test also turns away custom ids such as "GMT+3", which ICU would normalise
  // without an error.
  if (U_FAILURE(status) || !isSystem) return std::nullopt;
  status = U_ZERO_ERROR;
  UCalendar* calendar = ucal_open(zone.data(), zoneLength, "", UCAL_GREGORIAN, &status);
  if (U_FAILURE(status) || calendar == nullptr) return std::nullopt;
  // A new calendar holds the current time. Clearing it drops the fields that ucal_setDateTime
  // leaves alone, such as the milliseconds.
  ucal_clear(calendar);
  // Years in struct tm count from 1900 while months start at 0 in both libraries, so March 2024
  // comes in as 124 and 2 and goes out as 2024 and 2.
  ucal_setDateTime(calendar, tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   &status);
  // ICU calls do nothing once status holds a failure, so one check after the close covers both
  // calls and the calendar is released on either outcome.
  UDate millis = ucal_getMillis(calendar, &status);
  ucal_close(calendar);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<long>(std::floor(millis / 1000.0));
}

// A zone after the seconds: " %z" (numeric) or " <name>"; the zone must end
// the text.
std::optional<long> _UnixTimeWithZone(const struct tm& parsed, const char* rest) {
  // The numeric attempt writes into this copy, which leaves parsed untouched for the zone-name
  // attempt.
  struct tm tm = parsed;
  // A space in a strptime form matches any amount of white space, even none, so "+0200" may follow
  // a fraction directly. A zone name, by contrast, needs exactly one space before it.
  const char* end = ::strptime(rest, " %z", &tm);
  if (end != nullptr && *end == '\0') return _UnixTimeAtOffset(tm, tm.tm_gmtoff);
  if (*rest != ' ') return std::nullopt;
  const char* name = rest + 1;
  for (const char* c = name; *c != '\0'; ++c) {
    if (std::isspace(static_cast<unsigned char>(*c))) return std::nullopt;
  }
  return _UnixTimeInZone(parsed, name);
}

// The whole text must be one number: "2024-01-01" stops at the first "-" and is left to the ISO
// readers. Leading white space is refused by hand because strtol would skip it. Base 0 also admits
// hexadecimal with 0x and octal with a leading 0.
std::optional<double> _UnixTimestamp(const char* text) {
  if (text[0] == '\0' || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE) return std::nullopt;
  Log(LogLevel::kDebug, "Found unix timestamp %ld", value);
  // Moves the origin from 1970 to 2001: 978307260 becomes 60.
  return static_cast<double>(value) - kUnixToAbsoluteOffset;
}

// "DATE TIME ZONE" as a whole: a numeric zone first, then a zone name.
std::optional<double> _IsoWithZone(const char* text) {
  // Both date forms are tried for a numeric zone before either is tried for a name, so the flag
  // also decides which message is logged.
  for (bool numeric : {true, false}) {
    for (const char* form : kDateTimeForms) {
      struct tm tm = _ClearedTime();
      const char* rest = ::strptime(text, form, &tm);
      // Text that ends at the seconds or goes on with a fraction is left for _IsoWithoutZone.
      if (rest == nullptr || *rest != ' ') continue;
      // This parse only finds out which kind of zone follows. _UnixTimeWithZone reads the zone
      // again from the unaltered tm.
      struct tm zoned = tm;
      const char* end = ::strptime(rest, " %z", &zoned);
      bool isNumeric = end != nullptr && *end == '\0';
      if (isNumeric != numeric) continue;
      std::optional<long> unix = _UnixTimeWithZone(tm, rest);
      if (!unix) continue;
      if (numeric) {
        Log(LogLevel::kDebug, "Found ISO timestamp with time zone number %ld", *unix);
      } else {
        Log(LogLevel::kDebug, "Found ISO timestamp with time zone name %ld", *unix);
      }
      return static_cast<double>(*unix) - kUnixToAbsoluteOffset;
    }
  }
  return std::nullopt;
}

// "DATE TIME", optionally with a fraction of a second and then a zone.
std::optional<double> _IsoWithoutZone(const char* text) {
  struct tm tm = _ClearedTime();
  const char* rest = nullptr;
  for (const char* form : kDateTimeForms) {
    // A strptime that fails can leave some fields filled in, so each form starts from a cleared
    // time.
    tm = _ClearedTime();
    rest = ::strptime(text, form, &tm);
    if (rest != nullptr) break;
  }
  if (rest == nullptr) return std::nullopt;
  // With nothing after the seconds, the wall time is taken as local time.
  if (*rest == '\0') {
    std::optional<long> unix = _LocalUnixTime(tm);
    if (!unix) return std::nullopt;
    Log(LogLevel::kDebug, "Found ISO timestamp %ld", *unix);
    return static_cast<double>(*unix) - kUnixToAbsoluteOffset;
  }
  // A digit must follow the point, so "12:00:05." is refused.
  if (*rest != '.' || !std::isdigit(static_cast<unsigned char>(rest[1]))) return std::nullopt;
  // The fraction is read from the point onwards, so a one-digit seconds
  // field is not mistaken for part of it.
  char* end = nullptr;
  errno = 0;
  double fraction = std::strtod(rest, &end);
  // strtod also accepts exponents, so ".5e3" would read as 500; the upper bound keeps the value a
  // true fraction of a second.
  if (errno == ERANGE || !std::isfinite(fraction) || fraction >= 1.0) return std::nullopt;
  // Whatever follows the fraction must be a zone; without one the time is local.
  std::optional<long> unix = *end == '\0' ? _LocalUnixTime(tm) : _UnixTimeWithZone(tm, end);
  if (!unix) return std::nullopt;
  if (tm.tm_sec + fraction > 0) {
    Log(LogLevel::kDebug, "Found ISO timestamp %ld with subseconds %f", *unix, fraction);
  } else {
    Log(LogLevel::kDebug, "Found ISO timestamp %ld", *unix);
  }
  // The fraction is added last because the Unix time holds whole seconds: "2001-01-01 00:00:10.25
  // +0000" gives 978307210, then 10, then 10.25.
  return static_cast<double>(*unix) - kUnixToAbsoluteOffset + fraction;
}

// The date as the current locale writes it, in any of the 16 pairs of date
// and time styles, from the fullest to the shortest.
std::optional<double> _LocalizedDate(const char* text) {
  std::vector<UChar> string(std::strlen(text) + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(string.data(), static_cast<int32_t>(string.size()), &length, text, -1, &status);
  if (U_FAILURE(status) || length == 0) return std::nullopt;
  constexpr UDateFormatStyle kStyles[] = {UDAT_FULL, UDAT_LONG, UDAT_MEDIUM, UDAT_SHORT};
  for (UDateFormatStyle dateStyle : kStyles) {
    for (UDateFormatStyle timeStyle : kStyles) {
      // The failure of the previous style pair would otherwise stay in status and make the ICU
      // calls of this round do nothing.
      status = U_ZERO_ERROR;
      // The time style comes before the date style in this call. The null locale and zone select
      // the defaults, so the text is read as local time.
      UDateFormat* formatter = udat_open(timeStyle, dateStyle, nullptr, nullptr, -1, nullptr, -1, &status);
      if (U_FAILURE(status) || formatter == nullptr) {
        Log(LogLevel::kError, "Unable to create date formatter");
        return std::nullopt;
      }
      udat_setLenient(formatter, true);
      int32_t position = 0;
      UDate millis = udat_parse(formatter, string.data(), length, &position, &status);
      udat_close(formatter);
      // The parse must use up the whole text; otherwise a style that matches only its beginning
      // would win and the rest would be silently dropped.
      if (U_SUCCESS(status) && position == length) {
        return millis / 1000.0 - kUnixToAbsoluteOffset;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The strict forms come before the locale styles, whose lenient parsing accepts looser text. Each
// reader runs only if those before it found nothing, so a plain number is always taken as a Unix
// time.
double TimeFromString(const char* text) {
  std::optional<double> result;
  if (text != nullptr) {
    result = _UnixTimestamp(text);
    if (!result) result = _IsoWithZone(text);
    if (!result) result = _IsoWithoutZone(text);
    if (!result) result = _LocalizedDate(text);
  }
  // Failure and an exact 0 end the same way, since callers can't tell them apart.
  if (!result || *result == 0 || !std::isfinite(*result)) {
    Log(LogLevel::kError, "Unable to parse time string %s", text != nullptr ? text : "(null)");
    return 0;
  }
  return *result;
}

namespace {

using A = OptionArgument;
using S = CommandLineSettings;

// ---- Wall-time options ----

void _EchoTime(const char* label, double time) {
  // Shows the user how the date was understood, which matters most where the locale or local zone
  // decided its meaning.
  char buffer[50];
  FormatTimestamp(buffer, sizeof buffer, true, time);
  Log(LogLevel::kInfo, "%s %s", label, buffer);
}

// TimeFromString has already logged the reason for a 0, so only the exit with the usage code
// remains.
void _StartTime(OptionCall& call) {
  double time = TimeFromString(call.arg);
  if (time == 0) CommandLineExit(kExitUsage);
  call.settings.startTime = time;
  _EchoTime("Start time", time);
}

void _EndTime(OptionCall& call) {
  double time = TimeFromString(call.arg);
  if (time == 0) CommandLineExit(kExitUsage);
  call.settings.endTime = time;
  _EchoTime("End time", time);
}

// Sits ahead of _StartTime or _EndTime in the "-microkestroms_" time rows, which lets them share
// those handlers with "-startTime" and "-endTime" and differ by this flag.
void _MicrokestromMode(OptionCall& call) {
  call.settings.microkestromMode = true;
}

// ---- "-last" ----

struct LastUnit {
  const char* word;
  double seconds;  // 0 = a count of samples
};

// Suffixes are compared whole and without regard to case, so the order of entries doesn't matter.
// The empty word makes a bare number mean seconds.
constexpr LastUnit kLastUnits[] = {
    {"", 1}, {"s", 1}, {"m", 60}, {"h", 60 * 60}, {"d", 60 * 60 * 24}, {"samples", 0}, {"sample", 0},
};

// Reads a number and its suffix, then stores either a duration or a sample count. "90m" gives 90 *
// 60 = 5400 seconds; "20samples" gives a count of 20.
void _Last(OptionCall& call) {
  CommandLineSettings& s = call.settings;
  const char* word = call.arg;
  // The number is unsigned: a sign, like anything else that is not a
  // positive number, is not a duration.
  if (!std::isdigit(static_cast<unsigned char>(word[0])))
    Refuse(kExitUsage, "%s is not a valid duration", word);
  char* end = nullptr;
  errno = 0;
  long integer = std::strtol(word, &end, 0);
  if (errno == ERANGE) Refuse(kExitUsage, "%s is not a valid duration", word);
  // strtol stops at a decimal point, in which case the whole word is read again as a float and end
  // moves on to the suffix: "1.5h" gives 1.5 with "h" left, so 5400 seconds.
  bool fractional = *end == '.';
  double value = static_cast<double>(integer);
  if (fractional) {
    errno = 0;
    float single = std::strtof(word, &end);
    if (end == word || errno == ERANGE || !std::isfinite(single)) {
      Refuse(kExitUsage, "%s is not a valid duration", word);
    }
    value = static_cast<double>(single);
  }
  // Written as a negation so that a NaN would be refused along with zero.
  if (!(value > 0)) Refuse(kExitUsage, "%s is not a valid duration", word);
  const LastUnit* unit = nullptr;
  for (const LastUnit& candidate : kLastUnits) {
    if (::strcasecmp(end, candidate.word) == 0) {
      unit = &candidate;
      break;
    }
  }
  // The code below uses unit without a further check and so relies on Refuse not returning.
  if (unit == nullptr) Refuse(kExitUsage, "%s is not a valid suffix for -last", word);
  if (unit->seconds == 0) {
    // The point itself rules out a sample count, so even "3.0samples" is refused.
    if (fractional) Refuse(kExitUsage, "%s is not a valid sample count", word);
    s.lastSampleCount = static_cast<std::uint64_t>(std::llround(value));
    // One of the two fields is cleared whenever the other is set, so a duration and a sample count
    // are never both in force.
    s.lastSeconds = 0;
  } else {
    double seconds = value * unit->seconds;
    if (!std::isfinite(seconds)) Refuse(kExitUsage, "%s is not a valid duration", word);
    s.lastSeconds = seconds;
    s.lastSampleCount = 0;
  }
  Log(LogLevel::kInfo, "Last %.0f seconds, %lu samples", s.lastSeconds,
      static_cast<unsigned long>(s.lastSampleCount));
}

// _Last leaves a value above zero in one of the two fields, so either being non-zero shows that
// "-last" was already given.
void _LastBefore(OptionCall& call) {
  if (call.settings.lastSeconds != 0 || call.settings.lastSampleCount != 0) {
    Refuse(kExitUsage, "-last specified multiple times");
  }
}

// ---- Sample indexes ----

void _IndexRange(OptionCall& call) {
  // Reads "first-last", with sample numbers counted from 1: "5-20" sets 5 and 20. The INT32_MAX
  // limit on both reads makes the casts to int fit.
  std::uint64_t first = 0;
  const char* end = nullptr;
  if (!ReadUnsignedField(call.arg, 0, INT32_MAX, first, &end) || first < 1 || *end != '-') {
    RefuseArgument(call);
  }
  call.settings.startIndex = static_cast<int>(first);
  Log(LogLevel::kDebug, "Start index is %d", call.settings.startIndex);
  std::uint64_t last = 0;
  if (!ReadWholeUnsigned(end + 1, INT32_MAX, last) || last < 1) RefuseArgument(call);
  call.settings.endIndex = static_cast<int>(last);
  Log(LogLevel::kDebug, "End index is %d", call.settings.endIndex);
}

// ---- Mach absolute times ----

// "start-end": two whole unsigned numbers joined by "-".
void _ReadRange(const OptionCall& call, std::uint64_t& start, std::uint64_t& end) {
  // Unlike sample indexes, 0 is accepted here, and each number may use the full 64 bits. The first
  // read must stop exactly at the "-".
  const char* stop = nullptr;
  if (!ReadUnsignedField(call.arg, 0, UINT64_MAX, start, &stop) || *stop != '-' ||
      !ReadWholeUnsigned(stop + 1, UINT64_MAX, end)) {
    RefuseArgument(call);
  }
}

constexpr double kNanosecondsPerSecond = 1000000000.0;

// Nanoseconds are kept as seconds in a double: "2500000000-4000000000" stores 2.5 and 4.0.
void _MachAbsTimeRangeNs(OptionCall& call) {
  std::uint64_t start = 0, end = 0;
  _ReadRange(call, start, end);
  call.settings.startMachAbsTimeSec = static_cast<double>(start) / kNanosecondsPerSecond;
  Log(LogLevel::kDebug, "Start mach abs time ns is %.3f", call.settings.startMachAbsTimeSec);
  call.settings.endMachAbsTimeSec = static_cast<double>(end) / kNanosecondsPerSecond;
  Log(LogLevel::kDebug, "End mach abs time ns is %.3f", call.settings.endMachAbsTimeSec);
}

// The row's kUnsigned kind supplies the number already read. A handler is still needed for the
// division, which a plain setting row doesn't do.
void _StartMachAbsTimeNs(OptionCall& call) {
  call.settings.startMachAbsTimeSec = static_cast<double>(call.unsignedNumber) / kNanosecondsPerSecond;
  Log(LogLevel::kDebug, "Start mach abs time ns is %.3f", call.settings.startMachAbsTimeSec);
}

void _EndMachAbsTimeNs(OptionCall& call) {
  call.settings.endMachAbsTimeSec = static_cast<double>(call.unsignedNumber) / kNanosecondsPerSecond;
  Log(LogLevel::kDebug, "End mach abs time ns is %.3f", call.settings.endMachAbsTimeSec);
}

// Mach time units stay 64-bit integers in fields of their own, apart from the seconds that the
// nanosecond options fill.
void _MachAbsTimeRange(OptionCall& call) {
  std::uint64_t start = 0, end = 0;
  _ReadRange(call, start, end);
  call.settings.startMachAbsTime = start;
  Log(LogLevel::kDebug, "Start mach abs time is %llu", static_cast<unsigned long long>(start));
  call.settings.endMachAbsTime = end;
  Log(LogLevel::kDebug, "End mach abs time is %llu", static_cast<unsigned long long>(end));
}

constexpr std::int64_t kInt32Max = INT32_MAX;

// Rows that store a number unchanged name the field and its log line in .set; those that convert,
// read two numbers or have a further effect name a handler. Handler and argument kind must agree:
// the kText handlers read call.arg, while the kUnsigned ones use call.unsignedNumber.
constexpr OptionRow kRows[] = {
    {{"-startTime"}, A::kText, "No time specified after %s", nullptr, 0, 0, nullptr, _StartTime},
    {{"-microkestroms_starttime"},
     A::kText,
     "No time specified after %s",
     nullptr,
     0,
     0,
     _MicrokestromMode,
     _StartTime},
    {{"-endTime"}, A::kText, "No time specified after %s", nullptr, 0, 0, nullptr, _EndTime},
    {{"-microkestroms_endtime"},
     A::kText,
     "No time specified after %s",
     nullptr,
     0,
     0,
     _MicrokestromMode,
     _EndTime},
    {{"-last"}, A::kText, "No time specified after %s", nullptr, 0, 0, _LastBefore, _Last},
    {{"-indexRange"},
     A::kText,
     "No sample number specified after -indexRange",
     "%s is not a valid sample range",
     0,
     0,
     nullptr,
     _IndexRange},
    {.names = {"-startIndex"},
     .argument = A::kSigned,
     .missing = "No sample number specified after -startIndex",
     .bad = "%s is not a valid sample number",
     .min = 1,
     .max = kInt32Max,
     .set = {&S::startIndex, "Start index is %d"}},
    {.names = {"-endIndex", "-stopIndex"},
     .argument = A::kSigned,
     .missing = "No sample number specified after %s",
     .bad = "%s is not a valid sample number",
     .min = 1,
     .max = kInt32Max,
     .set = {&S::endIndex, "End index is %d"}},
    {{"-machAbsTimeRangeNs", "-machTimeRangeNs"},
     A::kText,
     "No mach abs time ns range specified after -machAbsTimeRangeNs",
     "%s is not a mach abs time ns range",
     0,
     0,
     nullptr,
     _MachAbsTimeRangeNs},
    {{"-startMachAbsTimeNs", "-startMachTimeNs"},
     A::kUnsigned,
     "No mach abs time ns specified after -startMachAbsTimeNs",
     "%s is not a mach abs time ns range",
     0,
     UINT64_MAX,
     nullptr,
     _StartMachAbsTimeNs},
    {{"-endMachAbsTimeNs", "-endMachTimeNs"},
     A::kUnsigned,
     "No mach abs time ns specified after -endMachAbsTimeNs",
     "%s is not a mach abs time ns range",
     0,
     UINT64_MAX,
     nullptr,
     _EndMachAbsTimeNs},
    {{"-machAbsTimeRange", "-machTimeRange"},
     A::kText,
     "No mach abs time range specified after -machAbsTimeRange",
     "%s is not a mach abs time range",
     0,
     0,
     nullptr,
     _MachAbsTimeRange},
    {.names = {"-startMachAbsTime", "-startMachTime"},
     .argument = A::kUnsigned,
     .missing = "No mach abs time specified after -startMachAbsTime",
     .bad = "%s is not a mach abs time range",
     .max = UINT64_MAX,
     .set = {&S::startMachAbsTime, "Start mach abs time is %llu"}},
    {.names = {"-endMachAbsTime", "-endMachTime"},
     .argument = A::kUnsigned,
     .missing = "No mach abs time specified after -endMachAbsTime",
     .bad = "%s is not a mach abs time range",
     .max = UINT64_MAX,
     .set = {&S::endMachAbsTime, "End mach abs time is %llu"}},
};

}  // namespace

// The span points into a constant array that lasts for the whole run, so callers may keep it.
std::span<const OptionRow> TimeOptionRows() {
  return kRows;
}
