#include "platform/kestrom/CaptureEngine.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "platform/sys/ProcessInfo.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace kestrom {
namespace {

std::uint64_t ClockNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t HashText(std::string_view text) {
  return std::hash<std::string_view>()(text) ^ text.size();
}

const std::vector<telvar::KernelFrame> kNoKernelFrames;

// Suspended is what job control does to a task ('T': SIGSTOP, SIGTSTP and
// the like, with no tracer). A tracer's stops read 't' ("tracing stop"):
// another sampler's or a debugger's interrupt, and also a group-stop of a
// task someone has seized. They are brief looks at a task that is otherwise
// running, so they do not count.
bool JobControlStopped(char state) {
  return state == 'T';
}

// What a thread's stat tells of it, kernel thread or not.
void FillFromStat(const StatInfo& stat, telvar::ThreadRecord& r) {
  if (stat.state != 'R') r.flags |= telvar::kThreadIdle;
  r.state = stat.state;
  r.policy = stat.policy;
  r.nice = stat.nice;
  r.rtPriority = stat.rtPriority;
  r.priority = static_cast<std::uint32_t>(
      telvar::PriorityFromScheduling(stat.policy, stat.nice, static_cast<int>(stat.rtPriority)));
  r.userTimeNs = TicksToNs(stat.userTicks);
  r.systemTimeNs = TicksToNs(stat.systemTicks);
  r.lastCpu = stat.processor;
  r.name = stat.comm;
}

// Frames of the scheduler itself; the wait channel is the first frame below them.
bool IsSchedulerFrame(const std::string& symbol) {
  return symbol.rfind("schedule", 0) == 0 || symbol.rfind("__schedule", 0) == 0 ||
         symbol.rfind("io_schedule", 0) == 0 || symbol == "__switch_to" || symbol == "__switch_to_asm";
}

// Descriptors the caches may keep: half of what the process may open, so
// the rest of the program never runs short because of them.
std::size_t DescriptorBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  std::uint64_t half = limit.rlim_cur / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(half > 128 ? half - 128 : 0, 1u << 16));
}

// The soft descriptor limit the program started with, restored in forked
// children: a child that exec()s a program using select() must not find
// descriptors above FD_SETSIZE.
rlimit gStartingLimit{};

void RestoreStartingLimit() {
  ::setrlimit(RLIMIT_NOFILE, &gStartingLimit);
}

// The caches keep several descriptors per task, so the usual soft limit of
// 1024 would have most /proc files reopened on every capture; the hard limit
// is what this process may really use. Done once per program.
void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (raised.rlim_cur == RLIM_INFINITY) {
      // No finite hard limit: the kernel's own ceiling is the most it takes.
      ScopedFd fd(::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC));
      char text[32] = {};
      ssize_t n = fd ? ::read(fd.get(), text, sizeof text - 1) : -1;
      if (n <= 0) return;
      raised.rlim_cur = static_cast<rlim_t>(std::strtoull(text, nullptr, 10));
      if (raised.rlim_cur <= limit.rlim_cur) return;
    }
    gStartingLimit = limit;
    // Registered before raising, so no child forked after the raise misses it.
    if (::pthread_atfork(nullptr, nullptr, RestoreStartingLimit) != 0) return;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  });
}

constexpr std::size_t kDescriptorsPerTask = 4;
// status, cgroup, maps, io and the two freezers' files of its cgroup.
constexpr std::size_t kDescriptorsPerProcess = 6;

}  // namespace

struct CaptureEngine::ThreadCapture {
  telvar::ThreadRecord record;
  bool unchanged = false;
  bool wantUserStack = false;
  bool hasUserStack = false;
  telvar::UnwindStop stop = telvar::UnwindStop::kComplete;
  std::vector<std::uint64_t> pcs;
  std::shared_ptr<const std::vector<telvar::KernelFrame>> kernel;
  std::optional<StatInfo> stat;  // when already read for its judgement
  SchedStat sched;
  TaskCache* task = nullptr;
  bool taskKept = false;     // task is the engine's own cache, not scratch
  bool mayBeAtRest = false;  // asleep and not run since its last unwind
  bool takenAtRest = false;
  bool stackCopied = false;  // to be unwound once let go
  // What the engine knew of it at rest before this capture stopped it again.
  std::optional<TaskCache::Rest> lastRest;
};

struct CaptureEngine::JudgedThreads {
  std::vector<ThreadCapture> threads;
  // Task caches the engine could not keep, alive as long as the threads
  // that point into them.
  std::vector<std::unique_ptr<TaskCache>> scratchTasks;
  bool allUnchanged = true;
  bool allCached = true;  // every task's cache is the engine's own
};

struct CaptureEngine::ProcessFacts {
  bool reuse = false;  // kept from the last capture: none of its threads ran
  pid_t tracerPid = 0;
  bool execSeen = false;
  CgroupFacts cgroup;
  bool suspended = false;
  // Whether its threads may be stopped, and why not when they may not.
  bool mayStop = true;
  telvar::UnwindStop refusal = telvar::UnwindStop::kComplete;
};

struct CaptureEngine::UserImages {
  bool wanted = false;
  std::optional<std::string_view> mapsText;  // as read for this capture
  bool mapsStand = false;                    // not read: the last read stands (see mapsStand)
};

namespace {

// Whether a kernel stack is another one cut short at its leaf: the frames
// /proc shows of a wait resumed through restart_syscall are the system call
// entry alone, the bottom of the stack that showed where it waited.
bool IsCutShortOf(const std::vector<telvar::KernelFrame>& now,
                  const std::vector<telvar::KernelFrame>& before) {
  if (now.empty() || now.size() >= before.size()) return false;
  return std::equal(
      now.rbegin(), now.rend(), before.rbegin(),
      [](const telvar::KernelFrame& a, const telvar::KernelFrame& b) { return a.symbol == b.symbol; });
}

// Whether the images kept are those of the maps last read, for the
// executable the process runs now.
bool ImagesCurrent(const ProcessCache& cache) {
  return cache.haveImages && cache.imagesMapsHash == cache.mapsHash &&
         cache.imagesExecutable == cache.executablePath;
}

}  // namespace

struct CaptureEngine::Context {
  const CaptureRequest& request;
  std::vector<std::uint8_t>& out;
  telvar::Writer writer;
  std::uint64_t flags;
  bool delta = false;
  const ThreadMarks* previous = nullptr;
  ThreadMarks next;
  std::set<pid_t> seenProcesses;
  // The switch log, when it covers everything since the reference began
  // (its generation then is since).
  const SwitchLog* log = nullptr;
  std::uint64_t since = 0;
  std::vector<pid_t> quietProcesses;  // ascending

  Context(const CaptureRequest& r, std::vector<std::uint8_t>& o)
      : request(r), out(o), writer(o), flags(r.flags) {}

  // Records the thread's mark; answers whether it has not run since the reference.
  Verdict judge(pid_t pid, pid_t tid, const ThreadReading& now) {
    const ThreadMark* reference = delta && previous ? previous->find({pid, tid}) : nullptr;
    ThreadJudgement judgement = JudgeThread(reference, now);
    next[{pid, tid}] = judgement.mark;
    return judgement.verdict;
  }

  // The reference's mark of a thread the switch log shows has not run since,
  // kept as this capture's; false when it has to be looked at.
  bool keepQuietMark(pid_t pid, pid_t tid) {
    if (!log) return false;
    const ThreadMark* reference = previous->find({pid, tid});
    std::optional<ThreadMark> kept = KeepQuietMark(reference, reference && log->taskRanSince(tid, since));
    if (!kept) return false;
    next[{pid, tid}] = *kept;
    return true;
  }
  // Notes whether a thread looked at was running, for the next delta.
  void noteRunning(pid_t pid, pid_t tid, char state) { next[{pid, tid}].running = state == 'R'; }
};

