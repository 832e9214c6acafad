/*
 * Compares the socket-activation variables with this process to tell whether they were meant for
 * it.
 */
#include "platform/sys/ServiceManager.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace sys {

bool StartedByServiceManager() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || *pid == '\0' || *fds == '\0') return false;
  char* end = nullptr;
  long listenPid = std::strtol(pid, &end, 10);
  // Children inherit the environment, so a LISTEN_PID that names a parent must not count.
  if (*end != '\0' || listenPid != static_cast<long>(::getpid())) return false;
  long count = std::strtol(fds, &end, 10);
  return *end == '\0' && count >= 0;
}

}  // namespace sys
