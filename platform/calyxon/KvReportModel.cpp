/*
 * Turns a sample store into a report model in three steps. KvReportRangeForStore picks the
 * inclusive span of sample indexes, KvReportBuild walks the store's tasks and threads over that
 * span, filters the samples and grows call trees from them, and KvReportSymbolicate then maps each
 * address in the trees to an image and, where asked, to symbols. The steps share the KvReport
 * value: the last reads the trees the second made and fills each process's images and frames,
 * which KvReportProcess::frameInfo looks up. Names and paths from the store pass through
 * KvReportSafeText on their way into the report.
 */
#include "platform/calyxon/KvReportModel.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace {

// Passed to the tree with every sample; it is the text for a sample that brings no frames at all.
constexpr const char* kNoStackText = "no stack captured";
// KvReportSafeText breaks up this text wherever it turns up inside a name or path.
constexpr const char* kImageListMarker = "Binary Images:";

// A plain sleep becomes "blocked", while an uninterruptible wait keeps a code of its own.
// KvReportStateName turns the resulting codes into words.
int StateCode(KvThreadRunState state) {
  switch (state) {
    case KvThreadRunState::kRunning:
      return kKvReportStateRunning;
    case KvThreadRunState::kRunnable:
      return kKvReportStateRunnable;
    case KvThreadRunState::kSleeping:
      return kKvReportStateBlocked;
    case KvThreadRunState::kUninterruptible:
      return kKvReportStateUninterruptible;
    case KvThreadRunState::kStopped:
      return kKvReportStateStopped;
    case KvThreadRunState::kZombie:
      return kKvReportStateZombie;
    case KvThreadRunState::kIdle:
      return kKvReportStateIdle;
    case KvThreadRunState::kUnknown:
      break;
  }
  return kKvReportStateUnknown;
}

// Running = on a CPU, runnable = ready but not on one, blocked = any wait.
bool StateShown(KvThreadRunState state, const KvSamplePrintOptions& options) {
  switch (state) {
    case KvThreadRunState::kRunning:
      return options.displayRunningThreads();
    case KvThreadRunState::kRunnable:
      return options.displayRunnableThreads();
    case KvThreadRunState::kSleeping:
    case KvThreadRunState::kUninterruptible:
    case KvThreadRunState::kStopped:
    case KvThreadRunState::kIdle:
      return options.displayBlockedThreads();
    case KvThreadRunState::kZombie:
    case KvThreadRunState::kUnknown:
      break;
  }
  return true;
}

// A pool thread parked in its wait: the kernel's work-queue workers sleep in
// worker_thread between work items.
bool IsIdleWorkQueueSample(const KvThreadFacts& state) {
  if (state.runState != KvThreadRunState::kSleeping && state.runState != KvThreadRunState::kIdle)
    return false;
  // The wait channel is optional, and a sleeping thread without one is not taken for an idle
  // worker.
  return state.waitChannel && *state.waitChannel == "worker_thread";
}

// -batteryonly and -aconly keep only samples known to be on that source.
bool OmittedByPowerSource(const KvMicrokestromSampleFacts* facts, const KvSamplePrintOptions& options) {
  if (!options.omitStacksOnAC() && !options.omitStacksOnBattery()) return false;
  KvPowerSource source = facts ? facts->powerSource : KvPowerSource::kUnknown;
  if (source == KvPowerSource::kUnknown) return true;
  return source == KvPowerSource::kAC ? options.omitStacksOnAC() : options.omitStacksOnBattery();
}

// Gives the index into a process's microkestromsByKind. Slots 0 to 4 are the named kinds and 5
// takes whatever remains, so that array needs at least six entries.
std::size_t MicrokestromKindSlot(std::uint32_t kind) {
  switch (KvMicrokestromKnownKind(kind)) {
    case kKvMicrokestromInterrupt:
      return 0;
    case kKvMicrokestromTimer:
      return 1;
    case kKvMicrokestromIo:
      return 2;
    case kKvMicrokestromPmi:
      return 3;
    case kKvMicrokestromMacf:
      return 4;
    default:
      return 5;
  }
}

// A limit of zero or less is off. Both limits are exclusive: with below = 20 and above = 40, base
// priorities 20 to 40 stay, and 19 and 41 lose their stacks.
bool StackOmittedByPriority(const KvThreadFacts& state, const KvSamplePrintOptions& options) {
  int base = state.basePriority;
  if (options.omitStacksBelowBasePriority() > 0 && base < options.omitStacksBelowBasePriority()) return true;
  if (options.omitStacksAboveBasePriority() > 0 && base > options.omitStacksAboveBasePriority()) return true;
  return false;
}

