// A halvork start-up with a probe in place of the command line, so the
// re-execution road can be driven and observed from outside.
//
//   startup_probe [-noIPC] exit N      prints its bootstrap variable, exits N
//   startup_probe [-noIPC] kill SIG    prints it, then raises SIG
//   startup_probe [-noIPC] wait        prints "ready", then sleeps until a signal ends it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/Startup.h"

namespace {

int ProbeRole(int argc, char** argv) {
  const char* bootstrap = std::getenv("ZELQ_NULL_BOOTSTRAP");
  std::printf("probe pid=%d ppid=%d bootstrap=%s\n", ::getpid(), ::getppid(),
              bootstrap ? bootstrap : "(unset)");
  std::fflush(stdout);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "exit") == 0) return std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "kill") == 0) ::raise(std::atoi(argv[i + 1]));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "wait") == 0) {
      std::printf("ready\n");
      std::fflush(stdout);
      for (;;) ::pause();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  HalvorkMain(argc, argv, ProbeRole);
}
