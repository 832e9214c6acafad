#include "platform/dispatch/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace dispatch::internal {
namespace {

thread_local CurrentScope* tCurrent = nullptr;

// Signals the kernel raises in the faulting thread itself; blocking them
// would only turn a fault into a silent kill.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// Nice offsets from the main thread's nice level, by class.
int NiceOffset(Qos qos) {
  switch (qos) {
    case Qos::kBackground:
      return 10;  // SCHED_IDLE decides; the nice level only matters if that is refused
    case Qos::kUtility:
      return 5;
    case Qos::kDefault:
      return 0;
    case Qos::kUserInitiated:
      return -2;
    case Qos::kUserInteractive:
      return -4;
  }
  return 0;
}

void ApplyQos(Qos qos) {
  if (qos == Qos::kBackground) {
    sched_param param{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
  }
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) return;
  int nice = std::clamp(base + NiceOffset(qos), -20, 19);
  // Raising above the process's level needs CAP_SYS_NICE; without it the
  // thread simply keeps the inherited level.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

struct ThreadStart {
  char name[16];
  Qos qos;
  std::function<void()> body;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  (void)pthread_setname_np(pthread_self(), start->name);
  ApplyQos(start->qos);
  start->body();
  return nullptr;
}

}  // namespace

bool StartThread(const char* name, Qos qos, std::function<void()> body) {
  // The new thread inherits the creator's mask, so it starts with the
  // signals blocked and there is no window in which it could take one.
  sigset_t all;
  sigfillset(&all);
  for (int signo : kSynchronousSignals) sigdelset(&all, signo);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &all, &saved);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{{}, qos, std::move(body)};
  std::snprintf(start->name, sizeof start->name, "%s", name);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (error != 0) {
    delete start;
    errno = error;
    return false;
  }
  return true;
}

CurrentScope::CurrentScope(const Queue* queue) : queue_(queue), outer_(tCurrent) {
  tCurrent = this;
}

CurrentScope::~CurrentScope() {
  tCurrent = outer_;
}

const CurrentScope* CurrentScope::Innermost() {
  return tCurrent;
}

bool CurrentScope::IsCurrent(const Queue* queue) {
  for (CurrentScope* scope = tCurrent; scope != nullptr; scope = scope->outer_) {
    if (scope->queue_ == queue) return true;
  }
  return false;
}

}  // namespace dispatch::internal

namespace dispatch {

Qos CurrentQos() {
  const internal::CurrentScope* innermost = internal::CurrentScope::Innermost();
  return innermost ? innermost->queue()->qos() : Qos::kDefault;
}

}  // namespace dispatch
