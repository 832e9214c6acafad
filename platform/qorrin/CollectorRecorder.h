// Turns the kernel's events into microkestrom records: it keeps, for every
// task (a process between two execs), the images it has mapped, so a sample
// can be unwound and symbolised even when the process is gone by the time its
// samples are read; it sums the bytes each thread writes to files and makes
// one I/O record per 10 MiB, with the stacks of one of those writes.
//
// Events must come in time order (CollectorEvents::drain gives them so), and
// every record leaves in time order too: a record that waited for a stack
// takes the time of the event that completed it.
//
// Used by one thread (the collector's drain loop).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/qorrin/CollectorEvents.h"
#include "platform/qorrin/CollectorStore.h"

namespace qorrin {

// The other clocks at a CLOCK_MONOTONIC time stamp.
struct RecorderClock {
  std::function<std::uint64_t(std::uint64_t monotonicNs)> continuousAt;  // CLOCK_BOOTTIME ns
  std::function<double(std::uint64_t monotonicNs)> wallAt;               // seconds since 2001
};

struct RecorderHooks {
  // Asks for the stacks of tid's next write to a file; false when that
  // cannot be done now.
  std::function<bool(pid_t tid)> armWriteStack;
  std::function<KvPowerSource()> powerSource;
};

struct RecorderBounds {
  std::size_t maxTasks = 4096;
  std::size_t maxThreads = 32768;
  std::size_t maxSessions = 32;    // parsed CFI of a task is costly, and large
  std::size_t maxOpenFiles = 512;  // image files held open for unwinding
  std::uint64_t ioRecordBytes = 10ull << 20;
  std::uint64_t armAheadBytes =
      2ull << 20;  // a thread this close to its next record gets its stacks asked for
  std::uint64_t stackFreshNs = 2'000'000'000;  // a write stack this recent stands for a crossing
  std::uint64_t stackWaitNs = 5'000'000'000;   // a crossing waits this long for its stack
};

using SampleSink =
    std::function<void(const KvMicrokestromSample& sample, const TaskImages& task, const TaskImages& kernel)>;

struct RecorderCounters {
  std::uint64_t interruptSamples = 0;
  std::uint64_t timerSamples = 0;
  std::uint64_t ioRecords = 0;
  std::uint64_t switchesRepresented = 0;  // the blocking switches the timer samples stand for
  std::uint64_t bytesWritten = 0;         // to files, as counted from dirtied folios
  std::uint64_t lostEvents = 0;
  std::uint64_t userStacksUnwound = 0;   // more than the sampled pc came out of the copied stack
  std::uint64_t userStacksLeafOnly = 0;  // only the sampled pc
};

class CollectorRecorder {
 public:
  CollectorRecorder(RecorderClock clock, SampleSink sink, RecorderHooks hooks, RecorderBounds bounds = {});
  ~CollectorRecorder();
  CollectorRecorder(const CollectorRecorder&) = delete;
  CollectorRecorder& operator=(const CollectorRecorder&) = delete;

  void handle(const CollectorEvent& event);
  // Records the crossings whose stacks did not come within the wait, as they
  // are, and re-reads the kernel's module list when it changed. Call it now
  // and then, after a drain.
  void tick();
  // The kernel's and its modules' images: the load infos of pid 0.
  const TaskImages& kernelImages() const;
  const RecorderCounters& counters() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qorrin
