// (placeholder: the full header replaces this)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qorrin {
enum class EventSource : std::uint8_t {
  kCpuClock,    // cpu-clock sampling, with stacks            -> interrupt microkestrom
  kSleep,       // sched:sched_switch, prev_state & 3, stacks -> timer/wake microkestrom
  kWriteCount,  // writeback:writeback_dirty_folio, no stacks: bytes counting only
  kWriteStack,  // writeback:writeback_dirty_folio with stacks (the rate-bounded cpu-wide
                // event, or a thread's armed event): stacks for I/O records
};
struct CopiedUserStack {
  std::uint64_t registerMask = 0;        // perf register numbers recorded (PERF_SAMPLE_REGS_USER)
  std::vector<std::uint64_t> registers;  // their values, lowest number first
  std::vector<std::uint8_t> stack;       // PERF_SAMPLE_STACK_USER's bytes (dyn_size of them), from sp up
};
struct EventSample {
  EventSource source = EventSource::kCpuClock;
  pid_t pid = 0;  // thread group as the kernel names it; kernel threads have their own pid here
  pid_t tid = 0;
  int cpu = -1;
  std::uint64_t time = 0;     // CLOCK_MONOTONIC ns
  std::uint64_t period = 1;   // events this sample stands for (PERF_SAMPLE_PERIOD)
  bool kernelThread = false;  // PF_KTHREAD task (no user part); the integrator records it as pid 0
  std::vector<std::uint64_t> kernelFrames;  // innermost first, context markers removed
  std::optional<CopiedUserStack> user;      // none for kernel threads or when the kernel gave none
  std::uint64_t userIp = 0;                 // the interrupted user pc when known (regs' ip), else 0
  // kWriteCount/kWriteStack only: the dirtied folio (from the tracepoint's raw fields ino and index)
  std::uint64_t inode = 0;
  std::uint64_t pageIndex = 0;
};
struct EventMmap {  // PERF_RECORD_MMAP2 of an executable mapping (prot & PROT_EXEC)
  pid_t pid = 0, tid = 0;
  std::uint64_t time = 0, start = 0, length = 0, pgoff = 0;
  std::uint32_t major = 0, minor = 0;
  std::uint64_t inode = 0;
  std::vector<std::uint8_t> buildId;  // when the record carries one (PERF_RECORD_MISC_MMAP_BUILD_ID)
  std::string path;
};
struct EventComm {
  pid_t pid = 0, tid = 0;
  std::uint64_t time = 0;
  std::string name;
  bool exec = false;
};
struct EventTask {
  bool exit = false;
  pid_t pid = 0, ppid = 0, tid = 0, ptid = 0;
  std::uint64_t time = 0;
};
struct EventLost {
  int cpu = -1;
  std::uint64_t count = 0;
  std::uint64_t time = 0;
};
using CollectorEvent = std::variant<EventSample, EventMmap, EventComm, EventTask, EventLost>;

}  // namespace qorrin
