/*
 * Builds a timeline of samples from captures of processes and threads, and answers a report's
 * questions about it. Each capture adds a timestamp or joins the one of its batch; ingestTask then
 * finds or starts the task of each pid, merges its images and appends thread states that refer to
 * the sample by index. Equal stacks and strings are stored once and shared. Afterwards postprocess
 * fills gaps from processes still running and attaches binaries to images. One recursive lock,
 * also handed to the tasks and threads, guards this state, so a public method may call another
 * while holding it.
 */
#include "platform/calyxon/KvSampleStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/calyxon/KvBinary.h"
#include "platform/sys/ScopedFd.h"

namespace {

// Samples are indexed with 32 bits in the thread records.
constexpr std::uint64_t kMaxSamples = std::numeric_limits<std::uint32_t>::max() - 1;

std::optional<std::string> ReadTrimmedFile(const char* path, std::size_t limit = 4096) {
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text(limit, '\0');
  ssize_t n = read(fd.get(), text.data(), text.size());
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> OsReleasePrettyName() {
  std::optional<std::string> text = ReadTrimmedFile("/etc/os-release", 16384);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (!line.starts_with("PRETTY_NAME=")) continue;
    line.remove_prefix(12);
    // Strips one matching pair of quotes, so PRETTY_NAME="Foo 1" yields Foo 1. The size test keeps
    // a lone quote character from counting as both ends.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  return std::nullopt;
}

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// When a live process started, in wall time; none when it is gone.
std::optional<double> LiveStartTime(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::optional<std::string> stat = ReadTrimmedFile(path.c_str());
  if (!stat) return std::nullopt;
  // The name in parentheses may itself hold spaces and parentheses, so the search runs from the
  // back: in 12 (a) b) S 1 the fields resume after the second closing one.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // starttime is field 22; fields after the name start at field 3.
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  // Each pass drops one field, 19 in all (3 to 21), and leaves the text at the blank before field
  // 22.
  for (int field = 3; field < 22; ++field) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  std::uint64_t ticks = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
  if (error != std::errc()) return std::nullopt;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Start ticks count from boot, so the difference is the process's age. With a clock at 5000 s
  // and 120000 ticks at 100 per second, it started at 1200 s and is 3800 s old; that age is taken
  // off the wall time.
  double sinceStart = KvSecondsFromMachTimeUsingLiveTimebase(KvMachContTimeGetCurrent()) -
                      static_cast<double>(ticks) / static_cast<double>(hz);
  return KvWallTimeGetCurrent() - sinceStart;
}

std::string Lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Captures repeat a process's images every time; merging only when they
// changed keeps ingestion linear.
std::uint64_t ImagesHash(const std::vector<KvCapturedImage>& images) {
  // Mixes in the list length and the four fields that mergeImages compares or updates. Order
  // counts too: the same images listed differently hash differently, which costs one more merge
  // but adds no records.
  std::uint64_t h = 0x84222325cbf29ce4ull ^ images.size();
  auto mix = [&h](std::uint64_t value) { h = (h ^ value) * 1099511628211ull; };
  for (const KvCapturedImage& image : images) {
    mix(image.loadAddress);
    mix(image.size);
    mix(std::hash<KvUuid>()(image.uuid));
    mix(std::hash<std::string>()(image.path));
  }
  return h;
}

}  // namespace

std::size_t KvSampleStore::StackHash::operator()(const KvStack& stack) const noexcept {
  std::uint64_t h = 1469598103934665603ull ^ stack.frames.size();
  auto mix = [&h](std::uint64_t value) { h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (std::uint64_t frame : stack.frames) mix(frame);
  for (const std::string& symbol : stack.symbols) mix(std::hash<std::string>()(symbol));
  for (std::uint64_t offset : stack.symbolOffsets) mix(offset);
  return static_cast<std::size_t>(h);
}

namespace {

KvLoadInfo ToLoadInfo(const KvCapturedImage& captured) {
  KvLoadInfo image;
  image.uuid = captured.uuid;
  image.path = captured.path;
  image.name = KvLastPathComponent(captured.path);
  image.loadAddress = captured.loadAddress;
  image.size = captured.size;
  image.loadBias = captured.loadBias;
  image.textAddress = captured.textAddress;
  image.textSize = captured.textSize;
  image.isKernel = captured.isKernel;
  return image;
}

}  // namespace

KvSampleStore::KvSampleStore() : lock_(std::make_shared<std::recursive_mutex>()) {}

std::shared_ptr<KvSampleStore> KvSampleStore::createForLiveSampling() {
  std::shared_ptr<KvSampleStore> store(new KvSampleStore());
  store->properties_.dataGatheringOptions =
      kKvLiveInspectionOptions | kKvBulkSymbolication | kKvSymbolicate | kKvSymbolicateSourceInfo;
  return store;
}

std::shared_ptr<KvSampleStore> KvSampleStore::createForFileParsing() {
  std::shared_ptr<KvSampleStore> store(new KvSampleStore());
  store->properties_.dataGatheringOptions = kKvBulkSymbolication | kKvSymbolicate | kKvSymbolicateSourceInfo;
  return store;
}

// Returns the one shared copy of an equal stack, so a thread that stays in one place costs a
// pointer per state instead of a new frame list. An empty stack becomes null. Takes no lock
// itself; ingestTask calls it under the lock of addCaptures.
std::shared_ptr<const KvStack> KvSampleStore::internStack(KvStack stack) {
  if (stack.frames.empty()) return nullptr;
  auto it = stacks_.find(stack);
  if (it != stacks_.end()) return *it;
  auto shared = std::make_shared<const KvStack>(std::move(stack));
  stacks_.insert(shared);
  return shared;
}

std::shared_ptr<const std::string> KvSampleStore::internString(const std::string& text) {
  if (text.empty()) return nullptr;
  auto it = strings_.find(text);
  if (it != strings_.end()) return it->second;
  auto shared = std::make_shared<const std::string>(text);
  strings_.emplace(text, shared);
  return shared;
}

void KvSampleStore::mergeImages(KvTask& task, const std::vector<KvLoadInfo>& images) {
  // Images stay known after they are unloaded: earlier frames still fall in them.
  for (const KvLoadInfo& image : images) {
    // An image is the same only if address, UUID and path all agree. A library loaded again at
    // another address, or another file at the old address, gets its own record.
    auto same = std::find_if(task.images_.begin(), task.images_.end(), [&image](const auto& known) {
      return known->loadAddress == image.loadAddress && known->uuid == image.uuid &&
             known->path == image.path;
    });
    if (same != task.images_.end()) {
      (*same)->size = std::max((*same)->size, image.size);
      continue;
    }
    // The task gets its own copy, so records are not shared between tasks or with kernelImages_,
    // and postprocess has to complete each one.
    auto record = std::make_shared<KvLoadInfo>(image);
    if (record->name.empty()) record->name = KvLastPathComponent(record->path);
    task.images_.push_back(std::move(record));
  }
  std::stable_sort(task.images_.begin(), task.images_.end(),
                   [](const auto& a, const auto& b) { return a->loadAddress < b->loadAddress; });
}

void KvSampleStore::ingestTask(const KvCapturedTask& captured, std::uint32_t sampleIndex,
                               const std::shared_ptr<KvTimestamp>& timestamp) {
  std::shared_ptr<KvTask>& slot = tasksByPid_[captured.pid];
  // A pid that now names another process (another start time) starts a new
  // task. The boot-clock start is exact; the wall-clock start is derived per
  // capture and only good to within the clocks' reading apart. So does the
  // same process once it has executed another program: the frames from then
  // on fall in that program's images, not in the ones the task holds.
  if (slot) {
    bool otherProcess = false;
    if (captured.startBootTimeNs != 0 && slot->startBootTimeNs_ != 0) {
      otherProcess = captured.startBootTimeNs != slot->startBootTimeNs_;
    } else if (captured.startTime != 0 && slot->startTime_ != 0) {
      // Starts of 100.2 and 100.5 still count as one process, 100.2 and 101.0 as two. When neither
      // kind of start time is known on both sides, only execCount can tell them apart.
      otherProcess = std::fabs(captured.startTime - slot->startTime_) > 0.5;
    }
    // Resetting the slot only detaches the old task; allTasks_ still holds it with the samples it
    // gathered.
    if (otherProcess || captured.execCount != slot->execCount_) slot.reset();
  }
  if (!slot) {
    slot = std::make_shared<KvTask>(captured.pid, lock_);
    allTasks_.push_back(slot);
  }
  KvTask& task = *slot;
  task.bundleLookupAllowed_ = mayInspectLiveProcesses();
  task.execCount_ = captured.execCount;
  task.parentPid_ = captured.parentPid;
  task.uid_ = captured.uid;
  if (!captured.commandName.empty()) task.commandName_ = captured.commandName;
  // An absolute path is replaced only by another absolute one, while a missing or relative path
  // gives way to whatever the capture brings, unless that is empty.
  if (!captured.executablePath.empty() &&
      (task.mainBinaryPath_.empty() || !IsAbsolutePath(task.mainBinaryPath_) ||
       IsAbsolutePath(captured.executablePath))) {
    task.mainBinaryPath_ = captured.executablePath;
  }
  // Keeps the first wall-clock start, because later captures may derive slightly different values
  // for the same process.
  if (captured.startTime != 0 && task.startTime_ == 0) task.startTime_ = captured.startTime;
  if (captured.startBootTimeNs != 0) task.startBootTimeNs_ = captured.startBootTimeNs;
  if (captured.coalitionId != 0) task.coalitionId_ = captured.coalitionId;

  if (captured.hasLoadInfo && ImagesHash(captured.images) != task.lastImagesHash_) {
    task.lastImagesHash_ = ImagesHash(captured.images);
    std::vector<KvLoadInfo> images;
    images.reserve(captured.images.size());
    for (const KvCapturedImage& c : captured.images) images.push_back(ToLoadInfo(c));
    mergeImages(task, images);
  } else if (auto cached = cachedLoadInfo_.find(captured.pid);
             !captured.hasLoadInfo && cached != cachedLoadInfo_.end() && task.images_.empty()) {
    mergeImages(task, cached->second);
  }
  if (captured.pid == 0 && kernelImages_.size() > task.images_.size()) {
    std::vector<KvLoadInfo> kernel;
    for (const auto& image : kernelImages_) kernel.push_back(*image);
    mergeImages(task, kernel);
  }

  // Task states: runs of consecutive samples with the same suspension.
  bool seenInThisSample = !task.states_.empty() && task.states_.back().endSampleIndex_ == sampleIndex;
  // A pid can occur several times in one sample, as when a batch is folded into one. Only its
  // first occurrence counts in numSamples_ and sets the suspension state.
  if (!seenInThisSample) {
    ++task.numSamples_;
    std::uint32_t suspendCount = 0;
    bool pidSuspended = captured.suspended;
    // A run grows only without gaps: a task seen in samples 3, 4 and 5 has one state from 3 to 5,
    // and if it misses 6, its return at 7 opens a second one.
    if (!task.states_.empty() && task.states_.back().endSampleIndex_ + 1 == sampleIndex &&
        task.states_.back().suspendCount_ == suspendCount &&
        task.states_.back().isPidSuspended_ == pidSuspended) {
      task.states_.back().endSampleIndex_ = sampleIndex;
      task.states_.back().endTimestamp_ = timestamp;
    } else {
      KvTaskState state;
      state.startSampleIndex_ = sampleIndex;
      state.endSampleIndex_ = sampleIndex;
      state.startTimestamp_ = timestamp;
      state.endTimestamp_ = timestamp;
      state.suspendCount_ = suspendCount;
      state.isPidSuspended_ = pidSuspended;
      task.states_.push_back(std::move(state));
    }
  }

  for (const KvCapturedThread& c : captured.threads) {
    if (properties_.sampleOnlyMainThreads && c.tid != static_cast<std::uint64_t>(captured.pid)) continue;
    std::shared_ptr<KvThread>& threadSlot = task.threads_[c.tid];
    if (!threadSlot) {
      threadSlot = std::make_shared<KvThread>(
          c.tid, captured.pid != 0 && c.tid == static_cast<std::uint64_t>(captured.pid), lock_);
    }
    KvThread& thread = *threadSlot;
    KvThreadFacts state;
    if (c.unchanged) {
      // The capture did not stop the thread: it has not run since the last
      // sample that saw it, so that sample's state still holds.
      if (thread.numStates_ == 0) {
        // Never seen, so nothing to repeat: count it rather than invent a state.
        ++numUnresolvedUnchangedThreads_;
        // The lookup above has just created this entry, so it is removed again. Both threadSlot
        // and thread dangle after the erase, which is why the loop moves on at once.
        task.threads_.erase(c.tid);
        continue;
      }
      // Copies the whole earlier record, stacks and CPU times included, and marks it so that a
      // repeated state can be told from a captured one.
      state = thread.lastFacts();
      state.resolvedFromEarlierSample = true;
    } else {
      state.runState = c.runState;
      state.userStackStop = c.userStackStop;
      state.schedPolicy = c.schedPolicy;
      state.priority = c.priority;
      state.basePriority = c.basePriority;
      state.cpu = c.cpu < 0 ? -1 : c.cpu;
      state.unknownFacts = c.unknownFacts & kKvUnknownFacts;
      state.userTimeNs = c.userTimeNs;
      state.systemTimeNs = c.systemTimeNs;
      state.waitChannel = internString(c.waitChannel);
      state.userStack = internStack(KvStack{c.userFrames, {}, {}});
      KvStack kernel{c.kernelFrames, {}, {}};
      // Names are kept only if both lists match the frames one to one. With 12 frames and 11 names
      // the stack keeps bare addresses, since an index could no longer pair a name with its frame.
      if (c.kernelSymbols.size() == c.kernelFrames.size() &&
          c.kernelSymbolOffsets.size() == c.kernelFrames.size()) {
        kernel.symbols = c.kernelSymbols;
        kernel.symbolOffsets = c.kernelSymbolOffsets;
      }
      state.kernelStack = internStack(std::move(kernel));
      if (!properties_.omitSensitiveStrings && !c.name.empty()) thread.name_ = c.name;
    }
    thread.appendState(sampleIndex, std::move(state));
  }
}

Status KvSampleStore::addSampleCaptures(const std::vector<KvSampleCapture>& captures,
                                        bool createSeparateSamplePerKestrom) {
  std::lock_guard guard(*lock_);
  return addCaptures(captures, createSeparateSamplePerKestrom, properties_.machTimebase);
}

// Five captures add five samples when each is to be separate. Otherwise they fold into one sample
// that carries the time of the first capture, and the times of the other four are not used.
Status KvSampleStore::addCaptures(const std::vector<KvSampleCapture>& captures,
                                  bool createSeparateSamplePerKestrom, KvMachTimebase timebase) {
  if (captures.empty()) return Status::Ok();
  std::lock_guard guard(*lock_);
  std::uint64_t newSamples = createSeparateSamplePerKestrom ? captures.size() : 1;
  // Checked before anything is stored, so a refused batch leaves the store as it was. The limit
  // keeps each index within the 32-bit cast below.
  if (sampleTimestamps_.size() + newSamples > kMaxSamples) {
    return Status::Error("add kestroms", "sample store", E2BIG);
  }
  for (std::size_t i = 0; i < captures.size(); ++i) {
    const KvSampleCapture& capture = captures[i];
    if (createSeparateSamplePerKestrom || i == 0) {
      auto timestamp = KvTimestamp::timestampWithMachAbsTime(capture.machAbsTime, capture.machContTime,
                                                             capture.wallTime, timebase);
      // A sample earlier than the one before it clears the flag, and the two index lookups then
      // scan instead of bisecting.
      if (!sampleTimestamps_.empty() && sampleTimestamps_.back()->gt(*timestamp)) samplesInOrder_ = false;
      sampleTimestamps_.push_back(std::move(timestamp));
    }
    auto sampleIndex = static_cast<std::uint32_t>(sampleTimestamps_.size() - 1);
    if (!capture.kernelImages.empty()) {
      std::vector<KvLoadInfo> images;
      for (const KvCapturedImage& c : capture.kernelImages) {
        images.push_back(ToLoadInfo(c));
        images.back().isKernel = true;
      }
      // A temporary task borrows the kernel list so that mergeImages can apply its matching and
      // sorting. The list is moved out and back, so existing records remain the same objects.
      KvTask holder(0, lock_);
      holder.images_ = std::move(kernelImages_);
      mergeImages(holder, images);
      kernelImages_ = std::move(holder.images_);
    }
    for (const KvCapturedTask& task : capture.tasks) ingestTask(task, sampleIndex, sampleTimestamps_.back());
  }
  return Status::Ok();
}

void KvSampleStore::startingSamplingLiveSystem() {
  std::lock_guard guard(*lock_);
  samplingLive_ = true;
  // Repeated sessions keep the first start, while finishedSamplingLiveSystem replaces the end each
  // time, so the pair spans from the first start to the last finish.
  if (!liveStart_) liveStart_ = KvTimestamp::timestamp();
  if (!properties_.machineArchitecture) gatherMachineArchitecture();
}

void KvSampleStore::finishedSamplingLiveSystem() {
  std::lock_guard guard(*lock_);
  samplingLive_ = false;
  liveEnd_ = KvTimestamp::timestamp();
}

bool KvSampleStore::isSamplingLiveSystem() const {
  std::lock_guard guard(*lock_);
  return samplingLive_;
}

Status KvSampleStore::cacheLoadInfoForProcess(pid_t pid) {
  {
    std::lock_guard guard(*lock_);
    if (!mayInspectLiveProcesses())
      return Status::Error("cache load info", "pid " + std::to_string(pid), EPERM);
  }
  // Read without the lock, so other threads can use the store meanwhile; the block above holds it
  // only for the permission check.
  StatusOr<std::vector<KvLoadInfo>> images = ReadLoadInfoForPid(pid);
  if (!images.ok()) return images.status();
  std::lock_guard guard(*lock_);
  cachedLoadInfo_[pid] = *images;
  if (auto it = tasksByPid_.find(pid); it != tasksByPid_.end()) mergeImages(*it->second, *images);
  return Status::Ok();
}

void KvSampleStore::addAuxiliaryData(std::shared_ptr<KvAuxiliaryData> data) {
  if (!data) return;
  std::lock_guard guard(*lock_);
  for (const auto& [pid, usage] : data->usageByPid()) {
    auto it = tasksByPid_.find(pid);
    // Usage goes only to the task now holding the pid. A pid without one is passed over here and
    // not revisited when its task appears later, though the data itself is still kept.
    if (it == tasksByPid_.end()) continue;
    it->second->cpuTimeNs_ = usage.cpuTimeNs;
    it->second->footprintBytes_ = usage.footprintBytes;
  }
  auxiliaryData_.push_back(std::move(data));
}

std::vector<std::shared_ptr<KvAuxiliaryData>> KvSampleStore::auxiliaryData() const {
  std::lock_guard guard(*lock_);
  return auxiliaryData_;
}

void KvSampleStore::addHIDEvent(KvHIDEvent event) {
  std::lock_guard guard(*lock_);
  hidEvents_.push_back(std::move(event));
}

void KvSampleStore::gatherMachineArchitecture() {
  std::lock_guard guard(*lock_);
  struct utsname names {};
  if (uname(&names) == 0) {
    std::string machine = names.machine;
    properties_.machineArchitecture = machine == "aarch64" ? "arm64" : machine;
    std::string os = OsReleasePrettyName().value_or(names.sysname);
    properties_.osVersion = os + " (" + names.sysname + " " + names.release + ")";
  }
  std::optional<std::string> model = ReadTrimmedFile("/sys/devices/virtual/dmi/id/product_name");
  if (!model) model = ReadTrimmedFile("/proc/device-tree/model");
  if (model) properties_.hardwareModel = model;
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize > 0) {
    properties_.vmPageSize = static_cast<std::uint32_t>(pageSize);
    properties_.hwPageSize = static_cast<std::uint32_t>(pageSize);
  }
  properties_.machTimebase = KvLiveMachTimebase();
}

void KvSampleStore::setMachTimebase(KvMachTimebase timebase) {
  std::lock_guard guard(*lock_);
  if (timebase.isValid()) properties_.machTimebase = timebase;
}

KvMachTimebase KvSampleStore::machTimebase() const {
  std::lock_guard guard(*lock_);
  return properties_.machTimebase;
}

void KvSampleStore::useVexonForUUIDFor(const std::string& uuidOrName) {
  std::lock_guard guard(*lock_);
  if (std::find(vexonRequests_.begin(), vexonRequests_.end(), uuidOrName) == vexonRequests_.end()) {
    vexonRequests_.push_back(uuidOrName);
  }
}

std::vector<std::string> KvSampleStore::vexonRequests() const {
  std::lock_guard guard(*lock_);
  return vexonRequests_;
}

// Works in two passes: the first fills in paths, names and images from /proc, the second completes
// images, so those just read also get UUIDs and binaries. The lock is held throughout, file reads
// included.
void KvSampleStore::postprocess() {
  std::lock_guard guard(*lock_);
  bool live = mayInspectLiveProcesses();
  for (const std::shared_ptr<KvTask>& task : allTasks_) {
    if (!live || task->pid_ <= 0) continue;
    // Only a process that is still the one sampled (same start time, where
    // known) may fill in what the captures lacked.
    if (tasksByPid_[task->pid_] != task) continue;
    if (task->startTime_ != 0) {
      std::optional<double> started = LiveStartTime(task->pid_);
      // The start is rebuilt here from whole clock ticks and separate clock readings, so it can
      // differ a little for the same process. A recorded start of 50.0 accepts 50.9 and rejects
      // 51.2.
      if (!started || std::fabs(*started - task->startTime_) > 1.0) continue;
    }
    std::string base = "/proc/" + std::to_string(task->pid_);
    if (task->mainBinaryPath_.empty() || !IsAbsolutePath(task->mainBinaryPath_)) {
      char path[4096];
      ssize_t n = readlink((base + "/exe").c_str(), path, sizeof path - 1);
      if (n > 0) {
        std::string exe(path, static_cast<std::size_t>(n));
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        task->mainBinaryPath_ = exe;
      }
    }
    if (task->commandName_.empty()) {
      if (std::optional<std::string> comm = ReadTrimmedFile((base + "/comm").c_str()))
        task->commandName_ = *comm;
    }
    if (task->images_.empty()) {
      if (auto images = ReadLoadInfoForPid(task->pid_); images.ok()) mergeImages(*task, *images);
    }
  }
  // Images without a build-id are named by the identity of their file.
  // With symbolication asked for, each image gets its binary, which the
  // printer symbolicates with the options as they stand then.
  bool symbolicate = (properties_.dataGatheringOptions & (kKvSymbolicate | kKvSymbolicateSourceInfo)) != 0;
  auto complete = [live, symbolicate](const std::shared_ptr<KvLoadInfo>& image) {
    if (image->uuid.isNull() && live && IsAbsolutePath(image->path)) {
      if (std::optional<KvUuid> uuid = KvUuid::FromFileWithoutBuildId(image->path)) image->uuid = *uuid;
    }
    // Comes after the UUID step because the binary is looked up by UUID; an image still without
    // one gets none. An image that already has its binary is left alone, so a second run repeats
    // no lookup for it.
    if (symbolicate && !image->binary && !image->uuid.isNull()) {
      image->binary =
          KvBinary::binaryWithUUID(image->uuid, IsAbsolutePath(image->path) ? image->path : std::string());
    }
  };
  for (const std::shared_ptr<KvTask>& task : allTasks_) {
    for (const std::shared_ptr<KvLoadInfo>& image : task->images_) complete(image);
  }
  for (const std::shared_ptr<KvLoadInfo>& image : kernelImages_) complete(image);
}

std::shared_ptr<KvTask> KvSampleStore::targetProcess() const {
  std::lock_guard guard(*lock_);
  auto it = tasksByPid_.find(properties_.targetProcessId);
  return it == tasksByPid_.end() ? nullptr : it->second;
}

// Takes no hint as a request to clear the target, a whole number as a pid and other text as all or
// part of a process name. On failure it returns false and keeps the previous target.
bool KvSampleStore::setTargetProcessWithHint(const std::optional<std::string>& hint) {
  std::lock_guard guard(*lock_);
  if (!hint) {
    properties_.targetProcessId = -1;
    return true;
  }
  const std::string& text = *hint;
  int pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Digits must fill the whole hint: 123 is a pid, while 123abc and numbers too large for an int
  // go on to the name search. A pid with no task fails outright, without trying names.
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
    if (tasksByPid_.count(pid) == 0) return false;
    properties_.targetProcessId = pid;
    return true;
  }
  std::string wanted = Lowercase(text);
  std::shared_ptr<KvTask> best;
  int bestRank = 0;
  for (const auto& [taskPid, task] : tasksByPid_) {
    std::string name = Lowercase(task->name());
    int rank = name == wanted ? 2 : (!wanted.empty() && name.find(wanted) != std::string::npos ? 1 : 0);
    if (rank == 0) continue;
    // For foo, a process named foo with 10 samples beats foobar with 90, because an exact match
    // ranks above a partial one. Equal ranks go to the task with more samples, and a full tie
    // keeps the one found first.
    if (!best || rank > bestRank || (rank == bestRank && task->numSamples_ > best->numSamples_)) {
      best = task;
      bestRank = rank;
    }
  }
  if (!best) return false;
  properties_.targetProcessId = best->pid_;
  return true;
}

