/*
 * Polls a child's pidfd and its two pipes together, appending output as it arrives while watching
 * for the child's end and the deadline. The order afterwards matters: kill the group if time ran
 * out, reap the child, then drain the pipes without blocking.
 */
#include "core/BoundedToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/sys/ScopedFd.h"

namespace {

constexpr std::size_t kChunk = 1023;

enum PollSlot : std::size_t { kChildSlot, kStdoutSlot, kStderrSlot, kSlotCount };

// Rounds up, so 0.4 ms left gives 1 and 0 means the deadline has come. A wait too long for an int
// is capped, and the caller's loop simply polls again.
int MillisecondsUntil(ToolDeadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
}

// Kills the group, and the child itself should it have no group of its own.
void KillToolGroup(pid_t pid, int pidfd) {
  ::kill(-pid, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

void AppendToolOutput(std::string& output, const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      output += "\\0";
    } else {
      output += data[i];
    }
  }
}

ToolOutputRead ReadAvailableToolOutput(int fd, std::string& output) {
  ToolOutputRead read;
  char buffer[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read;
    if (n <= 0) {
      read.ended = true;
      return read;
    }
    AppendToolOutput(output, buffer, static_cast<std::size_t>(n));
    // Counts raw bytes: a chunk of a, NUL, b adds 3 here but 4 characters to output.
    read.bytes += n;
  }
}

BoundedToolOutput ReadChildOutputUntil(pid_t pid, int pidfd, int stdoutFd, int stderrFd, std::string& output,
                                       ToolDeadline deadline) {
  // Ownership is taken before the pid check, so the early return closes all three descriptors too.
  ScopedFd child(pidfd);
  ScopedFd pipes[2] = {ScopedFd(stdoutFd), ScopedFd(stderrFd)};
  BoundedToolOutput result;
  if (pid <= 0) return result;
  pollfd slots[kSlotCount] = {{child.get(), POLLIN, 0}, {stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
  // The read loop stops at EAGAIN; on a blocking pipe it could wait past the deadline.
  for (ScopedFd& pipe : pipes) ::fcntl(pipe.get(), F_SETFL, O_NONBLOCK);
  for (;;) {
    int timeout = MillisecondsUntil(deadline);
    if (timeout == 0) {
      result.killed = true;
      break;
    }
    int ready = ::poll(slots, kSlotCount, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (std::size_t slot : {kStdoutSlot, kStderrSlot}) {
      if (slots[slot].revents == 0) continue;
      ToolOutputRead read = ReadAvailableToolOutput(slots[slot].fd, output);
      result.bytes += read.bytes;
      if (read.ended) slots[slot].fd = -1;  // poll skips it from now on
    }
    if (slots[kChildSlot].revents != 0) break;  // it has ended
  }
  // Killing comes before waitpid: until the child is reaped, its pid cannot pass to another
  // process.
  if (result.killed) KillToolGroup(pid, child.get());
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Picks up what was written after the last pass; a pipe already at its end adds 0.
  for (ScopedFd& pipe : pipes) result.bytes += ReadAvailableToolOutput(pipe.get(), output).bytes;
  return result;
}