// Appends to out without clearing it, so a caller can put kernel frames after user frames.
void AppendStack(const KvStack* stack, std::span<const std::uint64_t> addresses, bool isKernel,
                 std::vector<KvCallTreeFrame>& out) {
  // Stacks hold the innermost frame first; trees want the outermost first.
  for (std::size_t i = addresses.size(); i-- > 0;) {
    KvCallTreeFrame frame;
    frame.address = addresses[i];
    frame.isKernel = isKernel;
    // Only the innermost frame holds the address being executed; its callers hold return
    // addresses. For addresses {A, B, C} this appends C and B as return addresses, then A as a
    // plain one. KvReportSymbolicate relies on the flag to look up the calling instruction.
    frame.isReturnAddress = i > 0;
    if (isKernel && stack && i < stack->symbols.size() && !stack->symbols[i].empty()) {
      // This points into the stack's own symbol list, so the frame must not outlive the stack. A
      // symbol without a matching entry in symbolOffsets gets offset 0.
      frame.kernelSymbol = &stack->symbols[i];
      frame.kernelSymbolOffset = i < stack->symbolOffsets.size() ? stack->symbolOffsets[i] : 0;
    }
    out.push_back(frame);
  }
}

// Sort keys: each comparison answers <0, 0, >0 in the attribute's natural
// order (names and ids ascending, amounts descending).
template <typename T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Amounts pass b before a to put the larger first: with 5 samples in a and 9 in b, Order(9, 5)
// gives 1 and b sorts first.
int CompareProcesses(const KvReportProcess& a, const KvReportProcess& b, std::uint64_t attribute) {
  switch (attribute) {
    case kKvProcessSortName:
      return Order(a.name, b.name);
    case kKvProcessSortId:
      return Order(a.pid, b.pid);
    case kKvProcessSortHighestBasePriority:
      return Order(b.highestBasePriority, a.highestBasePriority);
    case kKvProcessSortHighestScheduledPriority:
      return Order(b.highestPriority, a.highestPriority);
    case kKvProcessSortLargestFootprint:
      return Order(b.task->footprintBytes(), a.task->footprintBytes());
    case kKvProcessSortCpuTime:
      return Order(b.cpuTimeNs, a.cpuTimeNs);
    case kKvProcessSortKernelLast:
      // False orders before true, so pid 0 goes behind every other pid.
      return Order(a.pid == 0, b.pid == 0);
    case kKvProcessSortSampleCount:
      return Order(b.shownThreadSamples, a.shownThreadSamples);
    case kKvProcessSortExecTimestamp:
      return Order(a.task->startTime(), b.task->startTime());
    default:
      // Instructions and cycles are not recorded here: all equal.
      return 0;
  }
}

// Works like CompareProcesses. The main thread flag is also swapped, which puts true first.
int CompareThreads(const KvReportThread& a, const KvReportThread& b, std::uint64_t attribute) {
  switch (attribute) {
    case kKvCallTreeSortMainThreadFirst:
      return Order(b.isMain, a.isMain);
    case kKvCallTreeSortSampleCount:
      return Order(b.numSamples, a.numSamples);
    case kKvCallTreeSortThread:
      return Order(a.tid, b.tid);
    case kKvCallTreeSortHighestBasePriority:
      return Order(b.highestBasePriority, a.highestBasePriority);
    case kKvCallTreeSortHighestScheduledPriority:
      return Order(b.highestPriority, a.highestPriority);
    case kKvCallTreeSortCpuTime:
      return Order(b.cpuTimeNs, a.cpuTimeNs);
    default:
      // No dispatch queues, instruction or cycle counts on this system.
      return 0;
  }
}

// Sorts by a list of attributes, the first that differs deciding. The defaults apply only when the
// caller's list is empty; they are not added behind it. Items equal in all attributes keep their
// earlier order, as the sort is stable.
template <typename T, typename Compare>
void SortBy(std::vector<T>& items, const std::vector<std::uint64_t>& attributes,
            const std::vector<std::uint64_t>& defaults, Compare compare,
            std::function<bool(const T&)> isTarget) {
  const std::vector<std::uint64_t>& order = attributes.empty() ? defaults : attributes;
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    // The target stays first whatever the order asked for.
    if (isTarget(a) != isTarget(b)) return isTarget(a);
    for (std::uint64_t element : order) {
      // The reverse flag travels in the same integer as the attribute, so it is masked off before
      // the comparison and then flips the sign. The target rule above is outside its reach.
      int result = compare(a, b, element & ~kKvSortReverseFlag);
      if (element & kKvSortReverseFlag) result = -result;
      if (result != 0) return result < 0;
    }
    return false;
  });
}

// Microkestroms carry the power source of each sample; nothing else does.
std::vector<std::string> OptionsWithoutEffect(const KvSamplePrintOptions& options, bool powerRecorded) {
  std::vector<std::string> notes;
  // This note depends on the recording, whereas the user activity and async notes below depend on
  // the options alone.
  if ((options.omitStacksOnAC() || options.omitStacksOnBattery()) && !powerRecorded) {
    notes.push_back("omitting stacks by power source has no effect: no power source is recorded");
  }
  if (options.omitStacksWithUserActive() || options.omitStacksWithUserIdle()) {
    notes.push_back("omitting stacks by user activity has no effect: no user activity is recorded");
  }
  // One option covers two facts. With power recorded the battery half does work, so the note then
  // names only the user idle half.
  if (options.includeUserIdleAndBatteryStateInStacks()) {
    notes.push_back(powerRecorded
                        ? "user idle state in stacks has no effect: no user activity is recorded"
                        : "user idle and battery state in stacks has no effect: neither is recorded");
  }
  if (options.corvaneAsyncCallTreeAggregation() != kKvCorvaneAsyncAggregationNone ||
      options.corvaneAsyncDisplayCRootCallstacks() ||
      options.corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways() ||
      options.corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways()) {
    notes.push_back("corvane async call stack options have no effect: no async call stacks are recorded");
  }
  return notes;
}