std::shared_ptr<KvTimestamp> KvSampleStore::startTime() const {
  std::lock_guard guard(*lock_);
  if (liveStart_) return liveStart_;
  return sampleTimestamps_.empty() ? nullptr : sampleTimestamps_.front();
}

std::shared_ptr<KvTimestamp> KvSampleStore::endTime() const {
  std::lock_guard guard(*lock_);
  if (liveEnd_) return liveEnd_;
  return sampleTimestamps_.empty() ? nullptr : sampleTimestamps_.back();
}

std::uint64_t KvSampleStore::numSamples() const {
  std::lock_guard guard(*lock_);
  return sampleTimestamps_.size();
}

std::vector<std::shared_ptr<KvTimestamp>> KvSampleStore::sampleTimestamps() const {
  std::lock_guard guard(*lock_);
  return sampleTimestamps_;
}

std::shared_ptr<KvTimestamp> KvSampleStore::sampleTimestampAtIndex(std::uint64_t index) const {
  std::lock_guard guard(*lock_);
  return index < sampleTimestamps_.size() ? sampleTimestamps_[index] : nullptr;
}

// With samples at 10, 20 and 30, a timestamp of 20 gives index 1, 25 gives 2 and 31 gives
// kKvSampleIndexNotFound. Of samples with equal times the first is returned.
std::uint64_t KvSampleStore::indexOfFirstSampleOnOrAfterTimestamp(
    const std::shared_ptr<KvTimestamp>& timestamp) const {
  if (!timestamp) return kKvSampleIndexNotFound;
  std::lock_guard guard(*lock_);
  auto notBefore = [&timestamp](const std::shared_ptr<KvTimestamp>& sample) {
    return sample->compare(*timestamp) != KvComparisonResult::kAscending;
  };
  if (samplesInOrder_) {
    // partition_point wants the elements that satisfy the predicate in front, hence the negation:
    // it skips samples before the timestamp and stops at the first that is not.
    auto it = std::partition_point(sampleTimestamps_.begin(), sampleTimestamps_.end(),
                                   [&notBefore](const auto& sample) { return !notBefore(sample); });
    return it == sampleTimestamps_.end() ? kKvSampleIndexNotFound
                                         : static_cast<std::uint64_t>(it - sampleTimestamps_.begin());
  }
  for (std::size_t i = 0; i < sampleTimestamps_.size(); ++i) {
    if (notBefore(sampleTimestamps_[i])) return i;
  }
  return kKvSampleIndexNotFound;
}

