// The live capture engine behind the kestrom interface: reads /proc, stops
// threads one process at a time to unwind them, and writes one telvar
// container per capture. One engine per process; every capture runs under
// its lock, which also guards the warm unwinding sessions and caches (and
// the engine's own thread that lets idle caches go between captures).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kestrom/DeltaJudgement.h"
#include "platform/kestrom/Images.h"
#include "platform/kestrom/Kestrom.h"
#include "platform/kestrom/MapsQuery.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/SwitchLog.h"
#include "platform/kestrom/Telvar.h"
#include "platform/kestrom/Unwinder.h"

namespace kestrom {

struct DeltaReference {
  // Per requested pid (-1 = all): the marks of that capture, by (pid, tid),
  // and the switch log's generation at its start.
  std::map<int, ThreadMarks> marks;
  std::map<int, std::uint64_t> generations;
  // The switch log these generations are of; holding it keeps it logging.
  std::shared_ptr<SwitchLog> log;
  void clear() {
    marks.clear();
    generations.clear();
  }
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
  ProcFile syscall;  // opened once the thread is first seen at rest
  // The kernel stack as last read and resolved: a blocked thread's reads the
  // same capture after capture.
  std::string stackText;
  std::shared_ptr<const std::vector<telvar::KernelFrame>> stackFrames;
  SchedStat stackSched;  // its schedstat as read just before that stack
  // Where the thread was when this engine last unwound it: its schedstat
  // then (before the stop, when it was stopped for that unwind, which makes
  // it run twice more as for ThreadMark). While it has not run since, and is
  // blocked where it was, its user stack is the one that unwind found, and
  // its kernel stack the one read just before it was stopped: the stop sends
  // a sleep with a timeout back in through restart_syscall, and the kernel
  // stack /proc shows from then on has lost where it waits (a nanosleep shows
  // do_syscall_64 alone, the nanosleep frames being tail calls and scheduler
  // functions the kernel leaves out).
  struct Rest : UnwindMark {
    std::shared_ptr<const std::vector<telvar::KernelFrame>> kernel;
    std::vector<std::uint64_t> pcs;  // the user frames of that unwind
  };
  std::optional<Rest> rest;
};

struct ProcessCache {
  std::uint64_t lastUsedNs = 0;  // by the engine's cache clock
  std::uint64_t startTicks = 0;
  bool isKernelThread = false;
  std::optional<StatInfo> lastStat;  // its main task's stat as last read
  ProcFile status;
  CgroupFile cgroup;
  ProcFile maps;
  // Its file mappings as of the last read of the maps (which then stands
  // while they stay), whether that read gave a text, and whether the text
  // showed a capture engine.
  MapsWatch mapsWatch;
  bool mapsRead = false;
  bool mapsShowEngine = false;
  // The hash of the maps as last read (the unwinding session is checked
  // against it), and the images last made, from maps of imagesMapsHash for
  // that executable path.
  std::uint64_t mapsHash = 0;
  bool haveImages = false;
  std::uint64_t imagesMapsHash = 0;
  std::string imagesExecutable;
  std::vector<telvar::ImageRecord> images;
  ProcFile io;
  std::optional<telvar::IoStats> lastIo;
  std::string executablePath;
  std::uint32_t uid = 0;
  pid_t tracerPid = 0;
  bool haveRecord = false;  // executablePath, uid and tracerPid are from an earlier capture
  // Its threads as last listed, ascending, all with cached files: while the
  // thread count stays and every one of them still answers, the list holds.
  std::vector<pid_t> tids;
  std::unique_ptr<UnwindSession> session;
  std::unordered_map<pid_t, TaskCache> tasks;
};

// What tells the programs a process runs one after the other apart: an exec
// keeps the pid and the start time, but replaces the executable and the
// address space. Kept per pid apart from the caches, which a process may be
// without (a scratch cache once the descriptor budget is spent) or lose and
// get again while it lives, so that the count its record carries never goes
// back; it holds no descriptor. Owned by the engine, under its lock.
struct ExecWatch {
  std::uint64_t startTicks = 0;  // of the process watched; another one starts afresh
  bool haveExecutable = false;
  std::uint64_t device = 0;  // of the executable, as /proc/PID/exe leads to it
  std::uint64_t inode = 0;
  std::uint32_t count = 0;       // execs seen since the engine first saw the process
  std::uint64_t lastUsedNs = 0;  // on the cache clock: it ages with the caches
};

// The time idle caches age by: CLOCK_MONOTONIC, unless a test gives the
// engine a clock it moves itself.
class CacheClock {
 public:
  virtual ~CacheClock() = default;
  virtual std::uint64_t nowNs() = 0;
  // A condition-variable wait on wake (lock held) until nowNs() reaches
  // deadlineNs or wake is notified; may return early.
  virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         std::uint64_t deadlineNs) = 0;
};
std::shared_ptr<CacheClock> MonotonicCacheClock();