namespace {

class MonotonicClock final : public CacheClock {
 public:
  std::uint64_t nowNs() override { return ClockNs(CLOCK_MONOTONIC); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 std::uint64_t deadlineNs) override {
    std::uint64_t now = nowNs();
    // steady_clock is CLOCK_MONOTONIC here.
    if (deadlineNs > now) wake.wait_for(lock, std::chrono::nanoseconds(deadlineNs - now));
  }
};

constexpr std::uint64_t kMinExpiryWaitNs = 1'000'000;

bool IdleSince(std::uint64_t now, std::uint64_t then) {
  return now >= then && now - then >= kCacheIdleNs;
}

}  // namespace

std::shared_ptr<CacheClock> MonotonicCacheClock() {
  static const std::shared_ptr<CacheClock> clock = std::make_shared<MonotonicClock>();
  return clock;
}

namespace {

// The marker other engines look for; nothing when memory files are refused
// (then only this engine's own refusals protect it).
void* MapEngineMarker() {
  ScopedFd fd(::memfd_create(kEngineMarkerName, MFD_CLOEXEC));
  if (!fd) return nullptr;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (::ftruncate(fd.get(), page) != 0) return nullptr;
  void* mapping = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) return nullptr;
  // A forked child is not an engine until it captures (see capture).
  ::madvise(mapping, static_cast<std::size_t>(page), MADV_DONTFORK);
  return mapping;
}

}  // namespace

bool RunsCaptureEngine(std::string_view mapsText) {
  // The path column of a memory file reads "/memfd:NAME (deleted)".
  static const std::string kPath = std::string("/memfd:") + kEngineMarkerName + " ";
  return mapsText.find(kPath) != std::string_view::npos;
}

CaptureEngine::CaptureEngine() : self_(::getpid()), clock_(MonotonicCacheClock()) {
  RaiseDescriptorLimit();
  marker_ = MapEngineMarker();
}

CaptureEngine::~CaptureEngine() {
  if (marker_) ::munmap(marker_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  if (!expiryRunning_ || expiryOwner_ != ::getpid()) return;
  expiryWake_.notify_all();
  expiryDone_.wait(lock, [this] { return !expiryRunning_; });
}

void CaptureEngine::setCacheClock(std::shared_ptr<CacheClock> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock ? std::move(clock) : MonotonicCacheClock();
  // Times of the old clock mean nothing on the new one: all counts as just used.
  std::uint64_t now = clock_->nowNs();
  for (auto& [pid, cache] : processes_) cache.lastUsedNs = now;
  lastCaptureNs_ = now;
  nextExpiryNs_ = 0;
  expiryWake_.notify_all();
}

bool CaptureEngine::holdsCaches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return holdsCachesLocked();
}

bool CaptureEngine::holdsCachesLocked() const {
  return !processes_.empty() || holdsEngineCaches_;
}

void CaptureEngine::configurationFreed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || !holdsCachesLocked() || (expiryRunning_ && expiryOwner_ == ::getpid())) return;
  // With no signal to take: signals sent to the process are for the threads
  // that wait for them (a signal source among them).
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  auto run = [](void* engine) -> void* {
    ::pthread_setname_np(::pthread_self(), "kestrom-expiry");
    static_cast<CaptureEngine*>(engine)->expiryLoop();
    return nullptr;
  };
  // Without the thread, captures still let idle caches go.
  if (::pthread_create(&thread, nullptr, run, this) == 0) {
    ::pthread_detach(thread);
    expiryRunning_ = true;
    expiryOwner_ = ::getpid();
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CaptureEngine::expiryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::shared_ptr<CacheClock> clock = clock_;
    std::uint64_t now = clock->nowNs();
    expireIdleCaches(now);
    if (!holdsCachesLocked()) break;
    // Never a wait that has already ended: the lock must be let go for
    // captures (and the destructor) to get it.
    clock->waitUntil(expiryWake_, lock, std::max(nextExpiryNs_, now + kMinExpiryWaitNs));
  }
  expiryRunning_ = false;
  expiryDone_.notify_all();
}

void CaptureEngine::expireIdleCaches(std::uint64_t now) {
  if (now < nextExpiryNs_) return;
  std::uint64_t earliest = UINT64_MAX;
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (IdleSince(now, it->second.lastUsedNs)) {
      cachedTasks_ -= it->second.tasks.size();
      it = processes_.erase(it);
    } else {
      earliest = std::min(earliest, it->second.lastUsedNs);
      ++it;
    }
  }
  // A process no capture looked at for a minute is watched afresh should
  // one ask again: no store still takes its captures to compare counts.
  for (auto it = execs_.begin(); it != execs_.end();) {
    if (IdleSince(now, it->second.lastUsedNs)) {
      it = execs_.erase(it);
    } else {
      earliest = std::min(earliest, it->second.lastUsedNs);
      ++it;
    }
  }
  if (holdsEngineCaches_ && IdleSince(now, lastCaptureNs_)) {
    kernelImages_ = KernelImages();
    images_ = ImageCache();
    symbols_.reset();
    capturingThreadStatus_ = ProcFile();
    capturingThread_ = 0;
    holdsEngineCaches_ = false;
  } else if (holdsEngineCaches_) {
    earliest = std::min(earliest, lastCaptureNs_);
  }
  nextExpiryNs_ = earliest == UINT64_MAX ? UINT64_MAX : earliest + kCacheIdleNs;
}

void CaptureEngine::dropProcessCache(pid_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  cachedTasks_ -= it->second.tasks.size();
  processes_.erase(it);
}

bool CaptureEngine::lastDeltaUsedSwitchLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDeltaUsedSwitchLog_;
}

std::shared_ptr<SwitchLog> CaptureEngine::switchLogFor(const CaptureRequest& request, bool delta) {
  std::shared_ptr<SwitchLog> log = switchLog_.lock();
  // Logging every switch of the machine is only worth it for a run of delta
  // captures; it stops when the last configuration that made one is gone.
  if (!log && delta && request.reference && !switchLogRefused_) {
    log = SwitchLog::create();
    switchLogRefused_ = !log;
    switchLog_ = log;
  }
  return log;
}

void CaptureEngine::useMapsTextOnly(bool textOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  mapsTextOnly_ = textOnly;
}

std::size_t CaptureEngine::mapsTextReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mapsTextReads_;
}

std::size_t CaptureEngine::warmSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& [pid, cache] : processes_) count += cache.session ? 1 : 0;
  return count;
}

int CaptureEngine::capture(const CaptureRequest& request, std::vector<std::uint8_t>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked each time: a forked child (or one in a new pid namespace) keeps
  // the engine but is another process.
  pid_t self = ::getpid();
  if (self != self_) {
    processes_.clear();  // the caches' pids may name other processes now
    cachedTasks_ = 0;
    // The log's ring is shared with the process it came from.
    switchLog_.reset();
    switchLogRefused_ = false;
    expiryRunning_ = false;       // the thread is the parent's
    marker_ = MapEngineMarker();  // the parent's was not inherited
    self_ = self;
  }
  descriptorBudget_ = DescriptorBudget();
  now_ = clock_->nowNs();
  std::size_t start = out->size();
  int result = captureLocked(request, out);
  if (result != 0) {
    out->resize(start);
    if (request.reference) request.reference->clear();
  }
  if (!(request.flags & KESTROM_FLAG_BOOT_PROFILE)) {
    lastConfiguration_ = request.configuration;
    lastCaptureNs_ = now_;
    holdsEngineCaches_ = true;
    nextExpiryNs_ = std::min(nextExpiryNs_, now_ + kCacheIdleNs);
  }
  expireIdleCaches(now_);
  return result;
}

const KernelSymbols& CaptureEngine::kernelSymbols() {
  if (!symbols_) {
    symbols_ = KernelSymbols::Read("/proc/kallsyms").value_or(KernelSymbols());
  }
  return *symbols_;
}

