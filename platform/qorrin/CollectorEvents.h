// The perf events the collector samples the machine with, and what their
// records say once decoded.
//
// Per online cpu: cpu-clock sampling with stacks (which also carries the
// mmap, comm and task records, once per cpu), the sched_switch tracepoint
// for threads going to sleep and the writeback_dirty_folio tracepoint for
// page-cache writes, with stacks at a bounded rate; those share one ring per
// cpu. Counting every dirtied folio goes without stacks into a ring of its
// own, so that a burst of writes cannot crowd out the stack samples.
// Threads asked for by armWriteStack get a per-thread event of their own
// that gives the stacks of their next write and then closes.
//
// Every event is stamped with CLOCK_MONOTONIC. Owned by the collector's
// sampling thread; nothing here is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/kestrom/CpuEvents.h"
#include "platform/qorrin/Tracefs.h"
#include "platform/sys/StatusOr.h"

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
  bool armed = false;  // the sample armWriteStack asked for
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

// The CLOCK_MONOTONIC stamp of any event.
std::uint64_t EventTime(const CollectorEvent& event);

struct EventSettings {
  std::uint32_t cpuClockHz = 10;          // per cpu
  std::uint32_t sleepHz = 10;             // per cpu, sample frequency on the tracepoint
  std::uint32_t writeStackHz = 10;        // per cpu, the cpu-wide stack event on writes
  std::uint32_t userStackBytes = 16384;   // PERF_SAMPLE_STACK_USER size (multiple of 8, <= 65528)
  std::size_t ringBytesPerCpu = 1 << 20;  // each stack ring (power of two pages)
  std::size_t countRingBytesPerCpu = 1 << 20;
  std::size_t maxArmedThreads = 64;
};

// What the decoder needs to know of the event a sample came from.
struct SampleLayout {
  EventSource source = EventSource::kCpuClock;
  std::uint64_t sampleType = 0;    // PERF_SAMPLE_* bits the event was opened with
  std::uint64_t registerMask = 0;  // its sample_regs_user
  // Where the dirtied folio's inode and index lie in the raw record (size 0: not wanted).
  TraceField inodeField;
  TraceField indexField;
};

// The sample record's fields in the order the kernel writes them; nothing
// when the record is shorter than its layout says, or the layout asks for a
// field this decoder does not know. kernelThread is left for the caller.
std::optional<EventSample> DecodeSampleRecord(std::span<const std::uint8_t> record,
                                              const SampleLayout& layout);

// The id PERF_SAMPLE_IDENTIFIER put in a record: first in a sample, last in
// the sample_id trailer of any other record.
std::optional<std::uint64_t> RecordEventId(std::span<const std::uint8_t> record);

// A record other than a sample (mmap2, comm, fork, exit, lost), its time,
// task and cpu from the sample_id trailer every event here appends; nothing
// for a record of another kind, a malformed one, or a mapping that is not
// executable.
std::optional<CollectorEvent> DecodeSideRecord(std::span<const std::uint8_t> record);

// The perf register numbers a user stack needs to be unwound on this
// architecture; 0 where the collector does not know them.
std::uint64_t UserRegisterMask();

// The tracepoint filter that keeps threads going to sleep (S or D) and none
// of the given threads; the second form for kernels whose filters have no '&'.
std::string SleepFilter(const std::vector<pid_t>& leftOut, bool withBitAnd);
// The filter that keeps every writer but the given threads ("" for none).
std::string WriterFilter(const std::vector<pid_t>& leftOut);

class CollectorEvents {
 public:
  // Opens every event on every online cpu. ownThreads: the collector's threads, left out of every
  // tracepoint by its filter (cpu-clock samples of the collector's own pid are dropped when
  // read). tracingRoot: where tracefs is mounted (Tracefs.h). Fails with the reason (EACCES/EPERM
  // when the kernel refuses perf events, with perf_event_paranoid in the message).
  static StatusOr<std::unique_ptr<CollectorEvents>> open(const EventSettings& settings,
                                                         const std::string& tracingRoot,
                                                         const std::vector<pid_t>& ownThreads);
  ~CollectorEvents();
  CollectorEvents(const CollectorEvents&) = delete;
  CollectorEvents& operator=(const CollectorEvents&) = delete;

  // Reads every ring and hands on the records stamped before the moment the read began, merged
  // across cpus in time order (later ones wait for the next call, so the order holds across
  // calls). Bounded work per call.
  void drain(const std::function<void(const CollectorEvent&)>& onEvent);
  // Blocks until a ring has data past its watermark or timeout passes.
  void wait(std::chrono::milliseconds timeout);
  // Takes the stacks of tid's next page-cache write with a per-thread event (kWriteStack sample
  // delivered through drain); the event closes itself once it delivered a sample or the thread
  // ended, or is closed by disarm. false when maxArmedThreads are armed or the thread is gone.
  bool armWriteStack(pid_t tid);
  void disarmWriteStack(pid_t tid);
  // Threads armed whose sample has not been drained yet.
  std::size_t armedThreads() const { return armed_.size(); }

  // Whether the kernel took the sleep filter with '&' (older kernels refuse it).
  bool sleepFilterHasBitAnd() const { return sleepFilterBitAnd_; }

 private:
  struct Cpu {
    int number = -1;
    std::optional<kestrom::PerfRing> stacks;  // cpu-clock's ring, shared by the stack events
    std::optional<kestrom::PerfRing> counts;  // the counting event's own ring
    std::vector<ScopedFd> sharing;            // the events that write into stacks
  };
  struct Armed {
    pid_t tid = 0;
    std::uint64_t id = 0;
    kestrom::PerfRing ring;
  };
  struct Pending {
    std::uint64_t time;
    std::uint64_t order;  // arrival, so equal stamps keep the ring's order
    CollectorEvent event;
  };

  CollectorEvents() = default;
  Status openCpu(int cpu);
  Status addLayout(int fd, const SampleLayout& layout);
  perf_event_attr writeStackAttr() const;
  void take(std::span<const std::uint8_t> record, int cpu, std::vector<Pending>& batch, bool* sampled);
  bool isKernelThread(pid_t pid);
  void forgetTask(const EventTask& task);

  EventSettings settings_;
  std::string tracingRoot_;
  std::vector<pid_t> ownThreads_;
  pid_t ownPid_ = 0;
  std::uint64_t userRegisterMask_ = 0;
  std::uint64_t sleepId_ = 0;
  std::uint64_t writebackId_ = 0;
  TraceField inodeField_;
  TraceField indexField_;
  bool sleepFilterBitAnd_ = true;
  std::vector<Cpu> cpus_;
  std::vector<Armed> armed_;
  std::vector<pid_t> ended_;                                 // armed threads whose exit the rings told of
  std::unordered_map<std::uint64_t, SampleLayout> layouts_;  // by event id
  std::unordered_map<pid_t, bool> kernelThreads_;            // by pid, bounded
  std::vector<Pending> held_;
  std::uint64_t arrivals_ = 0;
};

}  // namespace qorrin
