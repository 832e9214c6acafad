// The live capture engine behind the kestrom interface: reads /proc, stops
// threads one process at a time to unwind them, and writes one telvar
// container per capture. One engine per process; every capture runs under
// its lock, which also guards the warm unwinding sessions and caches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kestrom/Images.h"
#include "platform/kestrom/Kestrom.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"
#include "platform/kestrom/Unwinder.h"

namespace kestrom {

// A thread as the reference capture saw it. "Has not run since" means
// neither its time on the cpu nor the number of times it was switched in
// changed (both from schedstat).
//
// Stopping a sleeping thread makes it run twice (once into the stop, once
// back into its sleep), so the mark of a thread the capture stopped is the
// one from before the stop with resumedByCapture set; the capture does not
// wait for it to sleep again. Such a thread counts as not having run when it
// was switched in exactly those two more times and is asleep now: being
// switched in only twice means it was never preempted on the way, so both
// times it gave up the cpu of its own accord. Its mark is then the exact one
// taken at that judgement; its time on the cpu is only brought up to date as
// it leaves the cpu, so should it not have left yet, that mark differs at the
// next capture and the thread is recorded in full, the safe side.
struct ThreadMark {
  SchedStat sched;
  bool resumedByCapture = false;
};
inline constexpr std::uint64_t kSwitchesPerStop = 2;

struct TaskKeyHash {
  std::size_t operator()(const std::pair<pid_t, pid_t>& key) const noexcept {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.first)) << 32) |
                                      static_cast<std::uint32_t>(key.second));
  }
};
using ThreadMarks = std::unordered_map<std::pair<pid_t, pid_t>, ThreadMark, TaskKeyHash>;

struct DeltaReference {
  // Per requested pid (-1 = all): the marks of that capture, by (pid, tid).
  std::map<int, ThreadMarks> marks;
  void clear() { marks.clear(); }
};

// Bounds of one capture.
inline constexpr std::uint64_t kMaxKestromBytes = 0xFFFFFFFFull;
inline constexpr std::uint64_t kStopTimeoutNs = 20'000'000;

// Files and state the engine keeps per process between captures, so a
// capture of an unchanged process costs few system calls.
struct TaskCache {
  ProcFile stat;
  ProcFile schedstat;
  ProcFile stack;
};

struct CgroupFacts {
  std::uint64_t id = 0;
  bool frozen = false;
};

struct ProcessCache {
  std::uint64_t startTicks = 0;
  ProcFile status;
  ProcFile cgroup;
  ProcFile maps;
  ProcFile io;
  ProcFile freeze;  // cgroup.events (v2) or freezer.state (v1) of its cgroup
  bool freezeIsV1 = false;
  std::string cgroupText;
  std::uint64_t cgroupId = 0;
  std::string executablePath;
  std::uint32_t uid = 0;
  bool haveRecord = false;  // the three fields above are from an earlier capture
  // Its threads as last listed, ascending, all with cached files: while the
  // thread count stays and every one of them still answers, the list holds.
  std::vector<pid_t> tids;
  std::unique_ptr<UnwindSession> session;
  std::unordered_map<pid_t, TaskCache> tasks;
};

class CaptureEngine final : public KestromBackend {
 public:
  CaptureEngine();
  int capture(const CaptureRequest& request, std::vector<std::uint8_t>* out) override;

  // How many processes have a warm unwinding session (for tests and benches).
  std::size_t warmSessions();

 private:
  struct ThreadCapture;
  struct Context;

  int captureLocked(const CaptureRequest& request, std::vector<std::uint8_t>* out);
  int captureBootProfile(std::vector<std::uint8_t>* out);
  void captureKernel(Context& context, const std::vector<std::pair<pid_t, StatInfo>>& kernelThreads);
  // Answers false when the process vanished before anything was recorded.
  bool captureProcess(Context& context, pid_t pid, const StatInfo& mainStat);
  // mapsText is the process's maps as read for this capture (nothing when
  // unreadable); the session is rebuilt when they changed.
  void unwindThreads(Context& context, pid_t pid, ProcessCache& cache, std::vector<ThreadCapture>& threads,
                     std::optional<std::string_view> mapsText);
  void readKernelStack(TaskCache& task, ThreadCapture& thread, bool wantWaitChannel);
  const KernelSymbols& kernelSymbols();

  // The cache of a process (created when the descriptor budget allows,
  // else scratch) and of one of its tasks.
  ProcessCache& processCache(pid_t pid, ProcessCache& scratch);
  TaskCache& taskCache(ProcessCache& process, pid_t pid, pid_t tid, TaskCache& scratch);
  // The main task's stat, through the cache; a cache of an earlier process
  // under the same pid is dropped.
  std::optional<StatInfo> mainStat(pid_t pid);
  CgroupFacts readCgroup(pid_t pid, ProcessCache& cache, bool wantId);
  void dropStaleCaches(const CaptureRequest& request, const Context& context);

  std::mutex mutex_;
  const void* lastConfiguration_ = nullptr;
  std::unordered_map<pid_t, ProcessCache> processes_;
  std::size_t cachedTasks_ = 0;
  std::size_t descriptorBudget_ = 0;  // tasks and processes the caches may hold
  ImageCache images_;
  KernelImages kernelImages_;
  std::optional<KernelSymbols> symbols_;
  pid_t self_;
};

}  // namespace kestrom
