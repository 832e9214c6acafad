#include "cli/CommandLineRole.h"

#include "core/Log.h"

int RunCommandLineRole(int, char**) {
  Log(LogLevel::kError, "The command line of halvork is not part of this build");
  return 69;
}
