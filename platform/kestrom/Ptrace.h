// Stopping a thread of another process just long enough to read its
// registers. PTRACE_SEIZE + PTRACE_INTERRUPT does not deliver a signal, so
// the target's system calls are restarted transparently and it sees nothing.
#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>

#include "platform/kestrom/ProcFs.h"
#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"

namespace kestrom {

// The general registers of a stopped thread, in the kernel's layout.
using ThreadRegisters = struct user_regs_struct;

// Whether registers read at a stop describe the place a thread blocked in a
// system call reports now (SyscallSite): the same call with the same
// arguments, stack pointer and return address. A call that the stop
// interrupted from a restart block (a sleep with a timeout) is resumed by the
// kernel as restart_syscall, with the registers otherwise as they were.
bool RegistersAtSyscallSite(const ThreadRegisters& registers, const SyscallSite& site);

// One seized thread. The destructor always detaches; a thread that never
// reached its stop within the wait is waited for there without limit, so no
// thread is ever left traced (this only happens when a thread stays in the
// kernel past the wait, e.g. in uninterruptible sleep).
class ScopedPtraceAttach {
 public:
  ScopedPtraceAttach(ScopedPtraceAttach&& other) noexcept;
  ScopedPtraceAttach& operator=(ScopedPtraceAttach&&) = delete;
  ScopedPtraceAttach(const ScopedPtraceAttach&) = delete;
  ~ScopedPtraceAttach();

  // Seizes the thread and asks it to stop, without waiting. Fails with the
  // errno of PTRACE_SEIZE (ESRCH when it is gone, EPERM when refused), or of
  // PTRACE_INTERRUPT when it is exiting.
  static StatusOr<ScopedPtraceAttach> seize(pid_t tid);

  // Waits up to timeoutNs for the stop. Fails with ESRCH when the thread
  // exited, ETIMEDOUT when it did not stop in time.
  Status waitForStop(std::uint64_t timeoutNs);
  bool stopped() const { return stopped_; }

  Status readRegisters(ThreadRegisters* registers) const;
  pid_t tid() const { return tid_; }

  // Detaches now (also done by the destructor), handing back any signal
  // that arrived while the thread was stopped. A thread killed while stopped
  // can no longer be detached from: its exit report is waited for instead,
  // so its parent can reap it (a main thread's report comes only once its
  // other threads are reaped, so let those go first).
  void detach();

 private:
  explicit ScopedPtraceAttach(pid_t tid) : tid_(tid) {}
  pid_t tid_ = -1;
  bool stopped_ = false;
  bool gone_ = false;
  int pendingSignal_ = 0;
};

}  // namespace kestrom
