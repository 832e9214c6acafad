// qorrin-collector: the statistics collector of this machine, run as root
// by its service unit (or by a test, directly).
//
//   qorrin-collector [--config PATH]
//
// Stops cleanly on SIGTERM or SIGINT, with every pending record written.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/qorrin/Collector.h"

namespace {

std::atomic<bool> gStop{false};

void OnStopSignal(int) {
  gStop.store(true);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the wait for events ends at once.
  for (int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

int Usage() {
  std::fprintf(stderr, "usage: qorrin-collector [--config PATH]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settings = qorrin::kCollectorSettingsPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      settings = argv[++i];
    } else {
      return Usage();
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "qorrin-collector: must run as root (it samples every process of the machine)\n");
    return 77;
  }
  InstallStopHandlers();
  return qorrin::RunCollector(settings, gStop);
}
