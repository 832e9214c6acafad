#include "platform/qorrin/CollectorRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "platform/kestrom/Images.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"
#include "platform/kestrom/Unwinder.h"
#include "platform/qorrin/LruMap.h"
#include "platform/sys/ScopedFd.h"

namespace qorrin {

namespace {

// Folios are at most this many pages (a PMD on x86_64); a larger step
// between two indexes is another part of the file, not one folio.
constexpr std::uint64_t kMaxFolioPages = 512;
// How often the kernel's module list is looked at again.
constexpr std::uint64_t kKernelImagesCheckNs = 10'000'000'000;
// The image-facts cache of tasks read from /proc is dropped at this size.
constexpr std::size_t kMaxCachedImageFacts = 4096;

// What names a mapped file: its build-id when it has one (a mapping record
// that carries the build-id carries no device and inode), else its device
// and inode.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::vector<std::uint8_t> buildId;
  bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const {
    std::uint64_t h = key.device * 0x9e3779b97f4a7c15ull ^ key.inode;
    for (std::uint8_t byte : key.buildId) h = (h ^ byte) * 0x100000001b3ull;
    return std::hash<std::uint64_t>()(h);
  }
};

FileKey KeyOf(std::uint64_t device, std::uint64_t inode, std::vector<std::uint8_t> buildId) {
  if (!buildId.empty()) return {0, 0, std::move(buildId)};
  return {device, inode, {}};
}

// An image file held open while samples may still need it: libdwfl reads
// it through /proc/self/fd, which names the very file that was mapped even
// after it is replaced or its process (and mount namespace) is gone.
struct ModuleFile {
  ScopedFd fd;
  kestrom::ElfFacts facts;
  std::string procPath() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

struct TaskImage {
  KvMicrokestromImage image;
  FileKey file;
  std::uint64_t mapStart = 0;  // one of its mappings, to find the file again
  std::uint64_t mapEnd = 0;
};

struct Task {
  pid_t pid = 0;
  std::uint32_t generation = 0;
  std::string name;
  std::vector<TaskImage> images;  // ascending by mapStart
  std::uint64_t version = 1;
  TaskImages snapshot;  // images as of version, made when a record needs them
};

struct WriteStack {
  std::uint64_t time = 0;
  std::vector<std::uint64_t> kernelFrames;
  std::vector<std::uint64_t> userFrames;
  int cpu = -1;
};

struct Thread {
  pid_t pid = 0;
  bool kernelThread = false;
  std::string name;
  std::optional<std::uint8_t> basePriority;
  // Bytes written to files, and where the next I/O record falls.
  std::uint64_t bytes = 0;
  std::uint64_t nextRecordAt = 0;
  std::uint64_t lastInode = 0;
  std::uint64_t lastIndex = 0;
  std::uint64_t lastCreditPages = 0;
  bool wroteBefore = false;
  std::optional<WriteStack> stack;
  std::vector<std::uint64_t> pendingSince;  // crossings waiting for a stack, by the time they happened
  bool armed = false;
};

struct SessionKey {
  pid_t pid = 0;
  std::uint32_t generation = 0;
  std::uint64_t version = 0;
  bool operator==(const SessionKey&) const = default;
};
struct SessionKeyHash {
  std::size_t operator()(const SessionKey& key) const {
    return std::hash<std::uint64_t>()((std::uint64_t(key.pid) << 32 | key.generation) * 31 + key.version);
  }
};

KvMicrokestromImage ImageOf(const telvar::ImageRecord& record) {
  KvMicrokestromImage image;
  std::copy(std::begin(record.uuid), std::end(record.uuid), image.uuid.begin());
  image.loadAddress = record.baseAddress;
  image.size = record.endAddress > record.baseAddress ? record.endAddress - record.baseAddress : 0;
  image.loadBias = record.loadBias;
  image.path = record.path;
  return image;
}

std::optional<std::string> ReadComm(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/comm", pid, tid);
  std::optional<std::string> text = kestrom::ReadSmallFile(path);
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::string ExecutablePathOf(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The file a process has mapped: through its map_files entry while the
// process lives, else through its root (another mount namespace), else by
// its path; a file found by a path is taken only when it is the one mapped
// (the same inode, or the same build-id).
ScopedFd OpenMappedFile(pid_t pid, std::uint64_t start, std::uint64_t end, const std::string& path,
                        const FileKey& key) {
  char mapFile[96];
  std::snprintf(mapFile, sizeof mapFile, "/proc/%d/map_files/%llx-%llx", pid,
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  ScopedFd fd(::open(mapFile, O_RDONLY | O_CLOEXEC));
  if (fd.valid()) return fd;
  if (path.empty() || path[0] != '/') return ScopedFd();
  for (const std::string& candidate : {"/proc/" + std::to_string(pid) + "/root" + path, path}) {
    ScopedFd byPath(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!byPath.valid() || ::fstat(byPath.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool same = key.buildId.empty() ? st.st_ino == key.inode
                                          : kestrom::ElfFactsOfFile(byPath.get()).buildId == key.buildId;
    if (same) return byPath;
  }
  return ScopedFd();
}

}  // namespace

struct CollectorRecorder::State {
  State(RecorderClock c, SampleSink s, RecorderHooks h, RecorderBounds b)
      : clock(std::move(c)),
        sink(std::move(s)),
        hooks(std::move(h)),
        bounds(b),
        tasks(b.maxTasks),
        threads(b.maxThreads),
        sessions(b.maxSessions),
        files(b.maxOpenFiles),
        pageBytes(static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) {}

  RecorderClock clock;
  SampleSink sink;
  RecorderHooks hooks;
  RecorderBounds bounds;
  RecorderCounters counters;

  LruMap<pid_t, Task> tasks;
  LruMap<pid_t, Thread> threads;
  LruMap<SessionKey, std::unique_ptr<kestrom::UnwindSession>, SessionKeyHash> sessions;
  LruMap<FileKey, std::shared_ptr<ModuleFile>, FileKeyHash> files;
  std::set<pid_t> pending;  // threads with crossings waiting for a stack
  std::uint32_t nextGeneration = 1;
  std::uint64_t pageBytes;
  std::uint64_t lastTime = 0;

  std::optional<kestrom::KernelSymbols> kernelSymbols;
  kestrom::KernelImages kernelSource;
  TaskImages kernel;
  std::uint64_t kernelCheckedAt = 0;
  bool kernelRead = false;
  std::unique_ptr<kestrom::ImageCache> imageCache = std::make_unique<kestrom::ImageCache>();

  // ---- tasks and their images ----

  Task& newTask(pid_t pid, std::string name) {
    Task task;
    task.pid = pid;
    task.generation = nextGeneration++;
    if (nextGeneration == 0) nextGeneration = 1;  // 0 is the kernel's
    task.name = std::move(name);
    return tasks.insert(pid, std::move(task));
  }

  // A process seen for the first time (older than the collector, or one
  // whose beginning was lost): its images as /proc shows them now.
  Task& taskFromProc(pid_t pid) {
    std::optional<std::string> comm = ReadComm(pid, pid);
    Task& task = newTask(pid, comm.value_or(""));
    std::optional<std::vector<kestrom::MapEntry>> maps = kestrom::ReadMaps(pid);
    if (!maps) return task;
    if (imageCache->size() > kMaxCachedImageFacts) imageCache = std::make_unique<kestrom::ImageCache>();
    for (const telvar::ImageRecord& record : imageCache->imagesOf(pid, *maps, ExecutablePathOf(pid))) {
      if (record.path.empty() || record.path[0] != '/') continue;
      std::uint64_t start = record.textSize ? record.textAddress : record.baseAddress;
      std::uint64_t end = record.textSize ? record.textAddress + record.textSize : record.endAddress;
      std::vector<std::uint8_t> buildId(record.buildId, record.buildId + record.buildIdSize);
      task.images.push_back(
          {ImageOf(record), KeyOf(record.device, record.inode, std::move(buildId)), start, end});
    }
    return task;
  }

  Task& taskOf(pid_t pid) {
    if (Task* task = tasks.find(pid)) return *task;
    return taskFromProc(pid);
  }

  std::shared_ptr<ModuleFile> moduleFile(pid_t pid, const FileKey& key, std::uint64_t start,
                                         std::uint64_t end, const std::string& path) {
    if (std::shared_ptr<ModuleFile>* known = files.find(key)) return *known;
    ScopedFd fd = OpenMappedFile(pid, start, end, path, key);
    if (!fd.valid()) return nullptr;
    auto file = std::make_shared<ModuleFile>();
    file->facts = kestrom::ElfFactsOfFile(fd.get());
    file->fd = std::move(fd);
    return files.insert(key, file);
  }

  void addMapping(const EventMmap& mmap) {
    Task& task = taskOf(mmap.pid);
    const FileKey key = KeyOf(makedev(mmap.major, mmap.minor), mmap.inode, mmap.buildId);
    const std::uint64_t end = mmap.start + mmap.length;
    kestrom::ElfFacts facts;
    if (std::shared_ptr<ModuleFile> file = moduleFile(mmap.pid, key, mmap.start, end, mmap.path))
      facts = file->facts;
    if (!mmap.buildId.empty()) facts.buildId = mmap.buildId;
    kestrom::MapEntry entry{mmap.start, end,        true,       true,     mmap.pgoff,
                            mmap.major, mmap.minor, mmap.inode, mmap.path};
    KvMicrokestromImage image = ImageOf(kestrom::ImageRecordOf(std::span(&entry, 1), facts, ""));

    std::vector<TaskImage>& images = task.images;
    for (TaskImage& known : images) {
      // A second executable mapping of a file already there makes it larger.
      if (known.file == key && known.image.loadAddress == image.loadAddress) {
        known.mapEnd = std::max(known.mapEnd, end);
        known.image.size = std::max(known.image.size, end - image.loadAddress);
        ++task.version;
        return;
      }
    }
    // What the new mapping covers was unmapped first.
    std::erase_if(images,
                  [&](const TaskImage& known) { return known.mapStart < end && mmap.start < known.mapEnd; });
    auto at =
        std::lower_bound(images.begin(), images.end(), mmap.start,
                         [](const TaskImage& known, std::uint64_t start) { return known.mapStart < start; });
    images.insert(at, TaskImage{std::move(image), key, mmap.start, end});
    ++task.version;
  }

  const TaskImages& imagesOf(Task& task) {
    if (task.snapshot.infos && task.snapshot.version == task.version) return task.snapshot;
    auto infos = std::make_shared<KvMicrokestromLoadInfos>();
    infos->pid = task.pid;
    infos->execGeneration = task.generation;
    for (const TaskImage& image : task.images) infos->images.push_back(image.image);
    task.snapshot = {std::move(infos), task.version};
    return task.snapshot;
  }

  // ---- threads ----

  Thread& threadOf(pid_t pid, pid_t tid) {
    if (Thread* thread = threads.find(tid)) {
      if (thread->pid == pid) return *thread;
    }
    Thread thread;
    thread.pid = pid;
    thread.nextRecordAt = bounds.ioRecordBytes;
    if (std::optional<std::string> comm = ReadComm(pid, tid)) thread.name = *comm;
    return threads.insert(tid, std::move(thread));
  }

  std::uint8_t basePriorityOf(Thread& thread, pid_t pid, pid_t tid) {
    if (!thread.basePriority) {
      std::optional<kestrom::StatInfo> stat = kestrom::ReadStat(pid, tid);
      int priority = stat ? telvar::PriorityFromScheduling(stat->policy, stat->nice,
                                                           static_cast<int>(std::min(stat->rtPriority, 99u)))
                          : 0;
      thread.basePriority = static_cast<std::uint8_t>(std::clamp(priority, 0, 127));
    }
    return *thread.basePriority;
  }

  // ---- samples ----

  std::vector<std::uint64_t> unwind(Task& task, const EventSample& event) {
    std::vector<std::uint64_t> frames;
    if (event.user) {
      std::optional<kestrom::ThreadRegisters> registers =
          kestrom::RegistersFromPerfSample(event.user->registerMask, event.user->registers);
      if (registers) {
        if (kestrom::UnwindSession* session = sessionOf(task))
          session->unwindCopiedStack(*registers, event.user->stack, &frames);
      }
    }
    if (frames.size() > 1) {
      ++counters.userStacksUnwound;
    } else if (frames.empty() && event.userIp != 0) {
      frames.push_back(event.userIp);
    }
    if (frames.size() == 1) ++counters.userStacksLeafOnly;
    return frames;
  }

  kestrom::UnwindSession* sessionOf(Task& task) {
    const SessionKey key{task.pid, task.generation, task.version};
    if (auto* known = sessions.find(key)) return known->get();
    std::vector<kestrom::UnwindModule> modules;
    std::vector<std::shared_ptr<ModuleFile>> held;  // open until libdwfl has opened its own
    for (const TaskImage& image : task.images) {
      std::shared_ptr<ModuleFile> file =
          moduleFile(task.pid, image.file, image.mapStart, image.mapEnd, image.image.path);
      if (!file) continue;
      modules.push_back({file->procPath(), image.image.loadAddress});
      held.push_back(std::move(file));
    }
    std::unique_ptr<kestrom::UnwindSession> session =
        modules.empty() ? nullptr : kestrom::UnwindSession::createForCopiedStacks(modules);
    return sessions.insert(key, std::move(session)).get();
  }

  KvMicrokestromSample sampleOf(const EventSample& event, std::uint32_t kind, Thread& thread) {
    KvMicrokestromSample sample;
    sample.kind = kind;
    sample.tid = static_cast<std::uint64_t>(event.tid);
    sample.cpu = event.cpu;
    sample.basePriority = basePriorityOf(thread, event.pid, event.tid);
    sample.powerSource = hooks.powerSource ? hooks.powerSource() : KvPowerSource::kUnknown;
    stamp(sample, event.time);
    sample.threadName = thread.name;
    return sample;
  }

  void stamp(KvMicrokestromSample& sample, std::uint64_t time) {
    sample.machAbsTime = time;
    sample.machContTime = clock.continuousAt ? clock.continuousAt(time) : time;
    sample.wallTime = clock.wallAt ? clock.wallAt(time) : 0;
  }

  void record(const EventSample& event, std::uint32_t kind) {
    Thread& thread = threadOf(event.pid, event.tid);
    KvMicrokestromSample sample = sampleOf(event, kind, thread);
    sample.kernelFrames = event.kernelFrames;
    if (event.kernelThread) {
      sample.pid = 0;
      sample.execGeneration = 0;
      sample.processName = "kernel";
      sink(sample, kernelImagesNow(), kernelImagesNow());
      return;
    }
    Task& task = taskOf(event.pid);
    sample.pid = event.pid;
    sample.execGeneration = task.generation;
    sample.processName = task.name;
    sample.userFrames = unwind(task, event);
    sink(sample, imagesOf(task), kernelImagesNow());
  }

  // ---- bytes written, and the I/O records ----

  // Pages of a dirtied folio. The event does not say how large the folio
  // is; the next folio of the same file that the thread dirties does, when
  // it follows it: the previous one was as large as the step between them.
  // Each folio is credited with the last step seen (one page at first), and
  // the previous one topped up once its true size shows.
  std::uint64_t creditPages(Thread& thread, const EventSample& event) {
    std::uint64_t pages = 1;
    if (thread.wroteBefore && event.inode == thread.lastInode && event.pageIndex > thread.lastIndex &&
        event.pageIndex - thread.lastIndex <= kMaxFolioPages) {
      const std::uint64_t previous = event.pageIndex - thread.lastIndex;
      pages = previous;
      if (previous > thread.lastCreditPages) pages += previous - thread.lastCreditPages;
      thread.lastCreditPages = previous;
    } else {
      thread.lastCreditPages = 1;
    }
    thread.wroteBefore = true;
    thread.lastInode = event.inode;
    thread.lastIndex = event.pageIndex;
    return pages;
  }

  void countWrite(const EventSample& event) {
    Thread& thread = threadOf(event.pid, event.tid);
    thread.kernelThread = event.kernelThread;
    const std::uint64_t bytes = creditPages(thread, event) * pageBytes;
    thread.bytes += bytes;
    counters.bytesWritten += bytes;
    while (thread.bytes >= thread.nextRecordAt) {
      thread.pendingSince.push_back(event.time);
      thread.nextRecordAt += bounds.ioRecordBytes;
    }
    const bool fresh = thread.stack && thread.stack->time + bounds.stackFreshNs >= event.time;
    if (!thread.pendingSince.empty()) {
      if (fresh) {
        recordCrossings(event.tid, thread, event.time);
        return;
      }
      pending.insert(event.tid);
    }
    const bool near = thread.bytes + bounds.armAheadBytes >= thread.nextRecordAt;
    if ((near || !thread.pendingSince.empty()) && !fresh && !thread.armed && hooks.armWriteStack)
      thread.armed = hooks.armWriteStack(event.tid);
  }

  void takeWriteStack(const EventSample& event) {
    Thread& thread = threadOf(event.pid, event.tid);
    thread.armed = false;
    WriteStack stack{event.time, event.kernelFrames, {}, event.cpu};
    if (!event.kernelThread) stack.userFrames = unwind(taskOf(event.pid), event);
    thread.stack = std::move(stack);
    if (!thread.pendingSince.empty()) recordCrossings(event.tid, thread, event.time);
  }

  // One I/O record per crossing, stamped now (so records leave in time
  // order), with the stacks of the thread's latest write that had any.
  void recordCrossings(pid_t tid, Thread& thread, std::uint64_t now) {
    Task* task = thread.kernelThread ? nullptr : &taskOf(thread.pid);
    for (std::size_t i = 0; i < thread.pendingSince.size(); ++i) {
      KvMicrokestromSample sample;
      sample.kind = kKvMicrokestromIo;
      sample.pid = task ? thread.pid : 0;
      sample.execGeneration = task ? task->generation : 0;
      sample.tid = static_cast<std::uint64_t>(tid);
      sample.basePriority = basePriorityOf(thread, thread.pid, tid);
      sample.powerSource = hooks.powerSource ? hooks.powerSource() : KvPowerSource::kUnknown;
      // Crossings recorded together get distinct stamps: equal ones of one
      // thread and kind read as duplicates.
      stamp(sample, now + i);
      sample.ioBytes = bounds.ioRecordBytes;
      if (thread.stack) {
        sample.cpu = thread.stack->cpu;
        sample.kernelFrames = thread.stack->kernelFrames;
        sample.userFrames = thread.stack->userFrames;
      }
      sample.processName = task ? task->name : "kernel";
      sample.threadName = thread.name;
      ++counters.ioRecords;
      sink(sample, task ? imagesOf(*task) : kernelImagesNow(), kernelImagesNow());
    }
    thread.pendingSince.clear();
    pending.erase(tid);
  }

  // ---- the kernel ----

  const TaskImages& kernelImagesNow() {
    if (kernelRead && lastTime < kernelCheckedAt + kKernelImagesCheckNs) return kernel;
    kernelCheckedAt = lastTime;
    kernelRead = true;
    if (!kernelSymbols) {
      std::optional<std::string> text = kestrom::ReadSmallFile("/proc/kallsyms");
      kernelSymbols = kestrom::KernelSymbols::Parse(text.value_or(""));
    }
    auto infos = std::make_shared<KvMicrokestromLoadInfos>();
    for (const telvar::ImageRecord& record : kernelSource.current(*kernelSymbols))
      infos->images.push_back(ImageOf(record));
    if (!kernel.infos || infos->images != kernel.infos->images)
      kernel = {std::move(infos), kernel.version + 1};
    return kernel;
  }

  // ---- bookkeeping records ----

  void comm(const EventComm& event) {
    Thread& thread = threadOf(event.pid, event.tid);
    thread.name = event.name;
    if (event.exec) {
      newTask(event.pid, event.name);
    } else if (event.tid == event.pid) {
      taskOf(event.pid).name = event.name;
    }
  }

  void task(const EventTask& event) {
    if (event.exit) {
      if (Thread* thread = threads.find(event.tid)) {
        if (!thread->pendingSince.empty()) recordCrossings(event.tid, *thread, event.time);
      }
      threads.erase(event.tid);
      if (event.tid == event.pid) tasks.erase(event.pid);
      return;
    }
    std::string name;
    if (Thread* parent = threads.find(event.ptid)) name = parent->name;
    if (event.pid != event.ppid) {
      // A new process: a copy of its parent's address space.
      std::optional<Task> parent;
      if (Task* known = tasks.find(event.ppid)) parent = *known;
      Task& child = newTask(event.pid, parent ? parent->name : name);
      if (parent) child.images = parent->images;
    }
    Thread& thread = threadOf(event.pid, event.tid);
    if (!name.empty()) thread.name = name;
  }

  void sample(const EventSample& event) {
    switch (event.source) {
      case EventSource::kCpuClock:
        ++counters.interruptSamples;
        record(event, kKvMicrokestromInterrupt);
        break;
      case EventSource::kSleep:
        ++counters.timerSamples;
        counters.switchesRepresented += event.period;
        record(event, kKvMicrokestromTimer);
        break;
      case EventSource::kWriteCount:
        countWrite(event);
        break;
      case EventSource::kWriteStack:
        takeWriteStack(event);
        break;
    }
  }

  void tick() {
    for (auto it = pending.begin(); it != pending.end();) {
      const pid_t tid = *it++;
      Thread* thread = threads.find(tid);
      if (!thread || thread->pendingSince.empty()) {
        pending.erase(tid);
      } else if (thread->pendingSince.front() + bounds.stackWaitNs <= lastTime) {
        recordCrossings(tid, *thread, lastTime);
      }
    }
    kernelImagesNow();
  }
};

CollectorRecorder::CollectorRecorder(RecorderClock clock, SampleSink sink, RecorderHooks hooks,
                                     RecorderBounds bounds)
    : state_(std::make_unique<State>(std::move(clock), std::move(sink), std::move(hooks), bounds)) {}

CollectorRecorder::~CollectorRecorder() = default;

void CollectorRecorder::handle(const CollectorEvent& event) {
  State& s = *state_;
  std::visit([&s](const auto& e) { s.lastTime = std::max(s.lastTime, e.time); }, event);
  // Tasks outside the collector's pid namespace are named 0 by the kernel:
  // nothing can be told of them (the idle task is named so too).
  auto outside = [](const auto& e) {
    if constexpr (requires { e.tid; }) return e.pid <= 0 && e.tid <= 0;
    return false;
  };
  if (std::visit(outside, event)) return;
  if (const auto* sample = std::get_if<EventSample>(&event)) {
    s.sample(*sample);
  } else if (const auto* mmap = std::get_if<EventMmap>(&event)) {
    s.addMapping(*mmap);
  } else if (const auto* comm = std::get_if<EventComm>(&event)) {
    s.comm(*comm);
  } else if (const auto* task = std::get_if<EventTask>(&event)) {
    s.task(*task);
  } else if (const auto* lost = std::get_if<EventLost>(&event)) {
    s.counters.lostEvents += lost->count;
  }
}

void CollectorRecorder::tick() {
  state_->tick();
}

const TaskImages& CollectorRecorder::kernelImages() const {
  return state_->kernelImagesNow();
}

const RecorderCounters& CollectorRecorder::counters() const {
  return state_->counters;
}

}  // namespace qorrin
