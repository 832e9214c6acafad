// The threads of a process as the sample store saw them: one state record per
// sample that saw the thread, in sample order. Owned by its KvTask, which the
// KvSampleStore owns; all three share the store's lock (see KvSampleStore).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What a thread was doing at the capture.
enum class KvThreadRunState : std::uint8_t {
  kUnknown = 0,
  kRunning = 1,          // on a CPU
  kRunnable = 2,         // ready, not on a CPU
  kSleeping = 3,         // interruptible wait
  kUninterruptible = 4,  // uninterruptible wait (I/O, locks in the kernel)
  kStopped = 5,          // stopped by a signal or a tracer
  kZombie = 6,
  kIdle = 7,  // an idle kernel thread
};

// Why a user stack ends where it does. A cut-short unwind keeps its frames.
enum class KvUnwindStop : std::uint8_t {
  kComplete = 0,    // reached the outermost frame
  kTruncated = 1,   // the frame limit was reached
  kError = 2,       // the unwinder failed at the last frame it gives
  kNotStopped = 3,  // the thread could not be stopped (no user stack)
};

// Frame addresses, innermost (the program counter) first. Shared between
// samples whose stacks are equal. Kernel stacks may also carry the symbol
// and offset the capture read beside each address (parallel to frames, or
// empty): where the kernel hides its addresses they are all a frame has.
struct KvStack {
  std::vector<std::uint64_t> frames;
  std::vector<std::string> symbols;
  std::vector<std::uint64_t> symbolOffsets;
  friend bool operator==(const KvStack&, const KvStack&) = default;
};

// Facts of a thread state a capture may not have: a trace file records no
// priorities, and CPU time only where its event counts it.
inline constexpr std::uint8_t kKvUnknownCpuTime = 1u << 0;
inline constexpr std::uint8_t kKvUnknownPriority = 1u << 1;
inline constexpr std::uint8_t kKvUnknownFacts = kKvUnknownCpuTime | kKvUnknownPriority;

// What a thread state says of the thread, apart from the sample it belongs
// to. Consecutive samples in which nothing of it changed share one record,
// so a thread that did not run costs its store a few bytes per sample.
struct KvThreadFacts {
  KvThreadRunState runState = KvThreadRunState::kUnknown;
  KvUnwindStop userStackStop = KvUnwindStop::kComplete;
  std::uint8_t schedPolicy = 0;  // SCHED_OTHER, SCHED_FIFO, ...
  std::uint8_t priority = 0;     // scheduled priority on the 0..127 scale
  std::uint8_t basePriority = 0;
  // The thread had not run since the previous capture: the capture left it
  // unchanged and this record repeats the thread's earlier one.
  bool resolvedFromEarlierSample = false;
  // What the capture did not record (kKvUnknown... bits): those fields hold
  // 0 and are no facts.
  std::uint8_t unknownFacts = 0;
  std::int32_t cpu = -1;  // the CPU it last ran on, -1 when unknown
  std::uint64_t userTimeNs = 0;
  std::uint64_t systemTimeNs = 0;
  std::shared_ptr<const std::string> waitChannel;  // blocked threads; may be empty
  std::shared_ptr<const KvStack> userStack;        // may be empty
  std::shared_ptr<const KvStack> kernelStack;      // may be empty
  // Stacks and wait channels are interned by the store, so equal ones are
  // the same object and compare by address.
  friend bool operator==(const KvThreadFacts&, const KvThreadFacts&) = default;
};

// A thread state as one whole record: its facts and its sample.
struct KvThreadState : KvThreadFacts {
  std::uint32_t sampleIndex = 0;  // index into the store's sampleTimestamps
};

class KvThread {
 public:
  KvThread(std::uint64_t tid, bool isMainThread, std::shared_ptr<std::recursive_mutex> lock)
      : tid_(tid), isMainThread_(isMainThread), lock_(std::move(lock)) {}

  std::uint64_t threadId() const { return tid_; }
  bool isMainThread() const { return isMainThread_; }
  // The latest name the thread had; empty when it had none or names are omitted.
  std::string name() const {
    std::lock_guard guard(*lock_);
    return name_;
  }
  std::size_t numStates() const {
    std::lock_guard guard(*lock_);
    return numStates_;
  }
  // The state records one at a time, in sample order (index < numStates()).
  // References stay valid only while the caller holds the store's lock
  // (KvSampleStore::lock()), since a feeder may append.
  std::uint32_t sampleIndexAt(std::size_t index) const {
    const StateRun& run = runAt(index);
    return run.firstSample + static_cast<std::uint32_t>(index - run.firstState);
  }
  const KvThreadFacts& factsAt(std::size_t index) const { return facts_[runAt(index).facts]; }
  // The position of the first state record at or after sampleIndex
  // (numStates() when there is none).
  std::size_t firstStateAtOrAfter(std::uint64_t sampleIndex) const;
  // The state records as whole records in sample order, made on first use
  // after a change and kept: for callers that want plain records of a few
  // threads. Valid and unchanged only while the caller holds the store's lock.
  const std::vector<KvThreadState>& states() const;
  // A copy of the state of one sample, if the thread was seen in it.
  bool stateAtSampleIndex(std::uint32_t sampleIndex, KvThreadState& out) const;

 private:
  friend class KvSampleStore;
  friend class KvBinaryFormat;
  std::uint64_t tid_;
  bool isMainThread_;
  std::shared_ptr<std::recursive_mutex> lock_;
  std::string name_;
  // Consecutive samples that saw the thread in the same state: one run, so a
  // thread that did not change costs nothing per sample. A run lasts until
  // the next one's first state.
  struct StateRun {
    std::uint32_t firstState;   // the position of its first state
    std::uint32_t firstSample;  // that state's sample index
    std::uint32_t facts;        // into facts_
  };
  const StateRun& runAt(std::size_t index) const;
  std::size_t runLength(std::size_t run) const {
    return (run + 1 < runs_.size() ? runs_[run + 1].firstState : numStates_) - runs_[run].firstState;
  }
  // Appends the state of a sample after the last one; a second state for the
  // last sample replaces it (the later capture of a thread wins).
  void appendState(std::uint32_t sampleIndex, KvThreadFacts facts);
  const KvThreadFacts& lastFacts() const { return facts_.back(); }
  // Runs name facts in rising order and every record is named, so the last
  // run always names the last record.
  std::vector<StateRun> runs_;
  std::vector<KvThreadFacts> facts_;
  std::size_t numStates_ = 0;
  mutable std::vector<KvThreadState> wholeStates_;
  mutable bool wholeStatesStale_ = true;
};
