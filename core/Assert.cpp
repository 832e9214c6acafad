/*
 * Builds the assertion text in one static buffer and passes it to the crash annotation; a failure
 * is also logged and then aborts. Each new text overwrites the last.
 */
#include "core/Assert.h"

#include <cstdlib>

#include "platform/sys/CrashAnnotation.h"

namespace {
char gAssertionMessage[kAssertionMessageSize];
}

int SetAssertionMessageV(const char* function, const char* file, int line, const char* format, va_list args) {
  int n = ClampedSnprintf(gAssertionMessage, sizeof gAssertionMessage, "Assertion Failed %s %s:%d ", function,
                          file, line);
  // The reason starts on the prefix's terminating NUL: a 30-character prefix puts it at index 30
  // with 994 bytes left.
  if (n >= 1 && n <= static_cast<int>(sizeof gAssertionMessage) - 1) {
    n = ClampedVsnprintf(gAssertionMessage + n, sizeof gAssertionMessage - static_cast<std::size_t>(n),
                         format, args);
  }
  sys::SetCrashMessage(gAssertionMessage);
  return n;
}

int SetAssertionMessage(const char* function, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = SetAssertionMessageV(function, file, line, format, args);
  va_end(args);
  return n;
}

const char* AssertionMessage() {
  return gAssertionMessage;
}

void AssertionFailure(const char* function, const char* file, int line, pid_t pid, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // LogV consumes args, so the second formatting needs a copy taken before that call.
  va_list copy;
  va_copy(copy, args);
  LogV(LogLevel::kError, pid, format, args);
  SetAssertionMessageV(function, file, line, format, copy);
  va_end(copy);
  va_end(args);
  std::abort();
}
