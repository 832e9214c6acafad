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

struct KvThreadState {
  std::uint32_t sampleIndex = 0;  // index into the store's sampleTimestamps
  KvThreadRunState runState = KvThreadRunState::kUnknown;
  KvUnwindStop userStackStop = KvUnwindStop::kComplete;
  std::uint8_t schedPolicy = 0;  // SCHED_OTHER, SCHED_FIFO, ...
  std::uint8_t priority = 0;     // scheduled priority on the 0..127 scale
  std::uint8_t basePriority = 0;
  // The thread had not run since the previous capture: the capture left it
  // unchanged and this record repeats the thread's earlier one.
  bool resolvedFromEarlierSample = false;
  // What the capture did not record (kKvUnknown... bits): those fields hold
  // 0 and are no facts. Kept beside the other bytes: a store holds one state
  // per thread and sample, and padding there is most of a large store.
  std::uint8_t unknownFacts = 0;
  std::int32_t cpu = -1;  // the CPU it last ran on, -1 when unknown
  std::uint64_t userTimeNs = 0;
  std::uint64_t systemTimeNs = 0;
  std::shared_ptr<const std::string> waitChannel;  // blocked threads; may be empty
  std::shared_ptr<const KvStack> userStack;        // may be empty
  std::shared_ptr<const KvStack> kernelStack;      // may be empty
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
    return states_.size();
  }
  // The state records in sample order. The reference stays valid and the
  // vector unchanged only while the caller holds the store's lock
  // (KvSampleStore::lock()), since a feeder may append to it.
  const std::vector<KvThreadState>& states() const { return states_; }
  // A copy of the state of one sample, if the thread was seen in it.
  bool stateAtSampleIndex(std::uint32_t sampleIndex, KvThreadState& out) const;

 private:
  friend class KvSampleStore;
  friend class KvBinaryFormat;
  std::uint64_t tid_;
  bool isMainThread_;
  std::shared_ptr<std::recursive_mutex> lock_;
  std::string name_;
  std::vector<KvThreadState> states_;
};
