// The command-line role after start-up: parse, settle the preferences,
// validate and run exactly one mode.
#pragma once

#include <memory>

#include "platform/calyxon/KvSamplePrintOptions.h"

// Parses argv from its second word into a fresh settings record and
// printOptions, validates, and runs the chosen mode, which ends the process
// or answers the exit status. Refusals end the process with their status
// (64, 69, 77) through CommandLineExit.
int RunCommandLine(int argc, char** argv, std::shared_ptr<KvSamplePrintOptions> printOptions);
