// MainLoop() never returns, so each test runs it in a forked child.
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/Semaphore.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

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

TEST(MainLoop, RunsMainQueueWorkInOrderOnTheMainThread) {
  int result = RunInChild([]() -> int {
    auto& main = Queue::Main();
    auto order = std::make_shared<std::vector<int>>();  // touched only on the main queue
    // Queued before the loop runs; they wait for it.
    for (int i = 0; i < 3; ++i) main->async([=] { order->push_back(i); });
    // Queued from another thread while the loop runs, and one sync() from there.
    Queue::Global(Qos::kDefault)->async([=] {
      main->async([=] { order->push_back(3); });
      bool ranInSync = false;
      main->sync([&] {
        order->push_back(4);
        ranInSync = main->isCurrent();
      });
      main->async([=] {
        bool onMain = gettid() == getpid();
        bool inOrder = *order == std::vector<int>{0, 1, 2, 3, 4};
        ExitChild(!onMain ? 11 : !inOrder ? 12 : !ranInSync ? 13 : 0);
      });
    });
    Queue::Global(Qos::kDefault)->asyncAfter(After(5s), [] { ExitChild(10); });
    MainLoop();
  });
  EXPECT_EQ(result, 0);
}

TEST(MainLoop, MainQueueWorkCanWaitForOtherQueues) {
  int result = RunInChild([]() -> int {
    auto serial = Queue::createSerial("test.fromMain", Qos::kUtility);
    Queue::Main()->async([serial] {
      int value = 0;
      serial->sync([&] { value = 42; });
      Semaphore done(0);
      serial->async([&] { done.signal(); });
      ExitChild(value == 42 && done.wait(After(5s)) ? 0 : 11);
    });
    MainLoop();
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace dispatch
