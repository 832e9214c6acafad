#include "platform/dispatch/Signals.h"

#include <signal.h>

#include <cerrno>

namespace dispatch {

bool BlockSignal(int signo) {
  if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) {
    errno = EINVAL;
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, signo) != 0) return false;
  int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    errno = error;
    return false;
  }
  return true;
}

void ResetSignalsForChild() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Dispositions first: once the mask is empty, a pending signal must meet
  // its default action, not a handler of the parent's.
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    (void)sigaction(signo, &action, nullptr);  // the C library's reserved signals refuse; fine
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace dispatch
