// The modes of the command line. Exactly one runs per command-line run,
// chosen after the options are validated; each ends the process (through
// ExitProcess) or parks the main thread for good, so none returns to its
// caller in a finished build. A mode that does return hands back the exit
// status of the run.
#pragma once

#include "cli/CommandLineSettings.h"
#include "platform/calyxon/KvSamplePrintOptions.h"

// The mode that validation chose.
enum class CommandLineMode {
  kSaveMicrokestroms,   // copy the system's microkestroms into a datastore file
  kMicrokestromReport,  // a report of microkestroms, live or from a datastore
  kInputFileReport,     // a report from an input file or the kernel's boot profile
  kLiveSampling,        // the live road: a live run, the shutdown stall or "-wake"
};

const char* CommandLineModeName(CommandLineMode mode);

int RunSaveMicrokestroms(CommandLineSettings& settings, KvSamplePrintOptions& printOptions);
int RunMicrokestromReport(CommandLineSettings& settings, KvSamplePrintOptions& printOptions);
// A report from the input file, or from the boot profile with "-bootProfile".
int RunInputFileReport(CommandLineSettings& settings, KvSamplePrintOptions& printOptions);
// The live road; it enters the shutdown-stall mode itself.
int RunLiveSampling(CommandLineSettings& settings, KvSamplePrintOptions& printOptions);
int RunShutdownStall(CommandLineSettings& settings, KvSamplePrintOptions& printOptions);

// Holds a live run's report back until SIGINFO (SIGUSR1 on Linux) arrives:
// creates reportWaitGroup, entered once, and its signal source.
void SetUpReportWaitForSiginfo();