// One thread's shown samples, before they go into a tree.
struct ShownSample {
  std::uint64_t displayIndex;
  int state;
  // Borrowed from the thread's facts, so both pointers hold only as long as the store's stacks do.
  // Either is null when the sample lacks that stack.
  const KvStack* user;
  const KvStack* kernel;
  std::vector<std::uint64_t> patched;  // a patched user stack replaces user's frames
  bool isPatched;
  const std::string* rootText = nullptr;  // a label above the stack (the power source), if any
};

// The label a microkestrom sample's stack is put under when the power source
// goes into stacks; none when the sample does not say.
const std::string* PowerSourceLabel(const KvMicrokestromSampleFacts* facts) {
  static const std::string battery("On Battery"), ac("On AC");
  if (!facts || facts->powerSource == KvPowerSource::kUnknown) return nullptr;
  return facts->powerSource == KvPowerSource::kBattery ? &battery : &ac;
}

// Joins the sample's user and kernel frames into one path, user frames first, since the kernel was
// entered from the innermost user frame. The weight matters only to a heavy tree and the state
// only to a timeline. The scratch vector is the caller's, so that its memory is reused from sample
// to sample.
void AddToTree(KvCallTree& tree, const ShownSample& sample, bool heavy, std::uint64_t weight,
               std::vector<KvCallTreeFrame>& scratch) {
  scratch.clear();
  std::span<const std::uint64_t> user;
  if (sample.isPatched) {
    user = sample.patched;
  } else if (sample.user) {
    user = sample.user->frames;
  }
  AppendStack(sample.isPatched ? nullptr : sample.user, user, false, scratch);
  if (sample.kernel) AppendStack(sample.kernel, sample.kernel->frames, true, scratch);
  static const std::string noStack(kNoStackText);
  static const std::string noLabel;
  const std::string& root = sample.rootText ? *sample.rootText : noLabel;
  if (heavy) {
    tree.addHeavy(scratch, noStack, weight, sample.displayIndex, root);
  } else {
    tree.addTimeline(scratch, noStack, sample.state, sample.displayIndex, root);
  }
}

// Makes the name an image is listed under. The image's own name wins, and the binary's name is
// used only when that one is empty.
std::string ImageDisplayName(const KvLoadInfo& image, const std::shared_ptr<KvBinary>& binary) {
  std::string name = image.name;
  if (name.empty() && binary) name = binary->name().value_or("");
  // Must come before the trimming below, which would cut the closing bracket and leave "[vdso".
  if (name == "[vdso]") return "linux-vdso.so.1";
  name = KvReportSafeText(name);
  while (!name.empty()) {
    unsigned char last = static_cast<unsigned char>(name.back());
    if (std::isalnum(last) || last == '_') break;
    name.pop_back();
  }
  return name.empty() ? "???" : name;
}

// Walks the tree depth first and keeps each address once per kind. An address seen both as a
// return address and as a plain one stays as two entries, because the two are looked up at
// different offsets.
void CollectFrames(const std::vector<std::unique_ptr<KvCallTreeNode>>& nodes,
                   std::set<std::tuple<std::uint64_t, bool, bool>>& frames) {
  for (const auto& node : nodes) {
    // Nodes that are not frames hold no address, but there can be frames below them, so the walk
    // still goes into their children.
    if (node->isFrame())
      frames.emplace(node->frame.address, node->frame.isKernel, node->frame.isReturnAddress);
    CollectFrames(node->children, frames);
  }
}

