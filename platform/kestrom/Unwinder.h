// User-stack unwinding through libdwfl's CFI unwinder, on registers and
// memory this layer supplies itself (registers read from a ptrace-stopped
// thread, memory through process_vm_readv).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Ptrace.h"
#include "platform/kestrom/Telvar.h"

namespace kestrom {

inline constexpr std::size_t kMaxUserFrames = 512;

// A file a process had mapped, as a trace recorded it: the module source of
// a process that is gone.
struct UnwindModule {
  std::string path;
  std::uint64_t loadAddress = 0;  // where offset 0 of the file lies
};

// The user registers a sample recorded, in the order of the kernel's perf
// register numbers (the set bits of mask, lowest first), laid out as a
// stopped thread's. Nothing when the stack pointer or program counter is
// missing.
std::optional<ThreadRegisters> RegistersFromPerfSample(std::uint64_t mask,
                                                       std::span<const std::uint64_t> values);

// One process's unwinding session: its modules and their CFI are parsed once
// and reused for every capture while the process keeps the same start time
// and mappings. Owned by the capture engine and used under its lock only.
class UnwindSession {
 public:
  ~UnwindSession();
  UnwindSession(const UnwindSession&) = delete;
  UnwindSession& operator=(const UnwindSession&) = delete;

  // Nothing when libdwfl cannot report the process's modules (it is gone).
  static std::unique_ptr<UnwindSession> create(pid_t pid, std::uint64_t startTicks, std::uint64_t mapsHash);

  // A session over a process that is no longer there (a trace's): its
  // modules are the given files at their load addresses, and every unwind
  // reads a copy of the thread's stack taken with a sample. Nothing when no
  // module's file can be read.
  static std::unique_ptr<UnwindSession> createForCopiedStacks(const std::vector<UnwindModule>& modules);

  bool matches(std::uint64_t startTicks, std::uint64_t mapsHash) const {
    return startTicks == startTicks_ && mapsHash == mapsHash_;
  }

  // Unwinds a stopped thread from its registers. Keeps the frames it got
  // when the unwind stops early, and says why it stopped.
  telvar::UnwindStop unwind(pid_t tid, const ThreadRegisters& registers, std::vector<std::uint64_t>* pcs);

  // Unwinds from registers and a copy of the stack that begins at their
  // stack pointer; memory outside the copy cannot be read. Only for a
  // session made by createForCopiedStacks.
  telvar::UnwindStop unwindCopiedStack(const ThreadRegisters& registers, std::span<const std::uint8_t> stack,
                                       std::vector<std::uint64_t>* pcs);

  // For a stopped thread, what needs it stopped: the frames, when its
  // registers and every page its last unwind read are unchanged (as unwind
  // gives them), or else a copy of the part of its stack a walk reads, so
  // that the walk can wait until it is let go (unwindCopy). Nothing when it
  // copied; a thread whose stack cannot be placed (mapsFd does not say which
  // mapping holds it) is unwound at once.
  // For a thread that was running when it was stopped, before its registers
  // are read (the kernel holds that first read until the thread has left its
  // cpu, while a copy needs only the stop): a copy of its stack where the
  // last one lay, which unwindOrCopy keeps when it holds the stack the
  // registers then show.
  void prefetchStack(pid_t tid);
  std::optional<telvar::UnwindStop> unwindOrCopy(pid_t tid, const ThreadRegisters& registers, int mapsFd,
                                                 std::vector<std::uint64_t>* pcs);
  // Walks the copy unwindOrCopy took of the thread's stack. A word above
  // the copy (a walk deeper than the last one showed) is read from the
  // process, and the next copy reaches that far.
  telvar::UnwindStop unwindCopy(pid_t tid, std::vector<std::uint64_t>* pcs);

  // The frames of a thread that has not run since its last unwind, without
  // stopping it: its registers are the ones of that unwind (when site is
  // given, it is blocked in the system call they were stopped in: same call,
  // arguments, stack pointer and return address) and every page that unwind
  // read is unchanged, so the same walk would find the same frames. Nothing
  // when that cannot be shown.
  std::optional<telvar::UnwindStop> framesAtRest(pid_t tid, const std::optional<SyscallSite>& site,
                                                 std::vector<std::uint64_t>* pcs);

  // What the session remembers of earlier unwinds is kept for these threads
  // only (the others are gone or were not stopped this time).
  void keepThreads(const std::vector<pid_t>& tids);

  struct Impl;

 private:
  explicit UnwindSession(std::unique_ptr<Impl> impl, std::uint64_t startTicks, std::uint64_t mapsHash);
  telvar::UnwindStop walk(pid_t tid, const ThreadRegisters& registers, std::vector<std::uint64_t>* pcs);
  std::optional<telvar::UnwindStop> framesOfMemo(pid_t tid, const ThreadRegisters& registers,
                                                 std::vector<std::uint64_t>* pcs);
  telvar::UnwindStop walkRemembering(pid_t tid, const ThreadRegisters& registers,
                                     std::vector<std::uint64_t>* pcs);
  std::unique_ptr<Impl> impl_;
  std::uint64_t startTicks_;
  std::uint64_t mapsHash_;
};

}  // namespace kestrom
