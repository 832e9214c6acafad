/*
 * Resolves an identifier and path to one table entry, opens and checks that file, then forks and
 * executes the open descriptor. The parent prepares the stream pipes and a close-on-exec error
 * pipe before the fork; the child sets up signals, process group and streams, then calls exec. The
 * error pipe tells the parent how that went: end-of-file means exec succeeded, a whole int is the
 * errno of the step that failed. Output slots are written only once success is certain.
 */
#include "platform/calyxon/KvSpawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace {

const KvPlatformBinary* FindEntry(std::string_view identifier) {
  for (const KvPlatformBinary& entry : KvPlatformBinaryTable()) {
    if (entry.identifier == identifier) return &entry;
  }
  return nullptr;
}

// Compares device and inode, so different spellings or links to one file match. If either stat
// fails, the answer is false.
bool SameFile(const char* a, const char* b) {
  struct stat first, second;
  return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string RunningExecutablePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Lets a failing path set errno and return -1 in one expression.
int Fail(int error) {
  errno = error;
  return -1;
}

// The file the identifier's entry lets path stand for, or empty.
std::string ResolveRequestedPath(const KvPlatformBinary& entry, const char* path) {
  if (path == entry.requestedPath || path == entry.installedPath) return std::string(entry.installedPath);
  if (entry.acceptsRunningExecutable) {
    // Answers with the running executable's own path, not the caller's spelling of it.
    std::string self = RunningExecutablePath();
    if (!self.empty() && SameFile(path, "/proc/self/exe")) return self;
  }
  return {};
}

// In the child: makes fd the standard stream target, also when it already is.
bool InstallStream(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream would
  // vanish at exec; the flag is cleared by hand instead. A real dup2 yields a descriptor without
  // the flag.
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) == target;
}

// Exec resets caught signals by itself but keeps ignored ones and the blocked mask, so both are
// undone here. SIGKILL and SIGSTOP cannot be changed.
void ResetSignalsInChild() {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

// A non-null slot asks for a pipe and takes precedence over inherit. The -1 entries mark ends that
// are not open.
struct StreamPlan {
  int* slot;
  bool inherit;
  bool parentWrites;  // standard input: the parent keeps the write end
  int pipe[2] = {-1, -1};
};

// Runs in the forked child and never returns. Every failure sends errno through errorPipe and
// leaves with _exit, which skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void RunChild(int programFd, int errorPipe, std::array<StreamPlan, 3>& streams,
                           char* const argv[], char* const envp[], int options) {
  ResetSignalsInChild();
  if ((options & kKvSpawnOwnProcessGroup) != 0 && ::setpgid(0, 0) != 0) {
    int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    StreamPlan& plan = streams[static_cast<std::size_t>(target)];
    int fd = -1;
    if (plan.slot != nullptr) {
      fd = plan.parentWrites ? plan.pipe[0] : plan.pipe[1];
    } else if (!plan.inherit) {
      fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    } else {
      continue;
    }
    if (fd < 0 || !InstallStream(fd, target)) {
      int error = errno;
      (void)!::write(errorPipe, &error, sizeof error);
      ::_exit(127);
    }
  }
  // Everything above 2 goes at exec, the program descriptor included.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  static char* const kEmptyEnvironment[] = {nullptr};
  ::syscall(SYS_execveat, programFd, "", argv, envp != nullptr ? envp : kEmptyEnvironment, AT_EMPTY_PATH);
  // Reached only when exec failed, since a successful one replaces this code.
  int error = errno;
  (void)!::write(errorPipe, &error, sizeof error);
  ::_exit(127);
}

