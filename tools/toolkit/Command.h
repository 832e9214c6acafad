// The command-line ends every tool shares: help, usage errors, failures to
// read the target, and writing the report.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/sys/Status.h"

namespace toolkit {

// True, after printing the usage line and the help on standard output, when
// the only argument is "--help".
bool PrintedHelp(int argc, char** argv, const char* usageLine, const char* help);

// The usage line on standard error; answers kExitUsage.
int UsageError(const char* usageLine);

// "TOOL: no process PID" for a process that does not exist (or no longer),
// else the failure; on standard error. Answers kExitTargetUnreadable.
int TargetUnreadable(const char* tool, pid_t pid, const Status& failure);

// The whole report on standard output; kExitOk, or kExitOutput when it
// could not be written.
int WriteReport(const std::string& report);

}  // namespace toolkit
