/*
 * Strips a forked child of what it inherited from the host, in three steps that each return the
 * first failure. Descriptors go first, then signal state, then identity, which is the step that
 * cannot be undone. A failure can leave the child half changed, perhaps still root, so the caller
 * must end the process rather than carry on.
 */
#include "tools/cavelle-host/ChildSetup.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/sys/ScopedFd.h"

namespace cavellehost {

namespace {

Status Mismatch(const char* what) {
  return Status::Error("privilege drop", what, EPERM);
}

// Compares the kernel's list with the wanted one as sets, since neither order nor repeats matter:
// wanted {1000, 27, 1000} equals a kernel list of {27, 1000}.
Status CheckGroups(const std::vector<gid_t>& wanted) {
  int count = ::getgroups(0, nullptr);
  if (count < 0) return Status::FromErrno("getgroups");
  std::vector<gid_t> now(static_cast<std::size_t>(count));
  if (::getgroups(count, now.data()) != count) return Status::FromErrno("getgroups");
  std::vector<gid_t> expected = wanted;
  std::sort(now.begin(), now.end());
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  return now == expected ? Status::Ok() : Mismatch("supplementary groups");
}

bool NoCapabilityLeft() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failed query counts as capabilities left, so the drop is refused when the answer is unknown.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& word : data) {
    if (word.effective != 0 || word.permitted != 0) return false;
  }
  return true;
}

// Each way back to root, which must now be refused.
Status CheckIrreversible() {
  // These are real attempts, and success is the failure case: the process would then hold root
  // again, which is why the error must end it.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return Mismatch("uid 0 could be taken back");
  if (::setgid(0) == 0 || ::setegid(0) == 0) return Mismatch("gid 0 could be taken back");
  gid_t root = 0;
  if (::setgroups(1, &root) == 0) return Mismatch("groups could be set again");
  if (!NoCapabilityLeft()) return Mismatch("capabilities left");
  return Status::Ok();
}

}  // namespace

Status KeepOnlyAnswerDescriptor(int fd) {
  // The answer takes its place before /dev/null is opened, so that open cannot be given descriptor
  // 3 and be overwritten.
  if (fd != kAnswerFd && ::dup2(fd, kAnswerFd) != kAnswerFd) return Status::FromErrno("dup2", "answer");
  ScopedFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return Status::FromErrno("open", "/dev/null");
  if (::dup2(null.get(), STDIN_FILENO) < 0 || ::dup2(null.get(), STDOUT_FILENO) < 0)
    return Status::FromErrno("dup2", "/dev/null");
  // When the host ran with standard input closed, open returns 0 and that descriptor is itself the
  // new standard input; closing it would undo the dup2.
  if (null.get() <= kAnswerFd) (void)null.release();  // already one of those kept
  null.reset();
  // This also closes the pipe's original ends and the private directory's descriptor, so whatever
  // needs those must run earlier.
  if (::syscall(SYS_close_range, static_cast<unsigned>(kAnswerFd + 1), ~0U, 0U) != 0)
    return Status::FromErrno("close_range");
  return Status::Ok();
}

Status ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return Status::FromErrno("sigprocmask");
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    // The C library keeps a few real-time signals for itself and refuses them.
    if (::sigaction(signal, &action, nullptr) != 0 && errno != EINVAL)
      return Status::FromErrno("sigaction", std::to_string(signal));
  }
  return Status::Ok();
}

Status DropToAccount(const HostAccount& account) {
  if (account.uid == 0 || account.gid == 0) return Status::Error("privilege drop", account.name, EPERM);
  // Groups and gid have to change while the process is still root, because giving up uid 0 takes
  // away the right to change them.
  if (::setgroups(account.groups.size(), account.groups.data()) != 0) return Status::FromErrno("setgroups");
  if (Status groups = CheckGroups(account.groups); !groups) return groups;
  if (::setresgid(account.gid, account.gid, account.gid) != 0) return Status::FromErrno("setresgid");
  gid_t rgid, egid, sgid;
  if (::getresgid(&rgid, &egid, &sgid) != 0) return Status::FromErrno("getresgid");
  if (rgid != account.gid || egid != account.gid || sgid != account.gid) return Mismatch("gid");
  if (::setresuid(account.uid, account.uid, account.uid) != 0) return Status::FromErrno("setresuid");
  uid_t ruid, euid, suid;
  if (::getresuid(&ruid, &euid, &suid) != 0) return Status::FromErrno("getresuid");
  if (ruid != account.uid || euid != account.uid || suid != account.uid) return Mismatch("uid");
  if (Status irreversible = CheckIrreversible(); !irreversible) return irreversible;
  // Once set, this cannot be cleared and passes to every descendant, so a set-uid program started
  // later gains nothing.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Status::FromErrno("prctl(PR_SET_NO_NEW_PRIVS)");
  return Status::Ok();
}

}  // namespace cavellehost
