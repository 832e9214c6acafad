/*
 * Gives the tools common endings: help and reports go to standard output, complaints to standard
 * error, and the functions that end a run return its exit code.
 */
#include "tools/toolkit/Command.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "tools/toolkit/TargetProcess.h"

namespace toolkit {

bool PrintedHelp(int argc, char** argv, const char* usageLine, const char* help) {
  if (argc != 2 || std::string_view(argv[1]) != "--help") return false;
  std::fputs(usageLine, stdout);
  std::fputs(help, stdout);
  return true;
}

int UsageError(const char* usageLine) {
  std::fputs(usageLine, stderr);
  return kExitUsage;
}

int TargetUnreadable(const char* tool, pid_t pid, const Status& failure) {
  // A process on its way out answers ESRCH before its entry goes.
  if (failure.error() == ENOENT || failure.error() == ESRCH) {
    std::fprintf(stderr, "%s: no process %d\n", tool, pid);
  } else {
    std::fprintf(stderr, "%s: %s\n", tool, failure.describe().c_str());
  }
  return kExitTargetUnreadable;
}

int WriteReport(const std::string& report) {
  std::fwrite(report.data(), 1, report.size(), stdout);
  // fwrite may only fill the buffer, so a full disk can show first at fflush; ferror also catches
  // a write that failed earlier.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitOutput;
}

}  // namespace toolkit