// Closes whatever ends are still open and marks them -1, so it works on partly created plans and
// can be repeated.
void CloseStreamPipes(std::array<StreamPlan, 3>& streams) {
  for (StreamPlan& plan : streams) {
    for (int& fd : plan.pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
}

}  // namespace

int KvOpenVerifiedPlatformBinary(const char* path, const char* signingIdentifier) {
  if (path == nullptr || signingIdentifier == nullptr) return Fail(EINVAL);
  const KvPlatformBinary* entry = FindEntry(signingIdentifier);
  if (entry == nullptr) return Fail(EPERM);
  std::string resolved = ResolveRequestedPath(*entry, path);
  if (resolved.empty()) {
    struct stat st;
    // lstat does not follow a final symbolic link, so a dangling one counts as present and gives
    // EPERM.
    return Fail(::lstat(path, &st) != 0 && errno == ENOENT ? ENOENT : EPERM);
  }
  ScopedFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link; that is
  // reported as a refusal.
  if (!fd) return Fail(errno == ELOOP ? EPERM : errno);
  // The checks read the open descriptor, so they describe the very file the caller receives.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || !sys::TrustedEntry(st) || !sys::CheckTrustedParents(resolved).ok())
    return Fail(EPERM);
  return fd.release();
}

pid_t KvSpawnPlatformBinaryWithSigningIdentifier(const char* path, const char* signingIdentifier,
                                                 char* const argv[], char* const envp[], int* stdinSlot,
                                                 bool inheritStdin, int* stdoutSlot, bool inheritStdout,
                                                 int* stderrSlot, bool inheritStderr, int options,
                                                 int* pidfdSlot) {
  if (argv == nullptr || argv[0] == nullptr) return Fail(EINVAL);
  ScopedFd program(KvOpenVerifiedPlatformBinary(path, signingIdentifier));
  if (!program) return -1;

  std::array<StreamPlan, 3> streams = {{{stdinSlot, inheritStdin, true},
                                        {stdoutSlot, inheritStdout, false},
                                        {stderrSlot, inheritStderr, false}}};
  for (StreamPlan& plan : streams) {
    if (plan.slot != nullptr && ::pipe2(plan.pipe, O_CLOEXEC) != 0) {
      // Saved first, because the closes that follow may overwrite errno.
      int error = errno;
      CloseStreamPipes(streams);
      return Fail(error);
    }
  }
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    int error = errno;
    CloseStreamPipes(streams);
    return Fail(error);
  }
  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    CloseStreamPipes(streams);
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    return Fail(error);
  }
  if (child == 0) RunChild(program.get(), errorPipe[1], streams, argv, envp, options);
  // Also here, so the group exists before anyone signals it; after the
  // child's exec this fails harmlessly, the child having made it itself.
  if ((options & kKvSpawnOwnProcessGroup) != 0) (void)::setpgid(child, child);

  ::close(errorPipe[1]);
  int childError = 0;
  ssize_t got;
  // Blocks until the child execs or fails. End-of-file can only arrive because the parent has
  // already closed its own copy of the write end.
  do {
    got = ::read(errorPipe[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  // Unreaped, the child's pid cannot be taken by another process yet.
  ScopedFd pidfd;
  if (got != sizeof childError && pidfdSlot != nullptr) {
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!pidfd) {
      // Recorded as if the child had reported it, so the branch below reaps the killed child and
      // returns this errno.
      childError = errno;
      got = sizeof childError;
      ::kill(child, SIGKILL);
    }
  }
  if (got == sizeof childError) {
    int status;
    // Ends soon: the child has either called _exit after its report or been killed above.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    CloseStreamPipes(streams);
    return Fail(childError);
  }
  if (pidfdSlot != nullptr) *pidfdSlot = pidfd.release();
  for (StreamPlan& plan : streams) {
    if (plan.slot == nullptr) continue;
    // Index 1 is a pipe's write end, kept for standard input; index 0 is the read end, kept for
    // output and error.
    int keep = plan.parentWrites ? 1 : 0;
    *plan.slot = plan.pipe[keep];
    // Ownership has passed to the caller's slot; without the -1 the cleanup below would close it.
    plan.pipe[keep] = -1;
  }
  CloseStreamPipes(streams);
  return child;
}
