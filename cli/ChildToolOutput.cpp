#include "cli/ChildToolOutput.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/BoundedToolRun.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/sys/ScopedFd.h"

namespace {

constexpr std::int32_t kFallbackMaxProcs = 1064;

// What the blocks on the reading queue share with the caller.
struct ReadState {
  std::string* output;
  std::int64_t count = 0;
  bool drained = false;
};

// Reads what is there now, until the pipe is empty or closed.
void ReadAvailable(int fd, ReadState& state) {
  state.count += ReadAvailableToolOutput(fd, *state.output).bytes;
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

}  // namespace

std::int64_t ReadChildOutput(pid_t pid, int stdoutFd, int stderrFd, std::string& output) {
  ScopedFd owned[2] = {ScopedFd(stdoutFd), ScopedFd(stderrFd)};
  if (pid <= 0) return 0;
  auto queue =
      dispatch::Queue::createSerial("com.quennet.halvork.readchildren", dispatch::Qos::kUserInitiated);
  auto state = std::make_shared<ReadState>();
  state->output = &output;
  auto cancelled = dispatch::Semaphore::create(0);
  std::shared_ptr<dispatch::ReadSource> sources[2];
  int fds[2] = {stdoutFd, stderrFd};
  for (int i = 0; i < 2; ++i) {
    SetNonBlocking(fds[i]);
    sources[i] = dispatch::ReadSource::create(fds[i], queue);
    if (!sources[i]) continue;
    int fd = fds[i];
    sources[i]->setEventHandler([state, fd] {
      if (!state->drained) ReadAvailable(fd, *state);
    });
    sources[i]->setCancelHandler([cancelled] { cancelled->signal(); });
    sources[i]->resume();
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  queue->sync([&] {
    for (auto& source : sources) {
      if (source) source->cancel();
    }
    // Still non-blocking: what is left is read, but a pipe that a background
    // grandchild keeps open cannot hold the drain.
    ReadAvailable(stdoutFd, *state);
    ReadAvailable(stderrFd, *state);
    state->drained = true;
  });
  // The descriptors are closed only once no source can touch them any more,
  // and before returning, so the caller never sees their numbers reused.
  for (int i = 0; i < 2; ++i) {
    if (sources[i]) cancelled->wait(dispatch::kForever);
    owned[i].reset();
  }
  return state->count;
}

std::int32_t GetMaxProcs() {
  static std::once_flag once;
  static std::int32_t maxProcs = kFallbackMaxProcs;
  std::call_once(once, [] {
    std::ifstream limit("/proc/sys/kernel/pid_max");
    long value = 0;
    if (limit >> value && value > 0 && value <= INT32_MAX) {
      maxProcs = static_cast<std::int32_t>(value);
      return;
    }
    int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "sysctl KERN_MAXPROC: %s\n", std::strerror(error));
  });
  return maxProcs;
}
