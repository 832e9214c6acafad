/*
 * Turns a level, an optional pid and a printf-style message into up to two copies, one for the
 * system log and one printed line. Log and LogPid only pack their arguments for LogV, which
 * settles the destinations first, formats once and gives the same text to both. LogText makes the
 * same choice of destinations but passes its text on unformatted. The settings are plain globals
 * read without a lock, so they have to be final before a second thread logs.
 */
#include "core/Log.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/oslog/SystemLog.h"
#include "platform/sys/ProcessInfo.h"

std::uint8_t gLogToSystemLog = 0;
std::uint8_t gLogToStderr = 0;
std::int32_t gLogLevel = 2;
FILE* gLogFile = nullptr;

namespace {

constexpr std::size_t kProcNameSize = 128;

oslog::LogType SystemLogType(LogLevel level) {
  static constexpr oslog::LogType kTypes[] = {oslog::LogType::kDebug, oslog::LogType::kInfo,
                                              oslog::LogType::kDefault, oslog::LogType::kError,
                                              oslog::LogType::kFault};
  int index = static_cast<int>(level);
  // The clamp keeps a level cast from a stray integer inside the table: -1 gives kDebug, 7 gives
  // kFault.
  return kTypes[index < 0 ? 0 : (index > 4 ? 4 : index)];
}

oslog::SystemLog& HalvorkLogHandle() {
  static oslog::SystemLog& handle = oslog::SystemLog::forCategory("com.quennet.halvork", "logging");
  return handle;
}

bool ShouldSendToSystemLog(LogLevel level) {
  return level == LogLevel::kFault || gLogToSystemLog != 0;
}
bool ShouldPrint(LogLevel level) {
  // At the default threshold of 2, kInfo (1) is not printed and kDefault (2) is. Faults get no
  // exception here, unlike in the system log.
  return gLogToStderr != 0 && static_cast<int>(level) >= gLogLevel;
}

// Writes one whole line with a single write where possible, never cut.
void PrintLine(const std::string& text) {
  FILE* stream = gLogFile != nullptr ? gLogFile : stderr;
  std::string line = text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  // Another stream keeps its stdio buffering, so its lines may reach the file later.
  if (stream == stderr) std::fflush(stream);
}

bool AppendFormatted(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatLogMessage(out, format, args);
  va_end(args);
  return ok;
}

// The process name is outside text, so the prefix goes through the escaping
// formatter like any argument.
bool FormatWithPrefix(std::string& out, pid_t pid, const char* format, va_list args) {
  // Pid 0 still gets a prefix; only a negative pid means there is no process.
  if (pid >= 0 && !AppendFormatted(out, "%s [%d]: ", ProcNameForPid(pid), static_cast<int>(pid)))
    return false;
  return FormatLogMessage(out, format, args);
}

}  // namespace

void LogV(LogLevel level, pid_t pid, const char* format, va_list args) {
  bool toSystemLog = ShouldSendToSystemLog(level);
  bool toPrint = ShouldPrint(level);
  if (!toSystemLog && !toPrint) return;
  // Saved before the handle and process name look-ups, which may change errno.
  int saved = errno;
  oslog::SystemLog& handle = HalvorkLogHandle();
  bool systemLogTakes = toSystemLog && handle.typeEnabled(SystemLogType(level));
  std::string text;
  // Formatting runs even when the system log declines the type and nothing is printed, so a bad
  // format is still noticed. On failure text may hold the prefix and half a message, so neither
  // copy uses it.
  bool formatted = FormatWithPrefix(text, pid, format, args);
  if (formatted) {
    if (systemLogTakes) handle.send(SystemLogType(level), text);
    if (toPrint) PrintLine(text);
  } else {
    // This fault is sent even when gLogToSystemLog is off and the message was only to be printed.
    if (handle.typeEnabled(oslog::LogType::kFault)) {
      std::string fault = "Unable to format: ";
      // The format is the program's own, but escape it anyway: it is shown raw.
      for (const char* c = format != nullptr ? format : "(null)"; *c != '\0'; ++c) {
        unsigned char b = static_cast<unsigned char>(*c);
        fault += (b < 0x20 || b == 0x7f) ? '?' : static_cast<char>(b);
      }
      handle.send(oslog::LogType::kFault, fault);
    }
    if (toPrint) PrintLine("UNABLE TO FORMAT STRING");
  }
  errno = saved;
}

void Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, -1, format, args);
  va_end(args);
}

void LogPid(LogLevel level, pid_t pid, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(level, pid, format, args);
  va_end(args);
}

void LogText(LogLevel level, const char* text) {
  bool toSystemLog = ShouldSendToSystemLog(level);
  bool toPrint = ShouldPrint(level);
  if ((!toSystemLog && !toPrint) || text == nullptr) return;
  int saved = errno;
  oslog::SystemLog& handle = HalvorkLogHandle();
  if (toSystemLog && handle.typeEnabled(SystemLogType(level))) handle.send(SystemLogType(level), text);
  if (toPrint) PrintLine(text);
  errno = saved;
}

const char* ProcNameForPid(pid_t pid) {
  // A ring per thread: a name stays valid until this thread takes four more,
  // whatever other threads do.
  thread_local char names[4][kProcNameSize];
  thread_local unsigned counter = 0;
  // The prefix of LogPid takes a slot too, which leaves three for names among its arguments.
  char* buffer = names[counter++ % 4];
  // If the look-up writes nothing, the caller sees an empty name instead of the slot's previous
  // one.
  buffer[0] = '\0';
  sys::ProcessShortName(pid, buffer, kProcNameSize);
  return buffer;
}

int ClampedVsnprintf(char* buffer, std::size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  int n = std::vsnprintf(buffer, size, format, args);
  // vsnprintf answers the length it wanted: 10 characters into a buffer of 8 give n = 10, and the
  // answer is 7.
  if (n < 0 || static_cast<std::size_t>(n) >= size) return static_cast<int>(size - 1);
  return n;
}

int ClampedSnprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = ClampedVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}
