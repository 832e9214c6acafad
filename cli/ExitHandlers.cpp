/*
 * Turns the termination signals into handler calls on a dispatch queue. Each signal gets a source,
 * is blocked, and only then has its source resumed and stored in a process-wide list under a
 * mutex. The ready-made handlers take the signal number from the source's handle. Restoring resets
 * the default actions before unblocking, so a signal still pending then ends the process.
 */
#include "cli/ExitHandlers.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "core/Assert.h"
#include "core/Log.h"
#include "core/ProcessExit.h"
#include "platform/dispatch/Dispatch.h"

namespace {

// The sources are never released.
std::mutex gSourcesLock;
// Allocated once and never deleted, so no static destructor can tear sources down during exit.
std::vector<std::shared_ptr<dispatch::SignalSource>>& Sources() {
  static auto* sources = new std::vector<std::shared_ptr<dispatch::SignalSource>>;
  return *sources;
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kTerminationSignals) sigaddset(&set, signo);
  return set;
}

void SignalSourceFired(const std::shared_ptr<dispatch::SignalSource>& source, const ExitHandler& handler) {
  handler(*source);
}

void RegisterExitHandlersBlockInvoke(int signo, const ExitHandler& handler) {
  auto source =
      dispatch::SignalSource::create(signo, dispatch::Queue::Global(dispatch::Qos::kUserInitiated, true));
  if (!source) HV_ASSERT_FAIL(-1, "%s: unable to allocate source", "source");
  dispatch::BlockSignal(signo);
  // The source holds its handler, so capturing a shared pointer here would make the source own
  // itself.
  std::weak_ptr<dispatch::SignalSource> weak = source;
  source->setEventHandler([weak, handler] {
    if (auto strong = weak.lock()) SignalSourceFired(strong, handler);
  });
  source->resume();
  std::lock_guard<std::mutex> guard(gSourcesLock);
  Sources().push_back(std::move(source));
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RestoreTerminationSignals() {
  for (int signo : kTerminationSignals) ::signal(signo, SIG_DFL);
  sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void RegisterExitHandlers(ExitHandler handler) {
  for (int signo : kTerminationSignals) RegisterExitHandlersBlockInvoke(signo, handler);
}

// The descriptor is captured by number, not duplicated, so it must stay open as long as the
// handler can run.
ExitHandler ForwardSignalToChild(int childPidfd) {
  return [childPidfd](dispatch::SignalSource& source) {
    // A child already gone is no failure.
    ::syscall(SYS_pidfd_send_signal, childPidfd, static_cast<int>(source.handle()), nullptr, 0);
  };
}

void ExitOnSignal(dispatch::SignalSource& source) {
  Log(LogLevel::kInfo, "Received signal %ld, exiting", static_cast<long>(source.handle()));
  ExitProcess(0);
}