bool CaptureEngine::tracesCapturingThread(pid_t pid) {
  if (!tracers_) {
    tracers_.emplace();
    // A tracer's own tracer is found through the thread that traces: that
    // is the one whose signals wait. The chain is short; the bound guards
    // against a loop read while it changes.
    constexpr int kMostTracers = 8;
    auto thread = static_cast<pid_t>(::gettid());
    if (thread != capturingThread_) {
      capturingThreadStatus_ = ProcFile(TaskFilePath(self_, thread, "status"), true);
      capturingThread_ = thread;
    }
    auto status = capturingThreadStatus_.read();
    auto facts = status ? ParseStatus(*status) : std::nullopt;
    for (int hop = 0; facts && facts->tracerPid > 0 && hop < kMostTracers; ++hop) {
      facts = ReadStatus(facts->tracerPid, 0);
      if (facts) tracers_->push_back(facts->tgid);
    }
  }
  return std::find(tracers_->begin(), tracers_->end(), pid) != tracers_->end();
}

ProcessCache& CaptureEngine::processCache(pid_t pid, ProcessCache& scratch) {
  auto it = processes_.find(pid);
  if (it != processes_.end()) return it->second;
  std::size_t used = processes_.size() * kDescriptorsPerProcess + cachedTasks_ * kDescriptorsPerTask;
  ProcessCache& cache = used + kDescriptorsPerProcess <= descriptorBudget_ ? processes_[pid] : scratch;
  cache.lastUsedNs = now_;
  cache.status = ProcFile(TaskFilePath(pid, 0, "status"), true);
  cache.cgroup = CgroupFile(pid);
  cache.maps = ProcFile(TaskFilePath(pid, 0, "maps"));
  cache.io = ProcFile(TaskFilePath(pid, 0, "io"), true);
  return cache;
}

TaskCache& CaptureEngine::taskCache(ProcessCache& process, pid_t pid, pid_t tid, TaskCache& scratch) {
  auto it = process.tasks.find(tid);
  if (it != process.tasks.end()) return it->second;
  std::size_t used = processes_.size() * kDescriptorsPerProcess + cachedTasks_ * kDescriptorsPerTask;
  bool cached = processes_.count(pid) && &processes_[pid] == &process &&
                used + kDescriptorsPerTask <= descriptorBudget_;
  TaskCache& task = cached ? process.tasks[tid] : scratch;
  if (cached) ++cachedTasks_;
  task.stat = ProcFile(TaskFilePath(pid, tid, "stat"), true);
  task.schedstat = ProcFile(TaskFilePath(pid, tid, "schedstat"), true);
  task.stack = ProcFile(TaskFilePath(pid, tid, "stack"), true);
  return task;
}

std::optional<StatInfo> CaptureEngine::mainStat(pid_t pid) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProcessCache scratch;
    ProcessCache& process = processCache(pid, scratch);
    TaskCache taskScratch;
    TaskCache& task = taskCache(process, pid, pid, taskScratch);
    if (auto text = task.stat.read(); text && !text->empty()) {
      if (std::optional<StatInfo> stat = ParseStat(*text)) {
        if (process.startTicks == 0 || process.startTicks == stat->startTicks) {
          process.startTicks = stat->startTicks;
          if (&process != &scratch) process.isKernelThread = (stat->flags & kPfKthread) != 0;
          process.lastStat = stat;
          return stat;
        }
      }
    }
    // Gone, or an earlier process under this pid: forget what was kept.
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    cachedTasks_ -= it->second.tasks.size();
    processes_.erase(it);
  }
  return std::nullopt;
}

std::optional<CaptureEngine::KernelThread> CaptureEngine::knownKernelThread(pid_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.isKernelThread || !it->second.lastStat) return std::nullopt;
  auto task = it->second.tasks.find(pid);
  if (task == it->second.tasks.end()) return std::nullopt;
  // The kept descriptor answers only for the task it was opened on, so a
  // read means the same kernel thread.
  auto text = task->second.schedstat.read();
  auto sched = text ? ParseSchedstat(*text) : std::nullopt;
  if (!sched) return std::nullopt;
  return KernelThread{pid, *it->second.lastStat, sched, false};
}

void CaptureEngine::readKernelStack(TaskCache& task, ThreadCapture& thread, bool wantWaitChannel) {
  // A thread that has not run since its stack was last read (the same
  // schedstat, and not running now) is where it was in the kernel too.
  if (task.stackFrames && thread.record.state != 'R' && thread.sched.known() &&
      task.stackSched == thread.sched) {
    thread.kernel = task.stackFrames;
    return readWaitChannel(thread, wantWaitChannel);
  }
  auto text = task.stack.read();
  if (text && task.stackFrames && *text == task.stackText) {
    thread.kernel = task.stackFrames;
    task.stackSched = thread.sched;
  } else if (auto lines = text ? ParseKernelStack(*text) : std::nullopt) {
    const KernelSymbols& symbols = kernelSymbols();
    auto frames = std::make_shared<std::vector<telvar::KernelFrame>>();
    frames->reserve(lines->size());
    for (KernelStackLine& line : *lines) {
      telvar::KernelFrame frame;
      frame.address = line.address;
      if (frame.address == 0 && !symbols.empty()) {
        std::uint64_t base = symbols.addressOf(line.symbol);
        if (base != 0) frame.address = base + line.offset;
      }
      frame.offset = line.offset;
      frame.symbol = std::move(line.symbol);
      frames->push_back(std::move(frame));
    }
    task.stackText.assign(*text);
    task.stackFrames = frames;
    task.stackSched = thread.sched;
    thread.kernel = std::move(frames);
  }
  readWaitChannel(thread, wantWaitChannel);
}

void CaptureEngine::readWaitChannel(ThreadCapture& thread, bool wantWaitChannel) {
  if (!wantWaitChannel || thread.record.state == 'R' || !thread.kernel) return;
  // The wait channel is the first frame of a blocked thread's kernel stack
  // below the scheduler, which is what /proc/PID/wchan reports too; taking it
  // from the stack saves reading a file per thread.
  for (const telvar::KernelFrame& frame : *thread.kernel) {
    if (!IsSchedulerFrame(frame.symbol)) {
      thread.record.waitChannel = frame.symbol;
      return;
    }
  }
}