// How long the caches of a process (its kept-open files, its warm unwinding
// session) outlive the last capture that used them, and the engine-wide ones
// (the kernel's module list, image facts, kernel symbols) the last capture.
inline constexpr std::uint64_t kCacheIdleNs = 60'000'000'000ull;

// Two processes that each stop the other's threads to unwind them can end
// up each held stopped by the other for good: the thread that would let go
// is itself stopped. So every engine maps a memory file of this name, and
// never stops a process whose maps show one; such a process is recorded
// with its kernel stacks only, like one that someone else traces.
inline constexpr const char kEngineMarkerName[] = "kestrom-capture-engine";
// Whether a /proc/PID/maps text shows the marker of a capture engine.
bool RunsCaptureEngine(std::string_view mapsText);

class CaptureEngine final : public KestromBackend {
 public:
  CaptureEngine();
  ~CaptureEngine() override;
  int capture(const CaptureRequest& request, std::vector<std::uint8_t>* out) override;
  // Caches are also let go without a capture: a thread of the engine's own
  // drops them as they fall idle, until none is left.
  void configurationFreed() override;
  // Replaces the clock caches age by (null: CLOCK_MONOTONIC).
  void setCacheClock(std::shared_ptr<CacheClock> clock);
  // Whether anything is cached (for tests).
  bool holdsCaches();

  // How many processes have a warm unwinding session, and whether the last
  // delta capture was judged through the switch log (for tests and benches).
  std::size_t warmSessions();
  bool lastDeltaUsedSwitchLog();
  // Reads every process's maps text, never asking the kernel whether its
  // file mappings changed since the last read; and how many texts were read
  // (for tests and benches, which compare the two).
  void useMapsTextOnly(bool textOnly);
  std::size_t mapsTextReads();

 private:
  struct ThreadCapture;
  struct Context;

