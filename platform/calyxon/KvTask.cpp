/*
 * Answers queries on a process's sampled history and packs each thread's states into runs.
 * appendState grows a thread's runs and fact records; runAt and firstStateAtOrAfter turn positions
 * and sample indexes back into runs by binary search, and the other thread readers build on them.
 * These three take no lock, so their caller must hold the store's lock, which is recursive and
 * which the task getters take themselves. The task getters return copies or shared pointers, while
 * states() returns a reference into the thread.
 */
#include "platform/calyxon/KvTask.h"

#include <algorithm>
#include <limits>

#include "platform/sys/Check.h"

// Both ends count, hence the + 1: for a state over samples 10..20, the range 15..30 is cut to
// 15..20 and gives 6. Testing from > to before subtracting keeps the unsigned difference from
// wrapping.
std::uint64_t KvTaskState::sampleCountInSampleIndexRangeStart(std::uint64_t start, std::uint64_t end) const {
  std::uint64_t from = std::max<std::uint64_t>(start, startSampleIndex_);
  std::uint64_t to = std::min<std::uint64_t>(end, endSampleIndex_);
  return from > to ? 0 : to - from + 1;
}

// index must be below numStates_. The first run starts at position 0, so for such an index there
// is a run before the one upper_bound finds; with no runs the step back would leave the vector.
const KvThread::StateRun& KvThread::runAt(std::size_t index) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](std::size_t at, const StateRun& run) { return at < run.firstState; });
  return *(after - 1);
}

std::size_t KvThread::firstStateAtOrAfter(std::uint64_t sampleIndex) const {
  // The first run that begins after the sample; the one before it may hold it.
  auto after =
      std::upper_bound(runs_.begin(), runs_.end(), sampleIndex,
                       [](std::uint64_t index, const StateRun& run) { return index < run.firstSample; });
  // Either the sample precedes the first record or there are no records; 0 fits both, since
  // numStates_ is 0 in the second case.
  if (after == runs_.begin()) return 0;
  const auto run = static_cast<std::size_t>(after - runs_.begin()) - 1;
  // A sample in the gap after a run is clamped to the run's length, which leads to the next run's
  // first position. With samples 10, 11, 12, 20, 21 in runs at positions 0 and 3, sample 15 gives
  // 0 + min(5, 3) = 3, the record of sample 20, and sample 30 gives 3 + min(10, 2) = 5, which is
  // numStates_.
  const std::uint64_t into = sampleIndex - runs_[run].firstSample;
  return runs_[run].firstState + static_cast<std::size_t>(std::min<std::uint64_t>(into, runLength(run)));
}

const std::vector<KvThreadState>& KvThread::states() const {
  std::lock_guard guard(*lock_);
  if (wholeStatesStale_) {
    // The old buffer is given up first, so that the old and the new copy need not be in memory
    // together.
    wholeStates_.clear();
    wholeStates_.shrink_to_fit();
    wholeStates_.reserve(numStates_);
    for (std::size_t run = 0; run < runs_.size(); ++run) {
      for (std::size_t i = 0; i < runLength(run); ++i) {
        wholeStates_.push_back(
            KvThreadState{facts_[runs_[run].facts], runs_[run].firstSample + static_cast<std::uint32_t>(i)});
      }
    }
    wholeStatesStale_ = false;
  }
  return wholeStates_;
}

bool KvThread::stateAtSampleIndex(std::uint32_t sampleIndex, KvThreadState& out) const {
  std::lock_guard guard(*lock_);
  std::size_t at = firstStateAtOrAfter(sampleIndex);
  // The end test must come first, because sampleIndexAt needs an existing record. On failure out
  // stays untouched.
  if (at == numStates_ || sampleIndexAt(at) != sampleIndex) return false;
  out = KvThreadState{factsAt(at), sampleIndex};
  return true;
}

// Samples must come in rising order, since the binary searches depend on it; only the last sample
// may be given again.
void KvThread::appendState(std::uint32_t sampleIndex, KvThreadFacts facts) {
  wholeStatesStale_ = true;
  if (numStates_ > 0 && sampleIndexAt(numStates_ - 1) == sampleIndex) {
    // Take the last state back out, and its run and record when it had them
    // to itself.
    --numStates_;
    // The run is now empty. Its record goes too, unless the run before it, split off by a gap in
    // the samples, names the same one; popping a shared record would leave that run pointing past
    // the end of facts_.
    if (runs_.back().firstState == numStates_) {
      const bool shared = runs_.size() > 1 && runs_[runs_.size() - 2].facts == runs_.back().facts;
      if (!shared) facts_.pop_back();
      runs_.pop_back();
    }
  }
  const bool sameFacts = !facts_.empty() && facts_.back() == facts;
  // Equal facts after a gap, such as sample 12 followed by 20, start a new run that reuses the
  // last record. sameFacts also guards the index: when facts_ is not empty, at least one state is
  // left.
  const bool continues = sameFacts && sampleIndexAt(numStates_ - 1) + 1 == sampleIndex;
  HV_CHECK(numStates_ < std::numeric_limits<std::uint32_t>::max(), "thread %llu has too many states",
           static_cast<unsigned long long>(tid_));
  if (!continues) {
    if (!sameFacts) facts_.push_back(std::move(facts));
    runs_.push_back(
        {static_cast<std::uint32_t>(numStates_), sampleIndex, static_cast<std::uint32_t>(facts_.size() - 1)});
  }
  ++numStates_;
}

pid_t KvTask::parentPid() const {
  std::lock_guard guard(*lock_);
  return parentPid_;
}

