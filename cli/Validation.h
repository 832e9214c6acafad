// The steps between parsing and the one mode: reconciling the datastore path
// with the input and output paths, settling the preference bits, refusing
// combinations of options that cannot work together, registering extra
// symbol locations, and choosing the mode. Main thread only.
#pragma once

#include "cli/CommandLineSettings.h"
#include "cli/Modes.h"
#include "platform/calyxon/KvSamplePrintOptions.h"

// The preference loader of an ordinary command-line run: command_line set,
// avoid_affecting_audio and no_tessium cleared, symbolicate exactly when
// /var/db/.halvork_enable_symbolication exists. Nothing else is touched.
void InitCommandLinePreferences();

// Runs the steps in order and answers the mode to enter. A refused
// combination logs its message and exits (64; 69 for the sleep/wake-failure
// and watchdog inputs; 77 when the automated-reporting options are used
// without root) through CommandLineExit. Sets up the SIGINFO wait on the way
// when "-siginfo" asks for it and the mode is not a microkestrom one.
CommandLineMode ValidateAndSelectMode(CommandLineSettings& settings, KvSamplePrintOptions& printOptions,
                                      const char* programPath);
