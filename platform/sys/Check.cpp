/*
 * Prints where an invariant broke and why as one line on stderr, then aborts, so no caller resumes
 * after it.
 */
#include "platform/sys/Check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sys::internal {

void CheckFailed(const char* file, int line, const char* condition, const char* format, ...) {
  // HV_FATAL passes null: it has no condition text to quote.
  if (condition != nullptr) {
    std::fprintf(stderr, "%s:%d: check failed (%s): ", file, line, condition);
  } else {
    std::fprintf(stderr, "%s:%d: ", file, line);
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sys::internal