uid_t KvTask::uid() const {
  std::lock_guard guard(*lock_);
  return uid_;
}

std::string KvTask::name() const {
  std::lock_guard guard(*lock_);
  if (pid_ == 0) return "kernel";
  if (!mainBinaryPath_.empty()) {
    std::string base = KvLastPathComponent(mainBinaryPath_);
    if (!base.empty()) return base;
  }
  return commandName_;
}

std::string KvTask::debugDescription() const {
  return name() + " [" + std::to_string(pid_) + "]";
}

std::string KvTask::mainBinaryPath() const {
  std::lock_guard guard(*lock_);
  return mainBinaryPath_;
}

// The bundle kept by bundle() needs no reset here, because each lookup compares the path it was
// found for with the current one.
void KvTask::setMainBinaryPath(const std::string& path) {
  std::lock_guard guard(*lock_);
  mainBinaryPath_ = path;
}

std::shared_ptr<KvLoadInfo> KvTask::mainBinary() const {
  std::lock_guard guard(*lock_);
  if (mainBinaryPath_.empty()) return nullptr;
  for (const std::shared_ptr<KvLoadInfo>& image : images_) {
    if (image->path == mainBinaryPath_) return image;
  }
  // A relative path still names the main binary by its last component.
  std::string base = KvLastPathComponent(mainBinaryPath_);
  for (const std::shared_ptr<KvLoadInfo>& image : images_) {
    if (!image->isKernel && image->name == base) return image;
  }
  return nullptr;
}

std::optional<sys::Bundle> KvTask::bundle() const {
  std::string path = mainBinaryPath();
  {
    std::lock_guard guard(*lock_);
    if (!bundleLookupAllowed_) return std::nullopt;
    // bundlePath_ is empty until the first lookup, so a lookup that found no bundle is remembered
    // as well and not repeated for the same path.
    if (bundlePath_ == path) return bundle_;
  }
  std::optional<sys::Bundle> found = sys::BundleForExecutable(path);
  std::lock_guard guard(*lock_);
  // Stored with the path that was actually looked up: if the main binary's path changed meanwhile,
  // the next call sees the difference and looks again.
  bundlePath_ = path;
  bundle_ = found;
  return found;
}

double KvTask::startTime() const {
  std::lock_guard guard(*lock_);
  return startTime_;
}

std::uint64_t KvTask::coalitionId() const {
  std::lock_guard guard(*lock_);
  return coalitionId_;
}

std::vector<std::shared_ptr<KvLoadInfo>> KvTask::images() const {
  std::lock_guard guard(*lock_);
  return images_;
}

std::shared_ptr<KvLoadInfo> KvTask::imageForAddress(std::uint64_t address) const {
  std::lock_guard guard(*lock_);
  // Relies on images_ being sorted by load address. Only the last image starting at or below the
  // address is tried, so an address in a gap between images gives null.
  auto it = std::upper_bound(
      images_.begin(), images_.end(), address,
      [](std::uint64_t a, const std::shared_ptr<KvLoadInfo>& image) { return a < image->loadAddress; });
  if (it == images_.begin()) return nullptr;
  --it;
  return (*it)->containsAddress(address) ? *it : nullptr;
}

std::vector<std::shared_ptr<KvThread>> KvTask::threads() const {
  std::lock_guard guard(*lock_);
  std::vector<std::shared_ptr<KvThread>> threads;
  threads.reserve(threads_.size());
  for (const auto& [tid, thread] : threads_) threads.push_back(thread);
  return threads;
}

std::shared_ptr<KvThread> KvTask::threadWithId(std::uint64_t tid) const {
  std::lock_guard guard(*lock_);
  auto it = threads_.find(tid);
  return it == threads_.end() ? nullptr : it->second;
}

std::vector<KvTaskState> KvTask::taskStates() const {
  std::lock_guard guard(*lock_);
  return states_;
}

void KvTask::enumerateTaskStatesBetweenStartTime(
    const std::shared_ptr<KvTimestamp>&, std::uint64_t startIndex, const std::shared_ptr<KvTimestamp>&,
    std::uint64_t endIndex, const std::function<void(const KvTaskState&)>& callback) const {
  std::vector<KvTaskState> states;
  {
    // Only the indexes select states. Copying them also keeps the later loop valid if the callback
    // leads to changes in states_.
    std::lock_guard guard(*lock_);
    for (const KvTaskState& state : states_) {
      if (state.sampleCountInSampleIndexRangeStart(startIndex, endIndex) > 0) states.push_back(state);
    }
  }
  // Outside the lock, so the callback may use the store freely.
  for (const KvTaskState& state : states) callback(state);
}

std::uint64_t KvTask::numSamples() const {
  std::lock_guard guard(*lock_);
  return numSamples_;
}

// A task first seen in sample 0 gives the same 0 as one without states; an empty taskStates()
// tells them apart.
std::uint32_t KvTask::firstSampleIndex() const {
  std::lock_guard guard(*lock_);
  return states_.empty() ? 0 : states_.front().startSampleIndex();
}

std::uint32_t KvTask::lastSampleIndex() const {
  std::lock_guard guard(*lock_);
  return states_.empty() ? 0 : states_.back().endSampleIndex();
}

std::uint64_t KvTask::cpuTimeNs() const {
  std::lock_guard guard(*lock_);
  return cpuTimeNs_;
}

std::uint64_t KvTask::footprintBytes() const {
  std::lock_guard guard(*lock_);
  return footprintBytes_;
}
