// Points the logging channel's print stream at a file for one test and puts
// every setting back afterwards. Only for tests that link the core library.
#pragma once

#include <string>

#include "core/Log.h"
#include "tests/support/LogGlobalsGuard.h"

namespace testsupport {

class LogCapture {
 public:
  enum class Levels { kAsSet, kEvery };

  // kEvery also turns printing on at every level, system log off.
  explicit LogCapture(Levels levels = Levels::kAsSet) {
    gLogFile = capture_.file();
    if (levels == Levels::kEvery) {
      gLogToSystemLog = 0;
      gLogToStderr = 1;
      gLogLevel = 0;
    }
  }

  // Everything printed so far.
  std::string printed() const { return capture_.text(); }

 private:
  CaptureFile capture_;
  LogGlobalsGuard globals_;
};

}  // namespace testsupport
