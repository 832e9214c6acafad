// Each test runs in a forked child that has not touched the concurrency layer
// before, so the test runner's own signals keep their defaults and the child
// can block signals before the layer starts any thread.
#include "platform/dispatch/Source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Signals.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

Time Soon() {
  return After(5s);
}

// The child's exit status (its body's result), or 128 + the signal that ended it.
// Ends the child at once, without the exit-time pause a sanitizer may add.
[[noreturn]] void ExitChild(int status) {
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

int RunInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) ExitChild(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SignalSource, ReceivesSignalsSentByKillWhileAllThreadsBlockThem) {
  int result = RunInChild([] {
    // Main blocks before any thread exists; the layer's threads start blocked.
    if (!BlockSignal(SIGINT) || !BlockSignal(SIGTERM)) return 10;
    auto& queue = Queue::Global(Qos::kUserInitiated, true);
    // Busy threads of the layer that must not take the signals themselves.
    auto release = Semaphore::create(0);
    auto busy = Semaphore::create(0);
    for (int i = 0; i < 4; ++i) {
      queue->async([=] {
        busy->signal();
        release->wait(After(10s));
      });
    }
    for (int i = 0; i < 4; ++i) {
      if (!busy->wait(Soon())) return 11;
    }
    auto interrupts = Semaphore::create(0);
    auto terminations = Semaphore::create(0);
    auto sigint = SignalSource::create(SIGINT, queue);
    auto sigterm = SignalSource::create(SIGTERM, queue);
    if (!sigint || !sigterm) return 12;
    if (sigint->handle() != SIGINT || sigterm->handle() != SIGTERM) return 13;
    sigint->setEventHandler([=] { interrupts->signal(); });
    sigterm->setEventHandler([=] { terminations->signal(); });
    sigint->resume();
    sigterm->resume();
    if (kill(getpid(), SIGINT) != 0 || kill(getpid(), SIGTERM) != 0) return 14;
    if (!interrupts->wait(Soon())) return 15;
    if (!terminations->wait(Soon())) return 16;
    // A second delivery of the same signal reaches the source again.
    if (kill(getpid(), SIGINT) != 0) return 17;
    if (!interrupts->wait(Soon())) return 18;
    for (int i = 0; i < 4; ++i) release->signal();
    return 0;
  });
  // 128 + SIGINT or SIGTERM means a thread took a signal with its default action.
  EXPECT_EQ(result, 0);
}

TEST(SignalSource, ASignalBeforeResumeIsKeptAndCancelStopsDelivery) {
  int result = RunInChild([] {
    if (!BlockSignal(SIGUSR1)) return 10;
    auto queue = Queue::createSerial("test.signal", Qos::kDefault);
    auto source = SignalSource::create(SIGUSR1, queue);
    if (!source) return 11;
    auto fired = Semaphore::create(0);
    auto cancelled = Semaphore::create(0);
    source->setEventHandler([=] { fired->signal(); });
    source->setCancelHandler([=] { cancelled->signal(); });
    if (kill(getpid(), SIGUSR1) != 0) return 12;
    // Nothing before resume...
    if (fired->wait(After(30ms))) return 13;
    source->resume();
    // ...but the signal is not lost.
    if (!fired->wait(Soon())) return 14;
    source->cancel();
    if (!cancelled->wait(Soon())) return 15;
    // Still blocked after the source is gone: the process lives on.
    if (kill(getpid(), SIGUSR1) != 0) return 16;
    if (fired->wait(After(30ms))) return 17;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST(SignalSource, CreateBlocksTheSignalAndUndoesIgnoring) {
  int result = RunInChild([] {
    // Neither blocked nor wanted before: ignored, and nothing blocked in main.
    signal(SIGHUP, SIG_IGN);
    auto source = SignalSource::create(SIGHUP, Queue::Global(Qos::kDefault));
    if (!source) return 10;
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (!sigismember(&mask, SIGHUP)) return 11;
    auto fired = Semaphore::create(0);
    source->setEventHandler([=] { fired->signal(); });
    source->resume();
    if (kill(getpid(), SIGHUP) != 0) return 12;
    return fired->wait(Soon()) ? 0 : 13;
  });
  EXPECT_EQ(result, 0);
}

TEST(SignalSource, RefusesSignalsThatCannotBeCaught) {
  for (int signo : {0, SIGKILL, SIGSTOP, NSIG}) {
    errno = 0;
    EXPECT_FALSE(SignalSource::create(signo, Queue::Global(Qos::kDefault))) << signo;
    EXPECT_EQ(errno, EINVAL) << signo;
  }
}

TEST(Threads, LayerThreadsStartWithAsynchronousSignalsBlocked) {
  int result = RunInChild([] {
    // The main thread blocks nothing; each layer thread must still block all.
    auto checked = Semaphore::create(0);
    auto ok = std::make_shared<std::atomic<bool>>(true);
    for (Qos qos :
         {Qos::kBackground, Qos::kUtility, Qos::kDefault, Qos::kUserInitiated, Qos::kUserInteractive}) {
      Queue::Global(qos)->async([=] {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE}) {
          if (!sigismember(&mask, signo)) *ok = false;
        }
        if (sigismember(&mask, SIGSEGV)) *ok = false;  // a fault must still kill
        checked->signal();
      });
    }
    for (int i = 0; i < 5; ++i) {
      if (!checked->wait(Soon())) return 10;
    }
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    if (sigismember(&mine, SIGINT)) return 11;  // the caller's mask is left alone
    return ok->load() ? 0 : 12;
  });
  EXPECT_EQ(result, 0);
}

TEST(ResetSignalsForChild, ClearsMaskAndDispositions) {
  int result = RunInChild([] {
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, [](int) {});
    if (!BlockSignal(SIGTERM)) return 10;
    ResetSignalsForChild();
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int signo = 1; signo < 32; ++signo) {
      if (sigismember(&mask, signo)) return 20 + signo;
    }
    for (int signo : {SIGUSR1, SIGUSR2, SIGTERM}) {
      struct sigaction action {};
      sigaction(signo, nullptr, &action);
      if (action.sa_handler != SIG_DFL) return 60 + signo;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace dispatch
