// Always-on checks for broken invariants of the platform layers: what the
// code itself guarantees, never what the outside world controls (a process
// that exits, a damaged file). A failed check says which invariant broke,
// where, and aborts.
#pragma once

namespace sys::internal {
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
}  // namespace sys::internal

#define HV_CHECK(condition, ...)                                                 \
  do {                                                                           \
    if (!(condition)) [[unlikely]]                                               \
      ::sys::internal::CheckFailed(__FILE__, __LINE__, #condition, __VA_ARGS__); \
  } while (false)

// For a path that cannot be reached while the invariants hold.
#define HV_FATAL(...) ::sys::internal::CheckFailed(__FILE__, __LINE__, nullptr, __VA_ARGS__)
