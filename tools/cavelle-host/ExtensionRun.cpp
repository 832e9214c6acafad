/*
 * Forks a child that loads and runs a plug-in as the user, while the host reads its answer from a
 * pipe and waits for it to end. One deadline, set before the fork, covers both the reading and the
 * waiting. The child reports failure through its exit status and a line on standard error, and the
 * host turns that status back into the name of the step. The answer is parsed only after the child
 * has exited with kAnswered; if reading or waiting fails, the child and its group are killed and
 * reaped first.
 */
#include "tools/cavelle-host/ExtensionRun.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/sys/ScopedFd.h"
#include "tools/cavelle-host/Answer.h"
#include "tools/cavelle-host/ChildSetup.h"

namespace cavellehost {

namespace {

struct ChildExitName {
  ChildExit exit;
  const char* step;
};
constexpr ChildExitName kChildExitNames[] = {
    {ChildExit::kSetupFailed, "setting up the child"},
    {ChildExit::kDropFailed, "dropping to the user"},
    {ChildExit::kLoadFailed, "loading the extension"},
    {ChildExit::kNoPrincipalClass, "finding the principal class"},
    {ChildExit::kAnswerFailed, "sending the answer"},
};

// _exit skips the exit handlers and stream flushing inherited from the host, which must not run a
// second time here.
[[noreturn]] void ChildFails(ChildExit exit, const std::string& why) {
  std::fprintf(stderr, "cavelle-host: child: %s\n", why.c_str());
  ::_exit(static_cast<int>(exit));
}

Status WriteAll(int fd, const std::string& text) {
  // The pipe may take only part of the text at once, so this goes on from the first byte not yet
  // written.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("write", "answer");
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// The child, from fork to exit; it never returns into the host's code.
[[noreturn]] void RunChild(const ExtensionRun& run, int answerFd) {
  // A group of its own, so whatever the plug-in starts goes with it.
  if (::setpgid(0, 0) != 0 || ::fchdir(run.privateDirFd) != 0)
    ChildFails(ChildExit::kSetupFailed, "setpgid/fchdir");
  // The fchdir above has to come first, since this closes the private directory's descriptor.
  if (Status kept = KeepOnlyAnswerDescriptor(answerFd); !kept)
    ChildFails(ChildExit::kSetupFailed, kept.describe());
  if (Status reset = ResetSignals(); !reset) ChildFails(ChildExit::kSetupFailed, reset.describe());
  if (Status dropped = DropToAccount(run.account); !dropped)
    ChildFails(ChildExit::kDropFailed, dropped.describe());
  if (::setenv("TMPDIR", run.privatePath.c_str(), 1) != 0 ||
      ::setenv("HOME", run.account.home.c_str(), 1) != 0 ||
      ::setenv("USER", run.account.name.c_str(), 1) != 0 ||
      ::setenv("LOGNAME", run.account.name.c_str(), 1) != 0)
    ChildFails(ChildExit::kSetupFailed, "setenv");
  // dlopen already runs the library's initialisers, so the plug-in's code starts here and the drop
  // must be complete. RTLD_NOW makes a missing function fail at this point, under kLoadFailed,
  // rather than in the middle of the run.
  void* library = ::dlopen(run.extensionPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) ChildFails(ChildExit::kLoadFailed, ::dlerror());
  using EntryPoint = const CvPrincipalClassEntry* (*)();
  auto entryPoint = reinterpret_cast<EntryPoint>(::dlsym(library, cavelle::kCvPrincipalClassSymbol));
  const CvPrincipalClassEntry* entry = entryPoint ? entryPoint() : nullptr;
  // The version is compared before create and destroy are looked at, since another version may lay
  // the entry out differently.
  if (entry == nullptr || entry->abiVersion != cavelle::kCvPrincipalClassAbiVersion ||
      entry->create == nullptr || entry->destroy == nullptr)
    ChildFails(ChildExit::kNoPrincipalClass, run.extensionPath);
  cavelle::CvExtensionProvider* provider = entry->create();
  std::vector<cavelle::CvAttachmentItem> attachments = provider->attachmentsForParameters(run.parameters);
  entry->destroy(provider);
  if (Status sent = WriteAll(kAnswerFd, EncodeAttachments(attachments)); !sent)
    ChildFails(ChildExit::kAnswerFailed, sent.describe());
  std::fflush(nullptr);
  ::_exit(static_cast<int>(ChildExit::kAnswered));
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as no limit. The upper bound keeps a
  // long limit within int.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until fd can be read; fails with ETIMEDOUT at the deadline.
Status WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, const char* what) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The time left is worked out anew on each pass, so interruptions do not extend the deadline.
    // A closed pipe also counts as ready, and the read that follows then sees its end.
    int polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return Status::FromErrno("poll", what);
    if (polled == 0) return Status::Error("extension run", what, ETIMEDOUT);
    return Status::Ok();
  }
}

// Reads the answer until the child closes its end; stops at the cap or the
// deadline.
Status ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline, std::string& answer) {
  char buffer[4096];
  for (;;) {
    if (Status ready = WaitReadable(fd, deadline, "answer"); !ready) return ready;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", "answer");
    // The end comes only when every copy of the write end is closed; a process the plug-in left
    // holding one keeps this waiting until the deadline.
    if (n == 0) return Status::Ok();
    answer.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so the string never grows past 65535 + 4096 bytes.
    if (answer.size() >= kAnswerMaxBytes) return Status::Error("extension run", "answer", EMSGSIZE);
  }
}

