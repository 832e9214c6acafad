/*
 * Runs exit handlers only when the main thread, whose tid equals the pid, calls.
 */
#include "core/ProcessExit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

[[noreturn]] void ExitProcess(int status) {
  if (::gettid() == ::getpid()) std::exit(status);
  std::fflush(nullptr);
  ::_exit(status);
}
