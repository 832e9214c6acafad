// Points the logging channel's print stream at a file for one test and puts
// every setting back afterwards. Only for tests that link the core library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Log.h"

namespace testsupport {

class LogCapture {
 public:
  enum class Levels { kAsSet, kEvery };

  // kEvery also turns printing on at every level, system log off.
  explicit LogCapture(Levels levels = Levels::kAsSet) : file_(std::tmpfile()) {
    saved_ = {gLogToSystemLog, gLogToStderr, gLogLevel, gLogFile};
    gLogFile = file_;
    if (levels == Levels::kEvery) {
      gLogToSystemLog = 0;
      gLogToStderr = 1;
      gLogLevel = 0;
    }
  }
  ~LogCapture() {
    gLogToSystemLog = saved_.toSystemLog;
    gLogToStderr = saved_.toStderr;
    gLogLevel = saved_.level;
    gLogFile = saved_.file;
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything printed so far.
  std::string printed() {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  struct Saved {
    std::uint8_t toSystemLog;
    std::uint8_t toStderr;
    std::int32_t level;
    FILE* file;
  } saved_{};
  FILE* file_;
};

}  // namespace testsupport