// Waits for the child to end by the deadline; answers its wait status, or
// fails with ETIMEDOUT when it is still running.
StatusOr<int> WaitForChild(pid_t child, int pidfd, std::chrono::steady_clock::time_point deadline) {
  // A pidfd becomes readable when the process ends and does not reap it, which the group kill
  // below relies on.
  if (Status ended = WaitReadable(pidfd, deadline, "child"); !ended) return ended;
  // Whatever the plug-in left running in its group goes now, while the
  // unreaped child still holds the group's id.
  (void)::kill(-child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Status::FromErrno("waitpid", "child");
  }
  return status;
}

void KillAndReap(pid_t child) {
  (void)::kill(-child, SIGKILL);
  (void)::kill(child, SIGKILL);
  // This wait has no deadline; it relies on the SIGKILL just sent to end the child.
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

Status ChildFailure(int status) {
  if (WIFSIGNALED(status))
    return Status::Error("extension run", "child killed by signal " + std::to_string(WTERMSIG(status)),
                         ECHILD);
  // A status of 73 is reported as "loading the extension". A plug-in that calls exit(9) itself
  // matches no row and gives "child exit 9".
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const ChildExitName& row : kChildExitNames) {
    if (static_cast<int>(row.exit) == code) return Status::Error("extension run", row.step, ECHILD);
  }
  return Status::Error("extension run", "child exit " + std::to_string(code), ECHILD);
}

}  // namespace

StatusOr<std::vector<cavelle::CvAttachmentItem>> RunExtension(const ExtensionRun& run) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Status::FromErrno("pipe2");
  ScopedFd reading(ends[0]);
  ScopedFd writing(ends[1]);
  auto deadline = std::chrono::steady_clock::now() + run.timeLimit;
  // Text still buffered in the host would be copied by fork and flushed again by the child.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return Status::FromErrno("fork");
  if (child == 0) RunChild(run, writing.get());
  // While the host held its own write end, ReadAnswer would never see the end of the answer.
  writing.reset();
  // The child's group may not exist yet when the first kill comes; its own
  // setpgid and this one race harmlessly to the same group.
  (void)::setpgid(child, child);
  ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (!pidfd) {
    Status failed = Status::FromErrno("pidfd_open", "child");
    KillAndReap(child);
    return failed;
  }
  std::string answer;
  Status read = ReadAnswer(reading.get(), deadline, answer);
  // A read failure is carried over as the status, so both kinds of failure reach the one kill
  // below.
  StatusOr<int> status = read ? WaitForChild(child, pidfd.get(), deadline) : StatusOr<int>(read);
  if (!status) {
    KillAndReap(child);
    return status.status();
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != static_cast<int>(ChildExit::kAnswered))
    return ChildFailure(*status);
  // Exit status 0 does not prove an answer was sent, since the plug-in can exit with it too; the
  // text still has to parse.
  return ParseAttachments(answer);
}

}  // namespace cavellehost