std::string Lowercase(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so the byte goes through
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const char* KvReportStateName(int state) {
  switch (state) {
    case kKvReportStateRunning:
      return "running";
    case kKvReportStateRunnable:
      return "runnable";
    case kKvReportStateBlocked:
      return "blocked";
    case kKvReportStateUninterruptible:
      return "blocked, uninterruptible";
    case kKvReportStateStopped:
      return "stopped";
    case kKvReportStateZombie:
      return "exited";
    case kKvReportStateIdle:
      return "idle";
    default:
      return "unknown state";
  }
}

// Display numbers are 1-based with 0 meaning "not given", while store indexes are 0-based. With
// useTimeFilter set the display numbers are ignored. The result stays at its initial value when
// the store has no samples or nothing falls inside the limits.
KvReportRange KvReportRangeForStore(const KvSampleStore& store, std::uint64_t displayStart,
                                    std::uint64_t displayEnd, const std::shared_ptr<KvTimestamp>& startTime,
                                    const std::shared_ptr<KvTimestamp>& endTime, bool useTimeFilter,
                                    bool forceOneBased) {
  KvReportRange range;
  const std::uint64_t count = store.numSamples();
  if (count == 0) return range;
  std::uint64_t first = 0;
  std::uint64_t last = count - 1;
  if (useTimeFilter) {
    if (startTime) first = store.indexOfFirstSampleOnOrAfterTimestamp(startTime);
    if (endTime) last = store.indexOfLastSampleOnOrBeforeTimestamp(endTime);
    if (first == kKvSampleIndexNotFound || last == kKvSampleIndexNotFound) return range;
  } else {
    // With 100 samples, displayStart 11 and displayEnd 500 give first = 10 and last = 99. The end
    // is clamped to the store but the start is not, so a start past the last sample yields an
    // empty range below.
    if (displayStart > 0) first = displayStart - 1;
    if (displayEnd > 0) last = std::min(displayEnd - 1, count - 1);
  }
  if (first > last || first >= count) return range;
  range.first = first;
  range.last = last;
  range.empty = false;
  // With first = 10, the usual base shows index 10 as 11. The one-based form stores 1 - 10 wrapped
  // around, and adding index 10 wraps back to 1.
  range.displayIndexBase = forceOneBased ? 1 - first : 1;  // wraps as intended: index + base
  return range;
}

// Finds an entry only after KvReportSymbolicate has filled frames. All three parts of the key must
// match, including whether the address is a return address.
const KvReportFrameInfo* KvReportProcess::frameInfo(const KvCallTreeFrame& frame) const {
  auto it = frames.find({frame.address, frame.isKernel, frame.isReturnAddress});
  return it == frames.end() ? nullptr : &it->second;
}

// Builds the processes, threads and trees of the report, leaving images and symbols to
// KvReportSymbolicate. Counts of a process's samples come from its task states, while the counts
// of shown samples come from its threads after filtering, so the two can differ.
KvReport KvReportBuild(const KvSampleStore& store, const KvSamplePrintOptions& options,
                       const KvReportRange& range) {
  KvReport report;
  report.range = range;
  const bool microkestroms = store.hasMicrokestroms();
  report.optionsWithoutEffect = OptionsWithoutEffect(options, microkestroms);
  report.sanitizePaths = store.sanitizePaths();
  if (!range.empty) {
    // Both ends are inclusive, so indexes 3 to 7 make 5 samples.
    report.numSamples = range.last - range.first + 1;
    report.startTime = store.sampleTimestampAtIndex(range.first);
    report.endTime = store.sampleTimestampAtIndex(range.last);
  }
  const bool heavy = options.printHeavyStacks();
  const bool byProcess = options.callTreeAggregation() == kKvCallTreeAggregationByProcess;
  const std::uint64_t targetTid = store.targetThreadId();
  std::shared_ptr<KvTask> targetTask = store.targetProcess();

  // Held over the whole walk of tasks and threads, because state positions, sample indexes and
  // facts are fetched separately and must agree with each other.
  std::unique_lock<std::recursive_mutex> guard = store.lock();
  std::vector<KvCallTreeFrame> scratch;
  std::uint64_t allShownThreadSamples = 0;
  for (const std::shared_ptr<KvTask>& task : store.allTasks()) {
    KvReportProcess process;
    process.task = task;
    process.pid = task->pid();
    process.name = KvReportSafeText(task->name());
    process.path = KvReportPath(task->mainBinaryPath(), report.sanitizePaths);
    process.isTarget = targetTask ? task == targetTask : false;
    if (options.printTargetThreadOnly() && !process.isTarget) continue;
    if (range.empty) continue;
    for (const KvTaskState& state : task->taskStates()) {
      std::uint64_t inRange = state.sampleCountInSampleIndexRangeStart(range.first, range.last);
      if (inRange == 0) continue;
      // The first state that overlaps the range sets firstIndex, and each later one overwrites
      // lastIndex. This counts on the states being in ascending sample order.
      if (process.numSamples == 0) {
        process.firstIndex =
            std::max<std::uint64_t>(state.startSampleIndex(), range.first) + range.displayIndexBase;
      }
      process.lastIndex =
          std::min<std::uint64_t>(state.endSampleIndex(), range.last) + range.displayIndexBase;
      process.numSamples += inRange;
      if (state.isPidSuspended()) process.suspendedSamples += inRange;
    }
    // A process with no samples in the range is left out without being counted as omitted. The
    // target stays, so the report can still show it.
    if (process.numSamples == 0 && !process.isTarget) continue;

    // Samples of a process-wide tree, gathered so a timeline gets them in
    // index order across threads.
    std::vector<ShownSample> processSamples;
    if (byProcess) process.processTree.emplace();
    for (const std::shared_ptr<KvThread>& thread : task->threads()) {
      KvReportThread shown;
      shown.thread = thread;
      shown.tid = thread->threadId();
      shown.name = KvReportSafeText(thread->name());
      shown.isMain = thread->isMainThread();
      shown.isTarget = process.isTarget && targetTid != 0 && shown.tid == targetTid;
      if (options.printTargetThreadOnly()) {
        // A store that names no target thread reports 0, and the main thread then stands in for
        // it.
        bool wanted = targetTid != 0 ? shown.tid == targetTid : shown.isMain;
        if (!wanted) continue;
      }
      const std::size_t numStates = thread->numStates();
      const std::size_t begin = thread->firstStateAtOrAfter(range.first);
      std::vector<ShownSample> samples;
      bool anyState = false;
      bool allIdleWorkQueue = true;
      const KvThreadFacts* firstInRange = nullptr;
      const KvThreadFacts* lastInRange = nullptr;
      // Patching looks at the thread's previous sample, shown or not.
      std::vector<std::uint64_t> previousStack;
      // Looks one sample before the range, so that a truncated stack at the very start can still
      // be patched. A truncated stack is no use as a source and leaves previousStack empty.
      if (begin != 0) {
        const KvThreadFacts& before = thread->factsAt(begin - 1);
        if (before.userStack && before.userStackStop != KvUnwindStop::kTruncated)
          previousStack = before.userStack->frames;
      }
      for (std::size_t at = begin; at < numStates && thread->sampleIndexAt(at) <= range.last; ++at) {
        const KvThreadFacts& state = thread->factsAt(at);
        const std::uint32_t sampleIndex = thread->sampleIndexAt(at);
        // Noted before any filter runs, because the CPU time below is measured between the
        // thread's first and last samples in the range, hidden ones included.
        if (!firstInRange) firstInRange = &state;
        lastInRange = &state;
        anyState = true;
        ShownSample sample{sampleIndex + range.displayIndexBase,
                           StateCode(state.runState),
                           state.userStack.get(),
                           state.kernelStack.get(),
                           {},
                           false};
        const bool truncated = state.userStackStop == KvUnwindStop::kTruncated && state.userStack;
        if (truncated && options.patchTruncatedStacks() &&
            KvPatchTruncatedStack(state.userStack->frames, previousStack, sample.patched)) {
          sample.isPatched = true;
        }
        // A patched stack becomes the source for the next sample, so a run of truncated stacks can
        // be patched one from another. A truncated stack that was not patched clears the source. A
        // sample with no user stack leaves it alone.
        if (sample.isPatched) {
          previousStack = sample.patched;
        } else if (state.userStack && !truncated) {
          previousStack = state.userStack->frames;
        } else if (truncated) {
          previousStack.clear();
        }
        const bool idleWorkQueue = IsIdleWorkQueueSample(state);
        allIdleWorkQueue = allIdleWorkQueue && idleWorkQueue;
        // The filters start only here, after the patching state is up to date, so that a hidden
        // sample still serves the samples behind it. Counters below this point cover shown samples
        // only.
        if (!StateShown(state.runState, options)) continue;
        if (StackOmittedByPriority(state, options)) continue;
        if (idleWorkQueue && !options.displayIdleWorkQueueThreads()) continue;
        // Facts are indexed by the store's own sample index, not the display index. An index past
        // their end gives null, which the power source check treats as unknown.
        const KvMicrokestromSampleFacts* facts =
            microkestroms && sampleIndex < store.microkestromFacts().size()
                ? &store.microkestromFacts()[sampleIndex]
                : nullptr;
        if (microkestroms && OmittedByPowerSource(facts, options)) continue;
        if (microkestroms && options.includeUserIdleAndBatteryStateInStacks())
          sample.rootText = PowerSourceLabel(facts);
        if (facts && facts->kind != 0) {
          ++process.microkestromsByKind[MicrokestromKindSlot(facts->kind)];
          process.microkestromIoBytes += facts->ioBytes;
        }
        if (truncated) ++shown.truncatedStacks;
        if (sample.isPatched) ++shown.patchedStacks;
        shown.highestBasePriority = std::max<int>(shown.highestBasePriority, state.basePriority);
        shown.highestPriority = std::max<int>(shown.highestPriority, state.priority);
        // One sample with a known priority is enough to mark the thread's priority as known.
        shown.priorityKnown = shown.priorityKnown || !(state.unknownFacts & kKvUnknownPriority);
        samples.push_back(std::move(sample));
      }
      if (firstInRange && lastInRange) {
        // The times are running totals, so the thread's use is the difference between its ends: 5
        // ms at the first sample and 12 ms at the last make 7 ms. A single sample, or a total that
        // went down, gives 0.
        std::uint64_t start = firstInRange->userTimeNs + firstInRange->systemTimeNs;
        std::uint64_t end = lastInRange->userTimeNs + lastInRange->systemTimeNs;
        shown.cpuTimeNs = end > start ? end - start : 0;
        // A difference needs both its ends, so one unknown end makes the whole time unknown.
        shown.cpuTimeKnown = !((firstInRange->unknownFacts | lastInRange->unknownFacts) & kKvUnknownCpuTime);
      }
      if (samples.empty()) {
        if (anyState) {
          // Counts a thread as idle only when every one of its samples in the range was an idle
          // worker's. One other sample that a filter hid puts it among the filtered threads. A
          // thread with no sample in the range is counted in neither.
          if (allIdleWorkQueue && !options.displayIdleWorkQueueThreads()) {
            ++process.idleWorkQueueThreadsOmitted;
          } else {
            ++process.threadsOmittedByFilters;
          }
        }
        continue;
      }
      shown.numSamples = samples.size();
      shown.firstIndex = samples.front().displayIndex;
      shown.lastIndex = samples.back().displayIndex;
      // Process totals grow only from threads that got this far, so a thread with no shown sample
      // adds neither CPU time nor priorities.
      process.highestBasePriority = std::max(process.highestBasePriority, shown.highestBasePriority);
      process.highestPriority = std::max(process.highestPriority, shown.highestPriority);
      process.cpuTimeNs += shown.cpuTimeNs;
      process.cpuTimeKnown = process.cpuTimeKnown || shown.cpuTimeKnown;
      process.shownThreadSamples += shown.numSamples;

      // The samples move to the process-wide list, which leaves the thread's own tree empty. Its
      // counts and indexes were taken above for that reason.
      if (byProcess) {
        for (ShownSample& sample : samples) processSamples.push_back(std::move(sample));
      } else if (heavy) {
        // Equal stacks are shared by the store: count each distinct one once.
        std::map<std::tuple<const KvStack*, const KvStack*, const std::string*>,
                 std::pair<std::uint64_t, std::size_t>>
            distinct;
        for (std::size_t i = 0; i < samples.size(); ++i) {
          // A patched stack belongs to its sample alone and has no shared address to count by, so
          // it goes in singly with weight 1.
          if (samples[i].isPatched) {
            AddToTree(shown.tree, samples[i], true, 1, scratch);
            continue;
          }
          auto [it, inserted] =
              distinct.try_emplace({samples[i].user, samples[i].kernel, samples[i].rootText}, 0, i);
          it->second.first += 1;
        }
        // The map is ordered by pointer, which can change from run to run. Sorting by first
        // occurrence makes the insertion order repeatable: stacks S, T, S, S give the pairs (0, 3)
        // and (1, 1), so S goes in first with weight 3.
        std::vector<std::pair<std::size_t, std::uint64_t>> firstSeen;
        for (const auto& [key, value] : distinct) firstSeen.emplace_back(value.second, value.first);
        std::sort(firstSeen.begin(), firstSeen.end());
        for (const auto& [index, weight] : firstSeen)
          AddToTree(shown.tree, samples[index], true, weight, scratch);
        shown.tree.sortHeaviestFirst();
      } else {
        for (const ShownSample& sample : samples) AddToTree(shown.tree, sample, false, 1, scratch);
      }
      process.threads.push_back(std::move(shown));
    }
    if (byProcess) {
      // The list was filled thread by thread, so it has to be put in index order. Samples of
      // different threads at the same index keep the thread order.
      std::stable_sort(
          processSamples.begin(), processSamples.end(),
          [](const ShownSample& a, const ShownSample& b) { return a.displayIndex < b.displayIndex; });
      for (const ShownSample& sample : processSamples)
        AddToTree(*process.processTree, sample, heavy, 1, scratch);
      if (heavy) process.processTree->sortHeaviestFirst();
    }
    // Unlike a process without samples in the range, one whose threads were all left out is
    // counted as omitted.
    if (process.threads.empty() && !process.isTarget) {
      ++report.processesOmitted;
      continue;
    }
    // By default the main thread leads, then the threads with the most samples, with the thread id
    // settling ties.
    SortBy<KvReportThread>(
        process.threads, options.callTreeSortAttributes(),
        {kKvCallTreeSortMainThreadFirst, kKvCallTreeSortSampleCount, kKvCallTreeSortThread}, CompareThreads,
        [](const KvReportThread& t) { return t.isTarget; });
    allShownThreadSamples += process.shownThreadSamples;
    report.processes.push_back(std::move(process));
  }
  guard.unlock();

  // The total is fixed before anything is removed, so each process is measured against the same
  // base. With a limit of 1, a process with 2 of 400 samples has 0.5% and goes, while one at
  // exactly 1% stays. The target is exempt.
  if (options.omitTasksBelowPercentOfTotalSamples() > 0 && allShownThreadSamples > 0) {
    const double percent = options.omitTasksBelowPercentOfTotalSamples();
    std::erase_if(report.processes, [&](const KvReportProcess& process) {
      bool omit = !process.isTarget && 100.0 * static_cast<double>(process.shownThreadSamples) /
                                               static_cast<double>(allShownThreadSamples) <
                                           percent;
      if (omit) ++report.processesOmitted;
      return omit;
    });
  }
  SortBy<KvReportProcess>(report.processes, options.processSortAttributes(),
                          {kKvProcessSortSampleCount, kKvProcessSortCpuTime, kKvProcessSortId},
                          CompareProcesses, [](const KvReportProcess& p) { return p.isTarget; });
  return report;
}

// Must run after KvReportBuild, as it starts from the frames in the trees. It first assigns frames
// to images and gathers the offsets wanted from each binary, then symbolicates every binary once,
// and finally copies the symbols back into each process's frames.
void KvReportSymbolicate(KvReport& report, const KvSampleStore& store, bool listEveryImage) {
  const std::uint64_t gathering = store.dataGatheringOptions();
  const bool symbolicate = (gathering & kKvSymbolicate) != 0;
  const bool withSource = (gathering & kKvSymbolicateSourceInfo) != 0;
  const bool vexonsForEverything = (gathering & kKvVexonForEveryBinary) != 0;
  std::vector<std::string> requests;
  // Requests are compared without regard to case, so both sides of each comparison are lowercased.
  for (const std::string& request : store.vexonRequests()) requests.push_back(Lowercase(request));
  const std::vector<std::shared_ptr<KvLoadInfo>> kernelImages = store.kernelImages();

  struct Wanted {
    std::set<std::uint64_t> offsets;  // already reduced for return addresses
    bool vexons = false;
  };
  // Keyed by the binary rather than by process, so processes that share a KvBinary object pool
  // their offsets. The map of owners beside it keeps each binary alive behind its raw pointer.
  std::map<KvBinary*, Wanted> wanted;
  std::map<KvBinary*, std::shared_ptr<KvBinary>> owners;

  for (KvReportProcess& process : report.processes) {
    std::set<std::tuple<std::uint64_t, bool, bool>> frames;
    // Either the thread trees or the process tree hold the frames, depending on the aggregation,
    // so both are searched.
    for (const KvReportThread& thread : process.threads) CollectFrames(thread.tree.roots(), frames);
    if (process.processTree) CollectFrames(process.processTree->roots(), frames);

    std::vector<std::shared_ptr<KvLoadInfo>> userImages = process.task->images();
    // Images by start, user and kernel together, each made into a report image
    // the first time a frame (or the verbose listing) needs it.
    std::map<const KvLoadInfo*, int> imageIndex;
    std::vector<std::pair<std::shared_ptr<KvLoadInfo>, std::vector<std::tuple<std::uint64_t, bool, bool>>>>
        used;
    // The binary search needs the images sorted by ascending loadAddress. With starts 0x1000 and
    // 0x5000, address 0x4000 finds 0x5000 as the first start above it and steps back to 0x1000,
    // whose extent must then really contain it. An address below the first start has no image.
    auto imageFor = [&](std::uint64_t address, bool isKernel) -> std::shared_ptr<KvLoadInfo> {
      const std::vector<std::shared_ptr<KvLoadInfo>>& images = isKernel ? kernelImages : userImages;
      auto it = std::upper_bound(
          images.begin(), images.end(), address,
          [](std::uint64_t a, const std::shared_ptr<KvLoadInfo>& image) { return a < image->loadAddress; });
      if (it == images.begin()) return nullptr;
      --it;
      // An image without a known start cannot be listed, so nothing is in it.
      return (*it)->loadAddress != 0 && (*it)->containsAddress(address) ? *it : nullptr;
    };
    // Being ordered by start, this also sets the order of process.images. Where two images have
    // the same start, the first one added is kept.
    std::map<std::uint64_t, std::shared_ptr<KvLoadInfo>> listed;  // by start
    std::map<std::tuple<std::uint64_t, bool, bool>, std::shared_ptr<KvLoadInfo>> frameImages;
    for (const auto& key : frames) {
      std::shared_ptr<KvLoadInfo> image = imageFor(std::get<0>(key), std::get<1>(key));
      frameImages[key] = image;
      if (image) listed.emplace(image->loadAddress, image);
    }
    if (listEveryImage) {
      for (const auto& image : userImages) {
        if (image->loadAddress != 0) listed.emplace(image->loadAddress, image);
      }
      // The full listing shows all kernel images under pid 0 only. Other processes list just those
      // kernel images that their frames fall in.
      if (process.pid == 0) {
        for (const auto& image : kernelImages) {
          if (image->loadAddress != 0) listed.emplace(image->loadAddress, image);
        }
      }
    }
    std::string pidText = std::to_string(process.pid);
    std::string processName = Lowercase(process.name);
    for (const auto& [start, image] : listed) {
      KvReportImage shown;
      shown.loadInfo = image;
      shown.binary = image->binary;
      if (!shown.binary) {
        // Only an absolute path is handed on, so a bracketed name such as "[vdso]" is not taken
        // for a file.
        shown.binary = KvBinary::binaryWithUUID(image->uuid, image->path.starts_with("/") ? image->path : "");
      }
      shown.displayName = ImageDisplayName(*image, shown.binary);
      shown.start = image->loadAddress;
      shown.end = image->loadAddress + image->size;
      shown.isKernel = image->isKernel;
      // The size before the push is the position the image is about to get.
      imageIndex[image.get()] = static_cast<int>(process.images.size());
      process.images.push_back(std::move(shown));
    }
    // A frame that no image holds still gets an entry, so frameInfo finds it, but it has no offset
    // and no symbols.
    for (const auto& [key, image] : frameImages) {
      KvReportFrameInfo info;
      if (image) {
        info.imageIndex = imageIndex[image.get()];
        info.offsetIntoImage = std::get<0>(key) - image->loadAddress;
        if (symbolicate) {
          KvReportImage& shown = process.images[static_cast<std::size_t>(info.imageIndex)];
          Wanted& want = wanted[shown.binary.get()];
          owners[shown.binary.get()] = shown.binary;
          // A return address points behind the call and may already belong to the next line or
          // function, so the lookup goes one byte back: 0x1240 is looked up as 0x123f. Offset 0 is
          // left alone, since subtracting from it would wrap.
          const std::uint64_t r = std::get<2>(key) && info.offsetIntoImage > 0 ? 1 : 0;
          want.offsets.insert(info.offsetIntoImage - r);
          // Once one process has asked for a binary's vexons they stay on for that binary. A
          // request can name the image's UUID, its display name, the process name or the pid.
          if (!want.vexons) {
            std::string uuid = Lowercase(shown.binary->UUIDString());
            std::string name = Lowercase(shown.displayName);
            want.vexons =
                vexonsForEverything ||
                std::any_of(requests.begin(), requests.end(), [&](const std::string& request) {
                  return request == uuid || request == name || request == processName || request == pidText;
                });
          }
        }
      }
      process.frames.emplace(key, std::move(info));
    }
  }

  // Images and frame offsets are complete at this point, so a report without symbols can still
  // show where each address lies.
  if (!symbolicate) return;
  report.symbolicated = true;
  for (auto& [raw, want] : wanted) {
    KvBinary& binary = *owners[raw];
    // Asks for every wanted instruction before symbolicating, so that one pass over the binary
    // covers them all. The results are fetched again in the last loop.
    for (std::uint64_t offset : want.offsets) (void)binary.instructionAtOffsetIntoBinary(offset);
    // The two values differ only in bit 0x8, which is set when vexons are wanted.
    const std::uint64_t symbolOptions = want.vexons ? 0x27c : 0x274;
    if (binary.cacheSymbolOwnerWithOptions(symbolOptions, -1)) {
      (void)binary.symbolicateAllInstructionsWithOptions(symbolOptions, -1);
    }
    // Runs whether or not a symbol owner was found, before moving on to the next binary.
    binary.clearBrisveldCache();
  }
  for (KvReportProcess& process : report.processes) {
    for (auto& [key, info] : process.frames) {
      if (info.imageIndex < 0) continue;
      const KvReportImage& image = process.images[static_cast<std::size_t>(info.imageIndex)];
      // Must match the reduction used when the offsets were gathered, otherwise this would ask for
      // an offset that was not symbolicated.
      const std::uint64_t r = std::get<2>(key) && info.offsetIntoImage > 0 ? 1 : 0;
      std::shared_ptr<KvInstruction> instruction =
          image.binary->instructionAtOffsetIntoBinary(info.offsetIntoImage - r);
      // A structured binding cannot be captured (before C++20 compilers agree), so name the list.
      std::vector<KvReportSymbol>& symbols = info.symbols;
      // The callback adds one entry per symbol it is given, so a single frame can end up with
      // several, in the order they are enumerated.
      instruction->enumerateSymbols([&](const KvSymbol& symbol, const KvSourceInfo* source) {
        KvReportSymbol shown;
        shown.name = KvReportSafeText(symbol.name());
        // Adds back the byte taken off for the lookup, so the report shows the return address
        // itself: 0x3f into the symbol becomes 0x40.
        shown.offsetIntoSymbol = instruction->offsetIntoSegment() - symbol.offsetIntoSegment() + r;
        if (withSource && source && !source->fileName().empty()) {
          shown.source = KvSourceInfo(KvReportPath(source->fileName(), report.sanitizePaths),
                                      source->lineNum(), source->columnNum());
        }
        symbols.push_back(std::move(shown));
      });
    }
  }
}

// With sanitize set, replaces the directory name that follows each "/home/": "/home/abc/src/a.c"
// becomes "/home/USER/src/a.c". Control bytes are cleaned in either case.
std::string KvReportPath(const std::string& path, bool sanitize) {
  std::string safe = KvReportSafeText(path);
  if (!sanitize) return safe;
  static const std::string kHome = "/home/";
  // The search resumes one byte after the last match, so it moves forward even when nothing was
  // replaced and also finds a second "/home/" deeper in the path.
  for (std::size_t at = safe.find(kHome); at != std::string::npos; at = safe.find(kHome, at + 1)) {
    std::size_t nameStart = at + kHome.size();
    std::size_t nameEnd = safe.find('/', nameStart);
    // Only a non-empty name that is closed by a slash counts as a directory; "/home/abc" and
    // "/home//x" stay as they are.
    if (nameEnd == std::string::npos || nameEnd == nameStart) continue;
    safe.replace(nameStart, nameEnd - nameStart, "USER");
  }
  return safe;
}

// Keeps a name from disturbing the layout of a text report, where a newline would start a line of
// its own. The length never changes, and running it twice gives the same text as running it once.
std::string KvReportSafeText(const std::string& text) {
  std::string safe = text;
  for (char& c : safe) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 names stay readable.
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  std::size_t at = 0;
  const std::string marker(kImageListMarker);
  while ((at = safe.find(marker, at)) != std::string::npos) {
    // Turns the marker's final colon into a semicolon, so that "Binary Images:" within a name
    // reads "Binary Images;" and cannot be mistaken for the start of the image list.
    safe[at + marker.size() - 1] = ';';
    at += marker.size();
  }
  return safe;
}