int CaptureEngine::captureBootProfile(std::vector<std::uint8_t>* out) {
  struct stat before {};
  if (::lstat(kKestromBootProfilePath, &before) != 0) return errno == ENOENT ? ENOTSUP : errno;
  if (!S_ISREG(before.st_mode) || !sys::TrustedEntry(before)) return EPERM;
  // A directory on the way that someone else may write could swap the file
  // between this look and the open.
  if (!sys::CheckTrustedParents(kKestromBootProfilePath).ok()) return EPERM;
  ScopedFd fd(::open(kKestromBootProfilePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return errno;
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || !S_ISREG(after.st_mode) ||
      !sys::TrustedEntry(after))
    return EPERM;
  if (static_cast<std::uint64_t>(after.st_size) >= kMaxKestromBytes) return E2BIG;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(after.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  auto kestroms = telvar::DecodeKestroms(bytes.data(), bytes.size());
  if (!kestroms || kestroms->empty()) return EBADMSG;
  out->insert(out->end(), bytes.begin(), bytes.end());
  return 0;
}

int CaptureEngine::captureLocked(const CaptureRequest& request, std::vector<std::uint8_t>* out) {
  if (request.flags & KESTROM_FLAG_BOOT_PROFILE) return captureBootProfile(out);

  Context context(request, *out);
  tracers_.reset();  // asked again: a debugger may have attached since
  if (request.sizeHint > 0) out->reserve(out->size() + request.sizeHint);
  // "Unchanged" only means something against this configuration's own last
  // capture of the same pids, with no other configuration's capture since.
  if (request.reference) {
    if (lastConfiguration_ != request.configuration) request.reference->clear();
    if ((request.flags & KESTROM_FLAG_DELTA) && request.deltaTimestamp != 0) {
      context.delta = true;
      auto it = request.reference->marks.find(request.pid);
      if (it != request.reference->marks.end()) context.previous = &it->second;
    }
    if (context.previous) context.next.reserve(context.previous->size());
  }
  // Drained whatever this capture is, so the next delta knows what ran
  // since this one began.
  std::shared_ptr<SwitchLog> log = switchLogFor(request, context.delta);
  std::uint64_t generation = log ? log->advance() : 0;
  if (context.previous && log && request.reference->log == log) {
    auto since = request.reference->generations.find(request.pid);
    if (since != request.reference->generations.end() && log->covers(since->second)) {
      context.log = log.get();
      context.since = since->second;
    }
  }
  if (context.delta) lastDeltaUsedSwitchLog_ = context.log != nullptr;

  // Which processes: all, the kernel, or one.
  std::vector<ProcessToCapture> processes;
  std::vector<KernelThread> kernelThreads;
  bool wantKernel = request.pid == -1 || request.pid == 0;
  if (wantKernel && context.log) {
    listFromSwitchLog(context, request.pid == -1, processes, kernelThreads);
  } else if (wantKernel) {
    for (pid_t pid : sys::ListAllPids()) listPid(context, pid, request.pid == -1, processes, kernelThreads);
  } else if (request.pid > 0) {
    std::optional<StatInfo> quiet = context.log ? quietProcessStat(context, request.pid) : std::nullopt;
    // Its parent pid may have changed if its parent ran (and so perhaps
    // exited); nothing else of the parent is known here.
    if (quiet && ParentMayHaveChanged(
                     ParentReading{.ran = context.log->groupRanSince(quiet->parentPid, context.since)})) {
      quiet = mainStat(request.pid);
      if (quiet && (quiet->flags & kPfKthread)) quiet.reset();
    }
    if (quiet) {
      context.quietProcesses.push_back(request.pid);
      processes.push_back(ProcessToCapture{request.pid, std::move(*quiet), true});
    } else {
      auto stat = mainStat(request.pid);
      // A thread id is not a process; /proc answers for it all the same.
      // What was kept under a pid that is no process (any more) goes now.
      if (!stat || stat->pid != request.pid || (stat->flags & kPfKthread)) {
        if (!stat || stat->pid != request.pid) dropProcessCache(request.pid);
        return ENOENT;
      }
      // A process recorded before and read again through the descriptor
      // kept on its main task (its cache would be a new one otherwise) is
      // the same thread group's leader.
      auto cached = processes_.find(request.pid);
      bool known = cached != processes_.end() && cached->second.haveRecord &&
                   cached->second.startTicks == stat->startTicks;
      auto group = known ? std::optional<pid_t>(request.pid) : sys::ThreadGroupOf(request.pid);
      if (!group || *group != request.pid) {
        dropProcessCache(request.pid);
        return ENOENT;
      }
      processes.push_back(ProcessToCapture{request.pid, std::move(*stat), false});
    }
    context.seenProcesses.insert(request.pid);
  } else {
    return ENOENT;
  }

  telvar::CaptureHeader header;
  header.captureFlags = request.flags;
  header.machAbsoluteNs = ClockNs(CLOCK_MONOTONIC);
  header.machContinuousNs = ClockNs(CLOCK_BOOTTIME);
  header.wallUnixNs = ClockNs(CLOCK_REALTIME);
  header.deltaTimestampNs = context.delta ? request.deltaTimestamp : 0;
  header.requestedPid = request.pid;
  std::size_t start = out->size();
  context.writer.beginKestrom(header);

  if (request.flags & KESTROM_FLAG_KERNEL_IMAGES) {
    for (const telvar::ImageRecord& image : kernelImages_.current(kernelSymbols()))
      context.writer.addKernelImage(image);
  }
  if (wantKernel) captureKernel(context, kernelThreads);
  bool any = wantKernel;
  for (const ProcessToCapture& process : processes) {
    if (captureProcess(context, process.pid, process.stat, process.quiet)) {
      any = true;
    } else {
      dropProcessCache(process.pid);  // vanished mid-capture
    }
    if (out->size() - start >= kMaxKestromBytes) return E2BIG;
  }
  // The one process asked for vanished before it could be recorded.
  if (!any && request.pid > 0) return ENOENT;
  context.writer.endKestrom();
  if (out->size() - start >= kMaxKestromBytes) return E2BIG;

  dropStaleCaches(request, context);
  if (request.reference) {
    request.reference->marks[request.pid] = std::move(context.next);
    if (log && (context.delta || request.reference->log == log)) {
      request.reference->log = log;
      request.reference->generations[request.pid] = generation;
    } else {
      request.reference->generations.erase(request.pid);
    }
  }
  return 0;
}

bool CaptureEngine::listPid(Context& context, pid_t pid, bool wantProcesses,
                            std::vector<ProcessToCapture>& processes,
                            std::vector<KernelThread>& kernelThreads) {
  if (context.previous) {
    if (std::optional<KernelThread> known = knownKernelThread(pid)) {
      context.seenProcesses.insert(pid);
      kernelThreads.push_back(std::move(*known));
      return true;
    }
  }
  auto stat = mainStat(pid);
  if (!stat) return false;
  context.seenProcesses.insert(pid);
  if (stat->flags & kPfKthread) {
    kernelThreads.push_back(KernelThread{pid, std::move(*stat), std::nullopt, true});
  } else if (wantProcesses) {
    processes.push_back(ProcessToCapture{pid, std::move(*stat), false});
  }
  return true;
}

void CaptureEngine::listFromSwitchLog(Context& context, bool wantProcesses,
                                      std::vector<ProcessToCapture>& processes,
                                      std::vector<KernelThread>& kernelThreads) {
  // Nothing is listed from /proc: a task that is new, or gone, or made to
  // run by anyone, was switched in (a task runs to exit, too), so every
  // change the listing would find is among the tasks the log names.
  std::vector<pid_t> held;  // every pid the reference took
  std::vector<pid_t> look;  // those to look at afresh
  std::vector<ProcessToCapture> quiet;
  const ThreadMarks::Entries& marks = context.previous->entries();
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    auto [pid, tid] = it->first;
    if (pid == 0) {
      held.push_back(tid);
      auto cache = processes_.find(tid);
      bool known = cache != processes_.end() && cache->second.isKernelThread;
      if (known && context.keepQuietMark(0, tid)) {
        context.seenProcesses.insert(tid);
        kernelThreads.push_back(KernelThread{tid, StatInfo{}, std::nullopt, false, true});
      } else {
        look.push_back(tid);
      }
      continue;
    }
    if (!held.empty() && held.back() == pid) continue;  // one of its threads after the first
    held.push_back(pid);
    if (!wantProcesses) continue;
    if (std::optional<StatInfo> stat = quietProcessStat(context, pid)) {
      quiet.push_back(ProcessToCapture{pid, std::move(*stat), true});
    } else {
      look.push_back(pid);
    }
  }
  std::sort(held.begin(), held.end());
  for (pid_t pid : context.log->groupsRanSince(context.since)) {
    if (!std::binary_search(held.begin(), held.end(), pid)) look.push_back(pid);
  }
  std::sort(look.begin(), look.end());
  look.erase(std::unique(look.begin(), look.end()), look.end());

  // Those looked at that are gone, dead (a zombie's children have already
  // been handed to another parent), or another process now.
  std::vector<pid_t> gone;
  for (pid_t pid : look) {
    auto cache = processes_.find(pid);
    std::uint64_t startTicks = cache != processes_.end() ? cache->second.startTicks : 0;
    bool found = listPid(context, pid, wantProcesses, processes, kernelThreads);
    cache = processes_.find(pid);
    bool known = cache != processes_.end() && cache->second.lastStat;
    bool dead = known && (cache->second.lastStat->state == 'Z' || cache->second.lastStat->state == 'X');
    bool replaced = known && startTicks != 0 && cache->second.startTicks != startTicks;
    if (!found || dead || replaced) gone.push_back(pid);
  }
  // A quiet process's parent pid changes without it running when its
  // parent exits; whether a parent the reference did not take is still
  // there is not known, so one that ran counts as perhaps gone.
  for (ProcessToCapture& process : quiet) {
    pid_t parent = process.stat.parentPid;
    ParentReading reading;
    reading.lookedAt = std::binary_search(look.begin(), look.end(), parent);
    reading.gone = reading.lookedAt && std::find(gone.begin(), gone.end(), parent) != gone.end();
    reading.held = std::binary_search(held.begin(), held.end(), parent);
    reading.ran = context.log->groupRanSince(parent, context.since);
    if (ParentMayHaveChanged(reading)) {
      std::optional<StatInfo> fresh = mainStat(process.pid);
      if (!fresh || (fresh->flags & kPfKthread)) continue;
      process.stat = std::move(*fresh);
    }
    context.seenProcesses.insert(process.pid);
    context.quietProcesses.push_back(process.pid);
    processes.push_back(std::move(process));
  }
  // Taken in the order a listing gives, so the marks are made ascending.
  std::sort(kernelThreads.begin(), kernelThreads.end(),
            [](const KernelThread& a, const KernelThread& b) { return a.tid < b.tid; });
  std::sort(processes.begin(), processes.end(),
            [](const ProcessToCapture& a, const ProcessToCapture& b) { return a.pid < b.pid; });
}

std::optional<StatInfo> CaptureEngine::quietProcessStat(Context& context, pid_t pid) {
  auto cache = processes_.find(pid);
  if (cache == processes_.end()) return std::nullopt;
  const ProcessCache& process = cache->second;
  // What the record needs must be known from earlier captures.
  if (process.isKernelThread || !process.lastStat || !process.haveRecord || !process.cgroup.known())
    return std::nullopt;
  if (!ProcessQuiet(*context.previous, pid, context.log->groupRanSince(pid, context.since)))
    return std::nullopt;
  return process.lastStat;
}

void CaptureEngine::dropStaleCaches(const CaptureRequest& request, const Context& context) {
  // After an all-process capture, processes that are gone lose their caches
  // and exec watches; after any capture, so do the gone threads of the
  // processes it saw, and what it saw counts as used now.
  for (auto it = execs_.begin(); it != execs_.end();) {
    if (context.seenProcesses.count(it->first) != 0) {
      it->second.lastUsedNs = now_;
      ++it;
    } else {
      it = request.pid == -1 ? execs_.erase(it) : std::next(it);
    }
  }
  for (auto it = processes_.begin(); it != processes_.end();) {
    pid_t pid = it->first;
    if (context.seenProcesses.count(pid) == 0) {
      if (request.pid == -1) {
        cachedTasks_ -= it->second.tasks.size();
        it = processes_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    it->second.lastUsedNs = now_;
    // None of a quiet process's threads ran, so none of them ended.
    if (std::binary_search(context.quietProcesses.begin(), context.quietProcesses.end(), pid)) {
      ++it;
      continue;
    }
    auto& tasks = it->second.tasks;
    for (auto task = tasks.begin(); task != tasks.end();) {
      pid_t tid = task->first;
      bool live = tid == pid || context.next.contains({pid, tid}) || context.next.contains({0, tid});
      if (live) {
        ++task;
      } else {
        task = tasks.erase(task);
        --cachedTasks_;
      }
    }
    ++it;
  }
}

void CaptureEngine::captureKernel(Context& context, const std::vector<KernelThread>& kernelThreads) {
  std::vector<ThreadCapture> threads;
  threads.reserve(kernelThreads.size());
  for (const KernelThread& kernelThread : kernelThreads) {
    pid_t tid = kernelThread.tid;
    if (kernelThread.quiet) {
      ThreadCapture thread;
      thread.record.tid = static_cast<std::uint64_t>(tid);
      thread.unchanged = true;
      threads.push_back(std::move(thread));
      continue;
    }
    ProcessCache scratch;
    TaskCache taskScratch;
    TaskCache* task = &taskCache(processCache(tid, scratch), tid, tid, taskScratch);
    std::optional<SchedStat> sched = kernelThread.sched;
    if (!sched) {
      auto schedText = task->schedstat.read();
      sched = schedText ? ParseSchedstat(*schedText) : std::nullopt;
    }
    if (!sched) continue;
    ThreadCapture thread;
    thread.record.tid = static_cast<std::uint64_t>(tid);
    thread.sched = *sched;
    if (context.judge(0, tid, ThreadReading{*sched, kernelThread.stat.startTicks}) == Verdict::kUnchanged) {
      thread.unchanged = true;
      threads.push_back(std::move(thread));
      continue;
    }
    // It ran: what its stat said last time may be out of date. (Reading it
    // may drop the caches of a pid that is gone, so the task is found again.)
    std::optional<StatInfo> fresh;
    if (!kernelThread.statFresh) {
      fresh = mainStat(tid);
      if (!fresh || !(fresh->flags & kPfKthread)) continue;
      task = &taskCache(processCache(tid, scratch), tid, tid, taskScratch);
    }
    const StatInfo& stat = fresh ? *fresh : kernelThread.stat;
    context.noteRunning(0, tid, stat.state);
    thread.record.flags = telvar::kThreadIsKernel;
    thread.record.runTimeNs = sched->runNs;
    FillFromStat(stat, thread.record);
    readKernelStack(*task, thread, (context.flags & KESTROM_FLAG_WAIT_INFO) != 0);
    threads.push_back(std::move(thread));
  }
  telvar::ProcessRecord process;
  process.pid = 0;
  process.parentPid = 0;
  process.flags = telvar::kProcessIsKernel | telvar::kProcessNotStopped;
  process.threadCount = static_cast<std::uint32_t>(threads.size());
  process.name = "kernel";
  context.writer.addProcess(process);
  for (const ThreadCapture& thread : threads) {
    if (thread.unchanged) {
      context.writer.addThreadUnchanged(thread.record.tid);
      continue;
    }
    context.writer.addThread(thread.record);
    context.writer.addKernelStack(thread.kernel ? *thread.kernel : kNoKernelFrames);
  }
}

bool CaptureEngine::captureProcess(Context& context, pid_t pid, const StatInfo& stat, bool quiet) {
  ProcessCache scratch;
  ProcessCache& cache = processCache(pid, scratch);
  const bool kept = &cache != &scratch;
  std::optional<JudgedThreads> judged = listThreads(context, pid, stat, quiet, cache, kept);
  if (!judged) return false;
  std::optional<ProcessFacts> facts = readProcessFacts(context, pid, stat, cache, judged->allUnchanged, kept);
  if (!facts) return false;
  fillThreads(context, pid, stat, *facts, judged->threads);
  UserImages images =
      takeUserStacks(context, pid, stat, cache, *facts, judged->allUnchanged, judged->threads);
  writeProcess(context, pid, stat, cache, *facts, images, judged->threads);
  return true;
}

std::optional<CaptureEngine::JudgedThreads> CaptureEngine::listThreads(Context& context, pid_t pid,
                                                                       const StatInfo& stat, bool quiet,
                                                                       ProcessCache& cache, bool kept) {
  // Listing a process's threads costs more than reading all their
  // schedstats. The last list still holds when the thread count is the same
  // and every thread on it still answers: a thread that exited fails its
  // read (the kept descriptor stays bound to it), and with none gone the
  // same count leaves no room for a new one.
  // A quiet process has the threads the reference took (none can have
  // come or gone without running).
  std::optional<std::vector<pid_t>> tids;
  bool fromCache = quiet || (!cache.tids.empty() && stat.threadCount > 0 &&
                             cache.tids.size() == static_cast<std::size_t>(stat.threadCount));
  if (quiet) {
    tids.emplace();
    const auto end = context.previous->entries().end();
    for (auto it = context.previous->firstOf(pid); it != end && it->first.first == pid; ++it)
      tids->push_back(it->first.second);
  } else if (fromCache) {
    tids = cache.tids;
  } else {
    tids = ListThreads(pid);
    if (!tids) return std::nullopt;
  }

  // A list not read from /proc holds only while every thread on it
  // answers; once one does not, the threads are listed afresh and all
  // judged again (judging a thread again gives the same answer).
  JudgedThreads judged;
  while (!judgeThreads(context, pid, stat.startTicks, cache, kept, *tids, fromCache, judged)) {
    fromCache = false;
    tids = ListThreads(pid);
    if (!tids) return std::nullopt;
  }

  if (!fromCache) {
    cache.tids.clear();
    if (judged.allCached) {
      for (const ThreadCapture& thread : judged.threads)
        cache.tids.push_back(static_cast<pid_t>(thread.record.tid));
    }
  }
  return judged;
}

bool CaptureEngine::judgeThreads(Context& context, pid_t pid, std::uint64_t startTicks, ProcessCache& cache,
                                 bool kept, const std::vector<pid_t>& tids, bool mustAnswer,
                                 JudgedThreads& judged) {
  judged.threads.clear();
  judged.threads.reserve(tids.size());
  judged.allUnchanged = true;
  judged.allCached = kept;
  for (pid_t tid : tids) {
    if (context.keepQuietMark(pid, tid)) {
      ThreadCapture thread;
      thread.record.tid = static_cast<std::uint64_t>(tid);
      thread.unchanged = true;
      judged.threads.push_back(std::move(thread));
      continue;
    }
    TaskCache* task = nullptr;
    bool taskKept = kept;
    if (auto known = cache.tasks.find(tid); known != cache.tasks.end()) {
      task = &known->second;
    } else {
      // Kept alive with the threads: a thread's capture points into it.
      auto taskScratch = std::make_unique<TaskCache>();
      task = &taskCache(cache, pid, tid, *taskScratch);
      if (task == taskScratch.get()) {
        judged.scratchTasks.push_back(std::move(taskScratch));
        judged.allCached = false;
        taskKept = false;
      }
    }
    auto schedText = task->schedstat.read();
    auto sched = schedText ? ParseSchedstat(*schedText) : std::nullopt;
    if (!sched && mustAnswer) return false;
    if (!sched) continue;  // exited
    ThreadCapture thread = judgeThread(context, pid, tid, ThreadReading{*sched, startTicks}, *task);
    thread.taskKept = taskKept;
    judged.allUnchanged = judged.allUnchanged && thread.unchanged;
    judged.threads.push_back(std::move(thread));
  }
  return true;
}

CaptureEngine::ThreadCapture CaptureEngine::judgeThread(Context& context, pid_t pid, pid_t tid,
                                                        const ThreadReading& now, TaskCache& task) {
  ThreadCapture thread;
  thread.record.tid = static_cast<std::uint64_t>(tid);
  thread.record.runTimeNs = now.sched.runNs;
  thread.sched = now.sched;
  thread.task = &task;
  switch (context.judge(pid, tid, now)) {
    case Verdict::kUnchanged:
      thread.unchanged = true;
      break;
    case Verdict::kChanged:
      break;
    case Verdict::kUnchangedIfAsleep: {
      // Resumed by the reference capture and switched in only for that:
      // unchanged when it is asleep now, and this is its settled mark.
      auto text = task.stat.read();
      thread.stat = text && !text->empty() ? ParseStat(*text) : std::nullopt;
      thread.unchanged = thread.stat && SettledAsleep(thread.stat->state);
      break;
    }
  }
  return thread;
}

std::optional<CaptureEngine::ProcessFacts> CaptureEngine::readProcessFacts(Context& context, pid_t pid,
                                                                           const StatInfo& stat,
                                                                           ProcessCache& cache,
                                                                           bool allUnchanged, bool kept) {
  // Read again unless no thread ran and they are known.
  ProcessFacts facts;
  facts.reuse = context.delta && allUnchanged && cache.haveRecord;
  facts.tracerPid = facts.reuse ? cache.tracerPid : 0;
  if (!facts.reuse) {
    auto statusText = cache.status.read();
    auto status = statusText ? ParseStatus(*statusText) : std::nullopt;
    if (!status) return std::nullopt;
    facts.tracerPid = status->tracerPid;
    cache.tracerPid = facts.tracerPid;
    cache.uid = status->uid;
    auto exe = sys::ProcessExecutablePath(pid);
    cache.executablePath = exe ? *exe : std::string();
    cache.haveRecord = kept;
    facts.execSeen = noticeExecutable(pid, stat.startTicks, cache);
  }
  // Nor can its cgroup have frozen or thawed it (both wake its threads); a
  // move to another cgroup while it sleeps is seen once it runs again.
  bool wantCgroupId = (context.flags & KESTROM_FLAG_COALITION) != 0;
  if (facts.reuse && cache.cgroup.known()) {
    facts.cgroup = cache.cgroup.last();
  } else {
    facts.cgroup = cache.cgroup.read().value_or(CgroupFacts{});
  }
  if (!wantCgroupId) facts.cgroup.id = 0;
  facts.suspended = JobControlStopped(stat.state) || facts.cgroup.frozen;

  // Never stop this process, its children, its tracers or a process
  // someone else traces.
  if (pid == self_ || stat.parentPid == self_ || tracesCapturingThread(pid)) {
    facts.mayStop = false;
    facts.refusal = telvar::UnwindStop::kSelf;
  } else if (facts.tracerPid != 0) {
    facts.mayStop = false;
    facts.refusal = telvar::UnwindStop::kTraced;
  }
  return facts;
}

void CaptureEngine::fillThreads(Context& context, pid_t pid, const StatInfo& stat, const ProcessFacts& facts,
                                std::vector<ThreadCapture>& threads) {
  for (ThreadCapture& thread : threads) {
    if (thread.unchanged) continue;
    pid_t tid = static_cast<pid_t>(thread.record.tid);
    std::optional<StatInfo> tstat;
    if (tid == pid) {
      tstat = stat;
    } else if (thread.stat) {
      tstat = std::move(thread.stat);
    } else if (auto text = thread.task->stat.read(); text && !text->empty()) {
      tstat = ParseStat(*text);
    }
    if (!tstat) {
      thread.record.flags |= telvar::kThreadVanished;
      continue;
    }
    context.noteRunning(pid, tid, tstat->state);
    telvar::ThreadRecord& r = thread.record;
    if (tid == pid) r.flags |= telvar::kThreadIsMain;
    if (JobControlStopped(tstat->state) || facts.cgroup.frozen) r.flags |= telvar::kThreadSuspended;
    FillFromStat(*tstat, r);
    readKernelStack(*thread.task, thread, (context.flags & KESTROM_FLAG_WAIT_INFO) != 0);
    thread.hasUserStack = true;
    if (!facts.mayStop) {
      thread.stop = facts.refusal;
      r.flags |= telvar::kThreadUserStackAbsent;
    } else if (tstat->state == 'D' || tstat->state == 'Z' || tstat->state == 'X') {
      // It would stop only when it leaves the kernel; the kernel stack tells.
      thread.stop = telvar::UnwindStop::kNotStopped;
      r.flags |= telvar::kThreadUserStackAbsent;
    } else {
      thread.wantUserStack = true;
      thread.mayBeAtRest = thread.taskKept && tstat->state == 'S' && thread.task->rest &&
                           NotRunSinceUnwind(*thread.task->rest, thread.sched);
    }
  }
  // Threads that vanished between the two reads are left out.
  threads.erase(std::remove_if(threads.begin(), threads.end(),
                               [](const ThreadCapture& t) {
                                 return !t.unchanged && (t.record.flags & telvar::kThreadVanished);
                               }),
                threads.end());
}

CaptureEngine::UserImages CaptureEngine::takeUserStacks(Context& context, pid_t pid, const StatInfo& stat,
                                                        ProcessCache& cache, ProcessFacts& facts,
                                                        bool allUnchanged,
                                                        std::vector<ThreadCapture>& threads) {
  // Images are what user frames are symbolised with: a delta capture leaves
  // them to the reference's where no thread ran, or where no user stack is
  // taken (this process, above all, runs at every capture: reading its maps
  // was most of what an idle delta cost). After an exec they are another
  // program's, and the reference's are not.
  const bool userImages = (context.flags & KESTROM_FLAG_USER_IMAGES) != 0;
  UserImages images;
  images.wanted = userImages && (facts.execSeen || !(context.delta && (allUnchanged || !facts.mayStop)));
  bool wantStacks =
      std::any_of(threads.begin(), threads.end(), [](const ThreadCapture& t) { return t.wantUserStack; });
  // One read of the maps serves both the unwinding session's check and the images.
  if (wantStacks || images.wanted) {
    images.mapsStand = mapsStand(cache, images.wanted);
    if (!images.mapsStand) {
      images.mapsText = readMapsNoticingExec(pid, stat.startTicks, cache, &facts.execSeen);
      ++mapsTextReads_;
      cache.mapsRead = images.mapsText.has_value();
      cache.mapsShowEngine = images.mapsText && RunsCaptureEngine(*images.mapsText);
    }
  }
  images.wanted = images.wanted || (userImages && facts.execSeen);
  if (images.mapsText) cache.mapsHash = HashText(*images.mapsText);
  const bool haveMaps = images.mapsText || images.mapsStand;
  if (wantStacks && haveMaps && cache.mapsShowEngine) {
    facts.mayStop = false;
    wantStacks = false;
    for (ThreadCapture& thread : threads) {
      if (!thread.wantUserStack) continue;
      thread.wantUserStack = false;
      thread.stop = telvar::UnwindStop::kSampler;
      thread.record.flags |= telvar::kThreadUserStackAbsent;
    }
  }
  if (wantStacks) unwindThreads(context, pid, cache, threads, haveMaps);
  return images;
}

bool CaptureEngine::mapsStand(ProcessCache& cache, bool wantImages) {
  // Only the process's own threads map or unmap, and the caller reads the
  // maps only for a process that ran; the images and the unwinding session
  // depend on its file mappings alone. Asked on every read, whatever its
  // outcome, so the mappings kept are always those from before the text.
  if (mapsTextOnly_ || !cache.maps.isOpen()) return false;
  bool unchanged = cache.mapsWatch.unchangedSinceLastLook(cache.maps.fd());
  return unchanged && cache.mapsRead && cache.haveRecord && (!wantImages || ImagesCurrent(cache));
}

void CaptureEngine::writeProcess(Context& context, pid_t pid, const StatInfo& stat, ProcessCache& cache,
                                 const ProcessFacts& facts, const UserImages& images,
                                 const std::vector<ThreadCapture>& threads) {
  telvar::ProcessRecord process;
  process.pid = pid;
  process.parentPid = stat.parentPid;
  process.uid = cache.uid;
  process.startTimeNs = TicksToNs(stat.startTicks);
  if (facts.suspended) process.flags |= telvar::kProcessSuspended;
  if (facts.tracerPid != 0) process.flags |= telvar::kProcessTraced;
  if (!facts.mayStop) process.flags |= telvar::kProcessNotStopped;
  if ((context.flags & KESTROM_FLAG_COALITION) && facts.cgroup.id != 0) {
    process.flags |= telvar::kProcessHasCoalition;
    process.coalitionId = facts.cgroup.id;
  }
  if ((context.flags & KESTROM_FLAG_USER_IMAGES) && !images.wanted)
    process.flags |= telvar::kProcessImagesUnchanged;
  process.threadCount = static_cast<std::uint32_t>(threads.size());
  process.execCount = execCountOf(pid, stat.startTicks);
  process.name = stat.comm;
  process.executablePath = cache.executablePath;
  context.writer.addProcess(process);
  if (!(context.flags & KESTROM_FLAG_NO_IO_STATS)) {
    // Kept open like the process's other files: reopening it for every
    // process on every capture was a good part of an idle delta's cost.
    // A task's I/O counters are only ever charged by the task itself, so
    // they stand while none of its threads ran.
    if (!(facts.reuse && cache.lastIo)) {
      auto text = cache.io.read();
      cache.lastIo = text && !text->empty() ? ParseIo(*text) : std::nullopt;
    }
    if (cache.lastIo) context.writer.addProcessIo(*cache.lastIo);
  }
  if (images.wanted && (images.mapsText || images.mapsStand)) {
    std::vector<telvar::ImageRecord> scratchImages;
    // Standing maps have their images kept: the text is not needed then.
    const std::string_view text = images.mapsText.value_or(std::string_view());
    for (const telvar::ImageRecord& image : imagesOf(pid, cache, text, scratchImages))
      context.writer.addImage(image);
  }
  for (const ThreadCapture& thread : threads) {
    if (thread.unchanged) {
      context.writer.addThreadUnchanged(thread.record.tid);
      continue;
    }
    context.writer.addThread(thread.record);
    if (thread.hasUserStack) context.writer.addUserStack(thread.pcs, thread.stop);
    context.writer.addKernelStack(thread.kernel ? *thread.kernel : kNoKernelFrames);
  }
}

namespace {

// What the caches hold of the program a process ran before an exec: its
// unwinding session (modules, CFI and the unwinds a thread at rest reuses)
// and its images. The kept-open files of the process and its tasks answer
// for the pid, not for the program, and stay; the maps file is the caller's.
void ForgetProgram(ProcessCache& cache) {
  cache.session.reset();
  cache.haveImages = false;
  cache.images.clear();
  for (auto& [tid, task] : cache.tasks) task.rest.reset();
}

}  // namespace

bool CaptureEngine::noticeExecutable(pid_t pid, std::uint64_t startTicks, ProcessCache& cache) {
  if (!recordExecutable(pid, startTicks)) return false;
  countExec(pid, startTicks, cache);
  // Its kept maps descriptor still reads the address space it was opened on.
  cache.maps = ProcFile(TaskFilePath(pid, 0, "maps"));
  cache.mapsWatch.forget();
  return true;
}

bool CaptureEngine::recordExecutable(pid_t pid, std::uint64_t startTicks) {
  // The file the link leads to, whatever its name is now: a path alone
  // changes when the file is renamed or deleted, and stays when a program
  // executes itself.
  struct stat executable {};
  if (::stat(TaskFilePath(pid, 0, "exe").c_str(), &executable) != 0) return false;  // gone, or exiting
  ExecWatch& watch = execs_[pid];
  if (watch.startTicks != startTicks) watch = ExecWatch{startTicks};
  watch.lastUsedNs = now_;
  bool other =
      watch.haveExecutable && (watch.device != executable.st_dev || watch.inode != executable.st_ino);
  watch.haveExecutable = true;
  watch.device = executable.st_dev;
  watch.inode = executable.st_ino;
  return other;
}

std::optional<std::string_view> CaptureEngine::readMapsNoticingExec(pid_t pid, std::uint64_t startTicks,
                                                                    ProcessCache& cache, bool* exec) {
  bool kept = cache.maps.isOpen();
  std::optional<std::string_view> text = cache.maps.read();
  // A kept descriptor is bound to the address space it was opened on, and
  // reads nothing once an exec has replaced it; but a process with an
  // address space always has mappings. So an empty read is an exec when the
  // file opened afresh has some (an exiting process has none either way).
  if (!kept || !text || !text->empty()) return text;
  cache.maps = ProcFile(TaskFilePath(pid, 0, "maps"));
  cache.mapsWatch.forget();
  text = cache.maps.read();
  if (!text || text->empty()) return text;
  countExec(pid, startTicks, cache);
  // It may have executed another file since its executable was looked at;
  // that is this exec, not one for the next capture to count.
  (void)recordExecutable(pid, startTicks);
  *exec = true;
  return text;
}

void CaptureEngine::countExec(pid_t pid, std::uint64_t startTicks, ProcessCache& cache) {
  ExecWatch& watch = execs_[pid];
  if (watch.startTicks != startTicks) watch = ExecWatch{startTicks};
  watch.lastUsedNs = now_;
  ++watch.count;
  ForgetProgram(cache);
}

std::uint32_t CaptureEngine::execCountOf(pid_t pid, std::uint64_t startTicks) const {
  auto it = execs_.find(pid);
  return it != execs_.end() && it->second.startTicks == startTicks ? it->second.count : 0;
}

const std::vector<telvar::ImageRecord>& CaptureEngine::imagesOf(pid_t pid, ProcessCache& cache,
                                                                std::string_view mapsText,
                                                                std::vector<telvar::ImageRecord>& scratch) {
  if (ImagesCurrent(cache)) return cache.images;
  auto maps = ParseMaps(mapsText);
  scratch = maps ? images_.imagesOf(pid, *maps, cache.executablePath) : std::vector<telvar::ImageRecord>();
  if (!maps || !cache.haveRecord) return scratch;  // unreadable, or a scratch cache
  cache.images = std::move(scratch);
  cache.imagesExecutable = cache.executablePath;
  cache.imagesMapsHash = cache.mapsHash;
  cache.haveImages = true;
  return cache.images;
}

void CaptureEngine::unwindThreads(Context& context, pid_t pid, ProcessCache& cache,
                                  std::vector<ThreadCapture>& threads, bool haveMaps) {
  // A warm session parses modules and CFI once per process; it is rebuilt
  // when the process is a new one under the same pid or its mappings moved.
  if (!cache.session || !haveMaps || !cache.session->matches(cache.startTicks, cache.mapsHash))
    cache.session = UnwindSession::create(pid, cache.startTicks, haveMaps ? cache.mapsHash : 0);

  // A thread that has not run since its last unwind and is blocked where it
  // was then has the frames that unwind found: no need to stop it again.
  if (cache.session) {
    for (ThreadCapture& thread : threads) {
      if (thread.wantUserStack && thread.mayBeAtRest)
        takeAtRest(pid, *cache.session, thread, (context.flags & KESTROM_FLAG_WAIT_INFO) != 0);
    }
  }

  // Stop every other thread first so the stacks are of one moment, take
  // what the unwinds need of each, let them all go, then unwind: a thread
  // is kept from running only while its registers and stack are copied.
  std::vector<std::pair<ThreadCapture*, ScopedPtraceAttach>> stopped;
  stopped.reserve(threads.size());
  for (ThreadCapture& thread : threads) {
    if (!thread.wantUserStack || thread.takenAtRest) continue;
    if (thread.taskKept) {
      thread.lastRest = std::move(thread.task->rest);
      thread.task->rest.reset();
    }
    auto attach = ScopedPtraceAttach::seize(static_cast<pid_t>(thread.record.tid));
    if (!attach) {
      bool gone = attach.status().error() == ESRCH;
      thread.stop = gone ? telvar::UnwindStop::kVanished : telvar::UnwindStop::kNotStopped;
      if (gone) thread.record.flags |= telvar::kThreadVanished;
      continue;
    }
    stopped.emplace_back(&thread, std::move(*attach));
  }
  for (auto& [thread, attach] : stopped) {
    Status waited = attach.waitForStop(kStopTimeoutNs);
    if (!waited) {
      thread->stop =
          waited.error() == ESRCH ? telvar::UnwindStop::kVanished : telvar::UnwindStop::kNotStopped;
      if (waited.error() == ESRCH) thread->record.flags |= telvar::kThreadVanished;
      continue;
    }
    if (cache.session && thread->record.state == 'R')
      cache.session->prefetchStack(static_cast<pid_t>(thread->record.tid));
    ThreadRegisters registers{};
    if (!attach.readRegisters(&registers)) {
      thread->stop = telvar::UnwindStop::kNotStopped;
      continue;
    }
    if (!cache.session) {
      thread->stop = telvar::UnwindStop::kUnwindError;
      continue;
    }
    std::optional<telvar::UnwindStop> stop = cache.session->unwindOrCopy(
        static_cast<pid_t>(thread->record.tid), registers, cache.maps.fd(), &thread->pcs);
    if (stop) {
      thread->stop = *stop;
    } else {
      thread->stackCopied = true;
    }
  }
  // The main thread goes last: should the process be killed meanwhile, each
  // thread's exit report is taken as it is let go (see detach), and the
  // main thread's is only made once its other threads are reaped. Tids are
  // sorted, but a main thread's is not always the smallest.
  for (auto& [thread, attach] : stopped) {
    if (static_cast<pid_t>(thread->record.tid) != pid) attach.detach();
  }
  for (auto& [thread, attach] : stopped) attach.detach();
  for (auto& [thread, attach] : stopped) {
    if (thread->stackCopied)
      thread->stop = cache.session->unwindCopy(static_cast<pid_t>(thread->record.tid), &thread->pcs);
  }
  if (cache.session) {
    std::vector<pid_t> live;
    live.reserve(threads.size());
    for (const ThreadCapture& thread : threads) live.push_back(static_cast<pid_t>(thread.record.tid));
    cache.session->keepThreads(live);
  }

  // Being stopped makes a sleeping thread run twice (into the stop and back
  // into its sleep), after this capture has returned. Its mark stays the one
  // from before the stop, marked as resumed by this capture: the next delta
  // capture judges it by its switch-ins (see ThreadMark) instead of this one
  // waiting for it to sleep again.
  // The same holds for the next capture's look at whether it is at rest.
  for (auto& [thread, attach] : stopped) {
    if (!attach.stopped() || thread->record.state == 'R') continue;
    context.next[{pid, static_cast<pid_t>(thread->record.tid)}].resumedByCapture = true;
    bool unwound =
        thread->stop != telvar::UnwindStop::kNotStopped && thread->stop != telvar::UnwindStop::kVanished;
    if (!thread->taskKept || !unwound) continue;
    keepWaitAcrossRestart(*thread, (context.flags & KESTROM_FLAG_WAIT_INFO) != 0);
    thread->task->rest = TaskCache::Rest{{thread->sched, true}, thread->kernel, thread->pcs};
  }
}

void CaptureEngine::takeAtRest(pid_t pid, UnwindSession& session, ThreadCapture& thread,
                               bool wantWaitChannel) {
  TaskCache& task = *thread.task;
  pid_t tid = static_cast<pid_t>(thread.record.tid);
  // Its registers are the remembered ones unless the stop that took them
  // made it run since; then its system call site must show it back there.
  std::optional<SyscallSite> site;
  if (task.rest->beforeStop) {
    if (!task.syscall.isOpen()) task.syscall = ProcFile(TaskFilePath(pid, tid, "syscall"), true);
    auto text = task.syscall.read();
    site = text ? ParseSyscall(*text) : std::nullopt;
    if (!site) return;
  }
  std::optional<telvar::UnwindStop> stop = session.framesAtRest(tid, site, &thread.pcs);
  if (!stop) return;
  thread.stop = *stop;
  thread.takenAtRest = true;
  thread.record.flags |= telvar::kThreadUserStackAtRest;
  if (task.rest->kernel) {
    thread.kernel = task.rest->kernel;
    thread.record.waitChannel.clear();
    readWaitChannel(thread, wantWaitChannel);
  }
  task.rest = TaskCache::Rest{{thread.sched, false}, thread.kernel, thread.pcs};
}

void CaptureEngine::keepWaitAcrossRestart(ThreadCapture& thread, bool wantWaitChannel) {
  // A thread that ran on its way back into its wait (a busy machine
  // preempted it) is stopped again rather than taken at rest. Blocked at the
  // same user frames, with /proc showing only the start of the stack it
  // showed before, it still waits where that stack said.
  const std::optional<TaskCache::Rest>& last = thread.lastRest;
  if (!last || !last->kernel || !thread.kernel || thread.record.state != 'S' || thread.pcs != last->pcs)
    return;
  if (!IsCutShortOf(*thread.kernel, *last->kernel)) return;
  thread.kernel = last->kernel;
  thread.record.waitChannel.clear();
  readWaitChannel(thread, wantWaitChannel);
}

}  // namespace kestrom