  int captureLocked(const CaptureRequest& request, std::vector<std::uint8_t>* out);
  int captureBootProfile(std::vector<std::uint8_t>* out);
  // A kernel thread to capture: its stat (as last read, unless statFresh),
  // and its schedstat when already read. A quiet one is known from the
  // switch log not to have run since the reference: nothing is read.
  struct KernelThread {
    pid_t tid = 0;
    StatInfo stat;
    std::optional<SchedStat> sched;
    bool statFresh = true;
    bool quiet = false;
  };
  // A process to capture, with its main task's stat; quiet as above, for
  // all of its threads.
  struct ProcessToCapture {
    pid_t pid = 0;
    StatInfo stat;
    bool quiet = false;
  };
  // The switch log to drain for this capture: opened for the first delta
  // capture of a configuration, kept while a reference holds it.
  std::shared_ptr<SwitchLog> switchLogFor(const CaptureRequest& request, bool delta);
  // Adds pid to what a capture of every process takes: as a kernel thread
  // or (when wanted) a process. Answers false when it is gone.
  bool listPid(Context& context, pid_t pid, bool wantProcesses, std::vector<ProcessToCapture>& processes,
               std::vector<KernelThread>& kernelThreads);
  // What a delta capture takes when the switch log covers its reference:
  // the reference's processes and kernel threads, quiet where the log names
  // none of their tasks, and whatever the log names besides.
  void listFromSwitchLog(Context& context, bool wantProcesses, std::vector<ProcessToCapture>& processes,
                         std::vector<KernelThread>& kernelThreads);
  // The stat, as last read, of a process none of whose threads ran since
  // the reference; nothing when the process must be looked at afresh.
  std::optional<StatInfo> quietProcessStat(Context& context, pid_t pid);
  // A kernel thread seen before that still answers, known without reading
  // its stat: a delta capture reads that only when the thread ran.
  std::optional<KernelThread> knownKernelThread(pid_t pid);
  void captureKernel(Context& context, const std::vector<KernelThread>& kernelThreads);
  // Answers false when the process vanished before anything was recorded.
  bool captureProcess(Context& context, pid_t pid, const StatInfo& mainStat, bool quiet);
  // The pieces of a process's capture, in the order they run.
  struct JudgedThreads;
  struct ProcessFacts;
  struct UserImages;
  // Its threads, each judged against the reference; nothing when the
  // process is gone.
  std::optional<JudgedThreads> listThreads(Context& context, pid_t pid, const StatInfo& mainStat, bool quiet,
                                           ProcessCache& cache, bool kept);
  // One pass over tids; false when mustAnswer and one of them is gone (the
  // list is out of date).
  bool judgeThreads(Context& context, pid_t pid, std::uint64_t startTicks, ProcessCache& cache, bool kept,
                    const std::vector<pid_t>& tids, bool mustAnswer, JudgedThreads& judged);
  // Reads the thread's stat only when the reference's stop resumed it: it
  // is unchanged then only when it is asleep again.
  ThreadCapture judgeThread(Context& context, pid_t pid, pid_t tid, const ThreadReading& now,
                            TaskCache& task);
  // Its status, executable and cgroup, kept from the last capture when
  // none of its threads ran; nothing when the process is gone.
  std::optional<ProcessFacts> readProcessFacts(Context& context, pid_t pid, const StatInfo& mainStat,
                                               ProcessCache& cache, bool allUnchanged, bool kept);
  // The records of the threads that ran, with their kernel stacks; those
  // that vanished meanwhile are left out.
  void fillThreads(Context& context, pid_t pid, const StatInfo& mainStat, const ProcessFacts& facts,
                   std::vector<ThreadCapture>& threads);
  // Unwinds the threads that want a user stack; answers whether its images
  // go into the capture (and the maps they are made from).
  UserImages takeUserStacks(Context& context, pid_t pid, const StatInfo& mainStat, ProcessCache& cache,
                            ProcessFacts& facts, bool allUnchanged, std::vector<ThreadCapture>& threads);
  void writeProcess(Context& context, pid_t pid, const StatInfo& mainStat, ProcessCache& cache,
                    const ProcessFacts& facts, const UserImages& images,
                    const std::vector<ThreadCapture>& threads);
  // haveMaps: the process's maps were read for this capture (their hash is
  // in the cache); the session is rebuilt when they changed or are unknown.
  void unwindThreads(Context& context, pid_t pid, ProcessCache& cache, std::vector<ThreadCapture>& threads,
                     bool haveMaps);
  // The images of the process from the maps just read; made again only
  // when those changed.
  const std::vector<telvar::ImageRecord>& imagesOf(pid_t pid, ProcessCache& cache, std::string_view mapsText,
                                                   std::vector<telvar::ImageRecord>& scratch);
  // Takes the frames of a thread at rest from its last unwind, when its
  // system call site shows it is still blocked where it was: its user frames
  // and the kernel stack read before the stop (see TaskCache::Rest).
  void takeAtRest(pid_t pid, UnwindSession& session, ThreadCapture& thread, bool wantWaitChannel);
  // Keeps the kernel stack of a thread stopped again in the wait it was in
  // at its last stop, when /proc now shows only that stack cut short.
  void keepWaitAcrossRestart(ThreadCapture& thread, bool wantWaitChannel);
  void readKernelStack(TaskCache& task, ThreadCapture& thread, bool wantWaitChannel);
  void readWaitChannel(ThreadCapture& thread, bool wantWaitChannel);
  const KernelSymbols& kernelSymbols();
  // Whether pid traces the capturing thread, or traces its tracer, and so
  // on up: a signal this thread gets waits for its tracer, so stopping one
  // of them would leave the capture waiting for itself.
  bool tracesCapturingThread(pid_t pid);

