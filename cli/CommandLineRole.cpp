/*
 * Prepares the print options with heavy output as the starting value, then passes them on for
 * parsing, so options on the command line act on these defaults.
 */
#include "cli/CommandLineRole.h"

#include <sys/stat.h>

#include <memory>

#include "cli/CommandLine.h"
#include "platform/calyxon/KvSamplePrintOptions.h"

namespace {
constexpr const char* kFilterBackgroundThreadsMarker = "/var/db/.halvork_filter_out_background_threads";
constexpr int kBackgroundPriorityThreshold = 5;
}  // namespace

int RunCommandLineRole(int argc, char** argv) {
  auto printOptions = std::make_shared<KvSamplePrintOptions>();
  printOptions->setPrintHeavyStacks(true);
  struct stat st;
  // lstat does not follow links, so even a dangling symlink counts.
  if (::lstat(kFilterBackgroundThreadsMarker, &st) == 0) {
    printOptions->setOmitStacksBelowBasePriority(kBackgroundPriorityThreshold);
  }
  return RunCommandLine(argc, argv, printOptions);
}
