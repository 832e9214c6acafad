// Saves every process-wide setting of the logging channel and puts it back
// when it goes: where messages are printed, from which level, whether they
// also reach the system log, and the preference flags that decide what the
// readers log. A test then changes any of them freely and leaves none
// behind for the next test of its binary. Only for tests that link the core
// library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/GlobalPreferences.h"
#include "core/Log.h"

namespace testsupport {

class LogGlobalsGuard {
 public:
  LogGlobalsGuard() = default;
  ~LogGlobalsGuard() {
    gLogToSystemLog = toSystemLog_;
    gLogToStderr = toStderr_;
    gLogLevel = level_;
    gLogFile = file_;
    global_preferences.flags = preferenceFlags_;
  }
  LogGlobalsGuard(const LogGlobalsGuard&) = delete;
  LogGlobalsGuard& operator=(const LogGlobalsGuard&) = delete;

 private:
  std::uint8_t toSystemLog_ = gLogToSystemLog;
  std::uint8_t toStderr_ = gLogToStderr;
  std::int32_t level_ = gLogLevel;
  FILE* file_ = gLogFile;
  std::uint8_t preferenceFlags_ = global_preferences.flags;
};

// Everything a stream opened for update holds, from its start.
inline std::string ReadWholeStream(FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

// A file for a capture to point the print stream at; what forked children
// print lands there too. Declared before the capture's LogGlobalsGuard, it
// closes only after the settings are back, so no message goes to a closed
// stream.
class CaptureFile {
 public:
  CaptureFile() : file_(std::tmpfile()) {}
  ~CaptureFile() { std::fclose(file_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  FILE* file() const { return file_; }
  // Everything written so far.
  std::string text() const { return ReadWholeStream(file_); }

 private:
  FILE* file_;
};

}  // namespace testsupport
