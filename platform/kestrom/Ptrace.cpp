#include "platform/kestrom/Ptrace.h"

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kestrom {
namespace {

std::uint64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string Subject(pid_t tid) {
  return "tid " + std::to_string(tid);
}

}  // namespace

ScopedPtraceAttach::ScopedPtraceAttach(ScopedPtraceAttach&& other) noexcept
    : tid_(other.tid_), stopped_(other.stopped_), gone_(other.gone_), pendingSignal_(other.pendingSignal_) {
  other.tid_ = -1;
}

ScopedPtraceAttach::~ScopedPtraceAttach() {
  detach();
}

StatusOr<ScopedPtraceAttach> ScopedPtraceAttach::seize(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
    return Status::FromErrno("ptrace(PTRACE_SEIZE)", Subject(tid));
  ScopedPtraceAttach attach(tid);
  // Seized but cannot be interrupted: it is exiting. The destructor reaps.
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0)
    return Status::FromErrno("ptrace(PTRACE_INTERRUPT)", Subject(tid));
  return attach;
}

Status ScopedPtraceAttach::waitForStop(std::uint64_t timeoutNs) {
  if (stopped_) return Status::Ok();
  if (gone_) return Status::Error("waitpid", Subject(tid_), ESRCH);
  std::uint64_t deadline = NowNs() + timeoutNs;
  unsigned spins = 0;
  for (;;) {
    int wstatus = 0;
    pid_t result = ::waitpid(tid_, &wstatus, __WALL | WNOHANG);
    if (result == tid_) {
      if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) {
        gone_ = true;
        return Status::Error("waitpid", Subject(tid_), ESRCH);
      }
      if (WIFSTOPPED(wstatus)) {
        int event = wstatus >> 16;
        int signal = WSTOPSIG(wstatus);
        if (event == 0 && signal != SIGTRAP) {
          // A signal reached the thread before our interrupt: it stops here
          // for delivery. Keep it to hand back at detach.
          pendingSignal_ = signal;
        }
        stopped_ = true;
        return Status::Ok();
      }
      continue;
    }
    if (result < 0) {
      if (errno == EINTR) continue;
      gone_ = true;
      return Status::FromErrno("waitpid", Subject(tid_));
    }
    if (NowNs() >= deadline) return Status::Error("waitpid", Subject(tid_), ETIMEDOUT);
    // The stop normally arrives within microseconds; spin a little first.
    if (++spins > 64) {
      timespec pause{0, 20000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

namespace {
// The kernel's "restart from the restart block" code, left in the return
// register of a call a stop interrupted.
constexpr std::int64_t kRestartFromBlock = -516;
}  // namespace

bool RegistersAtSyscallSite(const ThreadRegisters& r, const SyscallSite& site) {
#if defined(__x86_64__)
  auto number = static_cast<std::int64_t>(r.orig_rax);
  bool sameCall = site.number == number || (static_cast<std::int64_t>(r.rax) == kRestartFromBlock &&
                                            site.number == SYS_restart_syscall);
  const std::uint64_t arguments[6] = {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9};
  return number >= 0 && sameCall && std::equal(arguments, arguments + 6, site.arguments) &&
         site.stackPointer == r.rsp && site.programCounter == r.rip;
#elif defined(__aarch64__)
  // x0 carries the call's result by now, so the first argument cannot be compared.
  auto number = static_cast<std::int64_t>(r.regs[8]);
  bool sameCall = site.number == number || (static_cast<std::int64_t>(r.regs[0]) == kRestartFromBlock &&
                                            site.number == SYS_restart_syscall);
  return sameCall && std::equal(r.regs + 1, r.regs + 6, site.arguments + 1) && site.stackPointer == r.sp &&
         site.programCounter == r.pc;
#else
#error "register layouts are only known for x86_64 and aarch64"
#endif
}

Status ScopedPtraceAttach::readRegisters(ThreadRegisters* registers) const {
  iovec vector{registers, sizeof *registers};
  if (::ptrace(PTRACE_GETREGSET, tid_, reinterpret_cast<void*>(NT_PRSTATUS), &vector) != 0)
    return Status::FromErrno("ptrace(PTRACE_GETREGSET)", Subject(tid_));
  return Status::Ok();
}

void ScopedPtraceAttach::detach() {
  if (tid_ < 0) return;
  pid_t tid = tid_;
  tid_ = -1;
  if (gone_) return;
  if (!stopped_) {
    // PTRACE_DETACH needs a stopped tracee; wait for the interrupt to land.
    for (;;) {
      int wstatus = 0;
      pid_t result = ::waitpid(tid, &wstatus, __WALL);
      if (result < 0) {
        if (errno == EINTR) continue;
        return;  // gone
      }
      if (WIFEXITED(wstatus) || WIFSIGNALED(wstatus)) return;
      if (WIFSTOPPED(wstatus)) {
        int signal = WSTOPSIG(wstatus);
        if ((wstatus >> 16) == 0 && signal != SIGTRAP) pendingSignal_ = signal;
        break;
      }
    }
  }
  if (::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(pendingSignal_))) == 0)
    return;
  // Killed while stopped (its process exiting): it is no longer in a stop
  // to detach from, and its exit is reported to this tracer, not to its
  // parent, which cannot reap it until that report is taken.
  if (errno != ESRCH) return;
  int wstatus = 0;
  while (::waitpid(tid, &wstatus, __WALL) < 0 && errno == EINTR) {
  }
}

}  // namespace kestrom