// Mirrors the lookup above: with samples at 10, 20 and 30, a timestamp of 25 gives index 1 and 5
// gives kKvSampleIndexNotFound; among equal times the last is returned.
std::uint64_t KvSampleStore::indexOfLastSampleOnOrBeforeTimestamp(
    const std::shared_ptr<KvTimestamp>& timestamp) const {
  if (!timestamp) return kKvSampleIndexNotFound;
  std::lock_guard guard(*lock_);
  auto notAfter = [&timestamp](const std::shared_ptr<KvTimestamp>& sample) {
    return sample->compare(*timestamp) != KvComparisonResult::kDescending;
  };
  if (samplesInOrder_) {
    auto it = std::partition_point(sampleTimestamps_.begin(), sampleTimestamps_.end(), notAfter);
    // The search ends one past the wanted sample, so it steps back by one; stopping at the
    // beginning means that no sample is early enough.
    return it == sampleTimestamps_.begin() ? kKvSampleIndexNotFound
                                           : static_cast<std::uint64_t>(it - sampleTimestamps_.begin() - 1);
  }
  for (std::size_t i = sampleTimestamps_.size(); i > 0; --i) {
    if (notAfter(sampleTimestamps_[i - 1])) return i - 1;
  }
  return kKvSampleIndexNotFound;
}

std::vector<KvHIDEvent> KvSampleStore::hidEvents() const {
  std::lock_guard guard(*lock_);
  return hidEvents_;
}

std::map<pid_t, std::shared_ptr<KvTask>> KvSampleStore::tasksByPid() const {
  std::lock_guard guard(*lock_);
  return tasksByPid_;
}

std::vector<std::shared_ptr<KvLoadInfo>> KvSampleStore::kernelImages() const {
  std::lock_guard guard(*lock_);
  return kernelImages_;
}

// Also includes tasks that tasksByPid no longer holds because their pid passed to another process
// or program, in the order they were first seen.
std::vector<std::shared_ptr<KvTask>> KvSampleStore::allTasks() const {
  std::lock_guard guard(*lock_);
  return allTasks_;
}

// Counts occurrences, not threads: a thread reported unchanged in three captures before its first
// full one adds three.
std::uint64_t KvSampleStore::numUnresolvedUnchangedThreads() const {
  std::lock_guard guard(*lock_);
  return numUnresolvedUnchangedThreads_;
}
