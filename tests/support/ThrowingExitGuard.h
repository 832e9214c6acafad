// Runs command-line code in-process: while the guard lives, the command
// line's exit hook throws ExitCalled instead of ending the process, so a test
// catches the status. Afterwards the hook, every logging setting (through
// LogGlobalsGuard) and the sampling switches the command line writes are as
// they were. Only for tests that link the command-line library.
#pragma once

#include <cstdint>

#include "cli/Options.h"
#include "core/HvSamplingSwitches.h"
#include "tests/support/LogGlobalsGuard.h"

namespace testsupport {

struct ExitCalled {
  int status;
};

inline void ThrowingExit(int status) {
  throw ExitCalled{status};
}

class ThrowingExitGuard {
 public:
  ThrowingExitGuard() { gCommandLineExitHook = ThrowingExit; }
  ~ThrowingExitGuard() {
    gCommandLineExitHook = exitHook_;
    gNoThrottle = noThrottle_;
    gNoProcessingWhileSampling = noProcessingWhileSampling_;
  }
  ThrowingExitGuard(const ThrowingExitGuard&) = delete;
  ThrowingExitGuard& operator=(const ThrowingExitGuard&) = delete;

 private:
  LogGlobalsGuard logGlobals_;
  CommandLineExitHook exitHook_ = gCommandLineExitHook;
  std::uint8_t noThrottle_ = gNoThrottle;
  std::uint8_t noProcessingWhileSampling_ = gNoProcessingWhileSampling;
};

}  // namespace testsupport