  // The cache of a process (created when the descriptor budget allows,
  // else scratch) and of one of its tasks.
  ProcessCache& processCache(pid_t pid, ProcessCache& scratch);
  TaskCache& taskCache(ProcessCache& process, pid_t pid, pid_t tid, TaskCache& scratch);
  // The main task's stat, through the cache; a cache of an earlier process
  // under the same pid is dropped.
  std::optional<StatInfo> mainStat(pid_t pid);
  // Forgets what the capture shows gone, and marks what it saw as used now.
  void dropStaleCaches(const CaptureRequest& request, const Context& context);
  void dropProcessCache(pid_t pid);
  // Drops what has been idle for kCacheIdleNs by now; cheap until the first
  // of them is due.
  void expireIdleCaches(std::uint64_t now);
  bool holdsCachesLocked() const;
  void expiryLoop();

  // Exec detection, for a process that ran since it was last looked at (one
  // that did not run did not exec). noticeExecutable answers whether its
  // executable is another file than last time; readMapsNoticingExec reads
  // its maps and sets *exec when the kept descriptor shows the address space
  // it was opened on is gone while the process still has one, which also
  // catches a program that executes itself. Either bumps the count and
  // renews what the caches hold of the earlier program.
  bool noticeExecutable(pid_t pid, std::uint64_t startTicks, ProcessCache& cache);
  // Keeps the identity of the process's executable; answers whether it
  // differs from the one kept before (false when it cannot be read).
  bool recordExecutable(pid_t pid, std::uint64_t startTicks);
  std::optional<std::string_view> readMapsNoticingExec(pid_t pid, std::uint64_t startTicks,
                                                       ProcessCache& cache, bool* exec);
  // Whether the maps as last read still stand (their hash, their images
  // when wanted): asked of the kernel before any read of the text, so that
  // a change while the text is read shows next time.
  bool mapsStand(ProcessCache& cache, bool wantImages);
  void countExec(pid_t pid, std::uint64_t startTicks, ProcessCache& cache);
  std::uint32_t execCountOf(pid_t pid, std::uint64_t startTicks) const;

  std::mutex mutex_;
  const void* lastConfiguration_ = nullptr;
  std::unordered_map<pid_t, ProcessCache> processes_;
  std::unordered_map<pid_t, ExecWatch> execs_;
  std::size_t cachedTasks_ = 0;
  std::size_t descriptorBudget_ = 0;  // tasks and processes the caches may hold
  ImageCache images_;
  KernelImages kernelImages_;
  std::optional<KernelSymbols> symbols_;
  std::weak_ptr<SwitchLog> switchLog_;
  bool switchLogRefused_ = false;
  bool lastDeltaUsedSwitchLog_ = false;
  bool mapsTextOnly_ = false;
  std::size_t mapsTextReads_ = 0;
  pid_t self_;
  std::optional<std::vector<pid_t>> tracers_;  // of the capturing thread, read once per capture
  ProcFile capturingThreadStatus_;             // kept open for the thread that captured last
  pid_t capturingThread_ = 0;
  // A small mapping named kEngineMarkerName, by which other engines know this
  // process for one that stops others (see RunsCaptureEngine).
  void* marker_ = nullptr;

  std::shared_ptr<CacheClock> clock_;
  std::uint64_t now_ = 0;  // of the capture under way
  std::uint64_t lastCaptureNs_ = 0;
  bool holdsEngineCaches_ = false;  // kernel images, image facts, symbols, the status kept open
  std::uint64_t nextExpiryNs_ = 0;
  // The expiry thread: detached, so a forked child (which has the engine
  // but not the thread) never waits for it; the destructor waits through
  // expiryRunning_ instead, in the process that started it.
  std::condition_variable expiryWake_;
  std::condition_variable expiryDone_;
  bool expiryRunning_ = false;
  pid_t expiryOwner_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrom
