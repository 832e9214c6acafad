// Runs the command line's parser and validation in-process: the exit hook is
// replaced by one that throws, and the printed copy of every message is
// captured, so a test sees the status, the messages and the settings left.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLineSettings.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/Validation.h"
#include "core/GlobalPreferences.h"
#include "core/HvSamplingSwitches.h"
#include "core/Log.h"
#include "platform/calyxon/KvSamplePrintOptions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrowingExitGuard.h"

namespace clitest {

using testsupport::ExitCalled;

// Argument words in writable storage, as the parser may cut a trailing "/"
// or "$" in place; they live as long as the settings that point into them.
class Argv {
 public:
  explicit Argv(const std::vector<std::string>& words) {
    storage_.push_back(std::make_unique<std::string>("halvork"));
    for (const std::string& w : words) storage_.push_back(std::make_unique<std::string>(w));
    for (auto& s : storage_) pointers_.push_back(s->data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::unique_ptr<std::string>> storage_;
  std::vector<char*> pointers_;
};

// Swaps the exit hook and the print stream for the life of the object and
// puts back the process-wide switches the command line writes.
class CommandLineHarness {
 public:
  CommandLineHarness() {
    gNoThrottle = 0;
    gNoProcessingWhileSampling = 0;
    global_preferences.flags = 0;
  }

  std::string log() const { return log_.printed(); }

 private:
  testsupport::ThrowingExitGuard exitGuard_;
  testsupport::LogCapture log_{testsupport::LogCapture::Levels::kEvery};
};

// What one parse left behind.
struct ParseOutcome {
  std::optional<int> exitStatus;
  std::string log;
  CommandLineSettings settings;
  std::shared_ptr<KvSamplePrintOptions> printOptions;
  std::unique_ptr<Argv> argv;
  // The process-wide switches as the parse left them.
  std::uint8_t logToSystemLog = 0;
  std::uint8_t logToStderr = 0;
  std::uint8_t noThrottle = 0;
  std::uint8_t noProcessingWhileSampling = 0;
  // Filled by ParseAndValidate: the mode chosen and the preference bits.
  std::optional<CommandLineMode> mode;
  std::uint8_t preferenceFlags = 0;
};

// Parses the words with a fresh print options object (heavy order, as the
// command-line role creates it) that prepare may change first.
template <typename Prepare>
ParseOutcome Parse(const std::vector<std::string>& words, Prepare prepare, bool validate = false) {
  ParseOutcome outcome;
  CommandLineHarness harness;
  outcome.argv = std::make_unique<Argv>(words);
  outcome.printOptions = KvSamplePrintOptions::create();
  outcome.printOptions->setPrintHeavyStacks(true);
  prepare(*outcome.printOptions);
  try {
    ParseCommandLine(outcome.argv->argc(), outcome.argv->argv(), outcome.settings, *outcome.printOptions);
    if (validate)
      outcome.mode = ValidateAndSelectMode(outcome.settings, *outcome.printOptions, "/usr/sbin/halvork");
  } catch (const ExitCalled& exit) {
    outcome.exitStatus = exit.status;
  }
  outcome.preferenceFlags = global_preferences.flags;
  outcome.logToSystemLog = gLogToSystemLog;
  outcome.logToStderr = gLogToStderr;
  outcome.noThrottle = gNoThrottle;
  outcome.noProcessingWhileSampling = gNoProcessingWhileSampling;
  outcome.log = harness.log();
  return outcome;
}

inline ParseOutcome Parse(const std::vector<std::string>& words) {
  return Parse(words, [](KvSamplePrintOptions&) {});
}

// Parses, then runs the validation steps and mode selection.
inline ParseOutcome ParseAndValidate(const std::vector<std::string>& words) {
  return Parse(
      words, [](KvSamplePrintOptions&) {}, true);
}

inline bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace clitest
