// The logging channel of halvork. Every message of every subsystem goes
// through it: one copy may go to the system log, another is printed as a
// plain line to the print stream. Four process-wide settings decide which
// copies are made; main writes them before any other thread exists.
//
// Formats are the program's own; outside text (process names, paths, client
// strings) only ever travels as an argument. Control bytes (0x00-0x1F, 0x7F)
// inside string and character arguments are escaped as \xHH in both copies,
// so no process can forge log lines. errno is preserved across every call.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#define HV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

enum class LogLevel : int { kDebug = 0, kInfo = 1, kDefault = 2, kError = 3, kFault = 4 };

extern std::uint8_t gLogToSystemLog;  // send debug..error to the system log (faults always go)
extern std::uint8_t gLogToStderr;     // print messages at or above gLogLevel
extern std::int32_t gLogLevel;        // print threshold, 2 until "-debug" lowers it
extern FILE* gLogFile;                // print stream; null = standard error

// A message without a process.
void Log(LogLevel level, const char* format, ...) HV_PRINTF(2, 3);
// A message about one process: with pid >= 0 the text starts "name [pid]: ".
void LogPid(LogLevel level, pid_t pid, const char* format, ...) HV_PRINTF(3, 4);
void LogV(LogLevel level, pid_t pid, const char* format, va_list args);
// A long text of the program's own (the usage text), sent and printed as it
// stands: no formatting, no escaping, never cut.
void LogText(LogLevel level, const char* text);

// Formats like vsnprintf into an unbounded string with the channel's rules:
// string and character arguments have their control bytes escaped; %n and
// unknown conversions fail (returns false).
bool FormatLogMessage(std::string& out, const char* format, va_list args);

// The short name of a process in a buffer of the calling thread's own ring of
// four, so one message may name up to four processes. Empty when the process
// is gone; "kernel" for pid 0.
const char* ProcNameForPid(pid_t pid);

// vsnprintf that answers the count actually stored: the formatted length when
// it fits, else size - 1; 0 for size 0; size - 1 for a formatting error.
int ClampedVsnprintf(char* buffer, std::size_t size, const char* format, va_list args);
int ClampedSnprintf(char* buffer, std::size_t size, const char* format, ...) HV_PRINTF(3, 4);
