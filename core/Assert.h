// Assertions for broken invariants: the reason is logged at level error,
// recorded in the crash annotation, and the process aborts. Never used for
// something the outside world controls.
#pragma once

#include <sys/types.h>

#include "core/Log.h"

// The size of the assertion text kept for the crash collector.
inline constexpr std::size_t kAssertionMessageSize = 1024;

// Records "Assertion Failed FUNCTION FILE:LINE " plus the reason in the crash
// annotation; returns the count of the last formatting step.
int SetAssertionMessage(const char* function, const char* file, int line, const char* format, ...)
    HV_PRINTF(4, 5);
int SetAssertionMessageV(const char* function, const char* file, int line, const char* format, va_list args);
// The recorded text (for tests and the crash collector).
const char* AssertionMessage();

// Logs, records and aborts. The reason format starts "%s: " with the failed
// condition or the missing object's name as its first argument.
[[noreturn]] void AssertionFailure(const char* function, const char* file, int line, pid_t pid,
                                   const char* format, ...) HV_PRINTF(5, 6);

#define HV_ASSERT_FAIL(pid, ...) ::AssertionFailure(__func__, __FILE_NAME__, __LINE__, (pid), __VA_ARGS__)
// Aborts when cond is false; the reason is the rest of the arguments.
#define HV_ASSERT(cond, ...)                      \
  do {                                            \
    if (!(cond)) HV_ASSERT_FAIL(-1, __VA_ARGS__); \
  } while (0)
