// The sample store's microkestrom parser: records in, one sample per kept
// microkestrom, statistics by kind.
#include <algorithm>
#include <map>
#include <utility>

#include "platform/calyxon/KvSampleStore.h"

namespace {

using TaskKey = std::pair<pid_t, std::uint32_t>;  // pid, exec generation

// The images of one process generation as the last load info record for it gave them. A new record
// replaces the list and clears delivered, so the next kept sample carries the images into the
// store once more, and the samples after it go without.
struct TaskImages {
  std::vector<KvCapturedImage> images;  // sorted by load address
  bool delivered = false;               // the store holds them already
};

// Time and kind of a thread's last kept sample. Filtered and dropped samples never change it, so
// they cannot make a later sample look late.
struct LastRecord {
  std::uint64_t machAbsTime = 0;
  std::uint32_t kind = 0;
};

// Answers a reference into the caller's statistics, so counting through it changes them directly.
// Kinds without a case of their own share the unknown_type counter.
KvMicrokestromRecordStatistics& CounterOf(KvMicrokestromStatistics& statistics, std::uint32_t kind) {
  switch (KvMicrokestromKnownKind(kind)) {
    case kKvMicrokestromInterrupt:
      return statistics.interrupt();
    case kKvMicrokestromTimer:
      return statistics.timer();
    case kKvMicrokestromIo:
      return statistics.io();
    case kKvMicrokestromPmi:
      return statistics.pmi();
    case kKvMicrokestromMacf:
      return statistics.macf();
    default:
      return statistics.unknown_type();
  }
}

// What a thread was doing when a sample of the kind was taken: the clock and
// I/O samples interrupt a running thread, the wake kind records one going to sleep.
KvThreadRunState RunStateOf(std::uint32_t kind) {
  return kind == kKvMicrokestromTimer ? KvThreadRunState::kSleeping : KvThreadRunState::kRunning;
}

// Needs images sorted by load address. The search finds the first image that starts above the
// address, so the one before it is the only candidate. With images at 0x1000 (size 0x200) and
// 0x5000, address 0x11ff gives offset 0x1ff and is inside, while 0x1200 gives 0x200 and is not.
bool InSomeImage(const std::vector<KvCapturedImage>& images, std::uint64_t address) {
  auto after =
      std::upper_bound(images.begin(), images.end(), address,
                       [](std::uint64_t a, const KvCapturedImage& image) { return a < image.loadAddress; });
  if (after == images.begin()) return false;
  const KvCapturedImage& image = *(after - 1);
  // The candidate starts at or below the address, so the subtraction cannot wrap; comparing the
  // offset also avoids an overflow in loadAddress + size.
  return address - image.loadAddress < image.size;
}

// A sample without frames needs no load info, so the empty case is settled before the null one.
bool AllFramesIn(const TaskImages* images, const std::vector<std::uint64_t>& frames) {
  if (frames.empty()) return true;
  if (!images) return false;
  return std::all_of(frames.begin(), frames.end(),
                     [images](std::uint64_t frame) { return InSomeImage(images->images, frame); });
}

KvCapturedImage ToCapturedImage(const KvMicrokestromImage& image, bool isKernel) {
  KvCapturedImage captured;
  captured.uuid = KvUuid(image.uuid);
  captured.path = image.path;
  captured.loadAddress = image.loadAddress;
  captured.size = image.size;
  captured.loadBias = image.loadBias;
  captured.isKernel = isKernel;
  return captured;
}

}  // namespace

// What has to survive between calls while a stream arrives in pieces. It is guarded by the store's
// lock.
struct KvSampleStore::MicrokestromParser {
  std::map<std::uint64_t, LastRecord> lastByTid;
  std::map<TaskKey, TaskImages> images;
  bool any = false;
};

bool KvSampleStore::hasMicrokestroms() const {
  std::lock_guard guard(*lock_);
  return microkestromParser_ && microkestromParser_->any;
}

// Takes records one by one until the data ends or a record cannot be taken. With whole records of
// 100 and 60 bytes followed by 20 bytes of a third, the answer is 160, and the caller passes the
// rest again from there once more has arrived.
std::int64_t KvSampleStore::addMicrokestromsFromData(std::span<const std::uint8_t> data, std::uint32_t types,
                                                     double startTime, double endTime, pid_t onlyPid,
                                                     std::uint64_t onlyTid,
                                                     KvMicrokestromStatistics* statistics) {
  std::lock_guard guard(*lock_);
  if (!microkestromParser_) microkestromParser_ = std::make_shared<MicrokestromParser>();
  std::size_t consumed = 0;
  while (consumed < data.size()) {
    KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(data.subspan(consumed));
    if (decoded.status == KvMicrokestromDecodeStatus::kNeedMore) break;
    if (decoded.status != KvMicrokestromDecodeStatus::kRecord) {
      if (consumed > 0) break;  // the next call meets it at the front
      return decoded.status == KvMicrokestromDecodeStatus::kTooLarge ? kKvMicrokestromsOverCap
                                                                     : kKvMicrokestromsNone;
    }
    std::int64_t added =
        addMicrokestromRecord(decoded, types, startTime, endTime, onlyPid, onlyTid, statistics);
    if (added < 0) {
      if (consumed > 0) break;
      return added;
    }
    // Filtered and dropped samples count as consumed too, since the caller must move past them.
    consumed += decoded.length;
  }
  return static_cast<std::int64_t>(consumed);
}

// Handles one decoded record. The caller holds the lock and has made the parser, which is
// dereferenced here without a check.
std::int64_t KvSampleStore::addMicrokestromRecord(const KvMicrokestromDecoded& decoded, std::uint32_t types,
                                                  double startTime, double endTime, pid_t onlyPid,
                                                  std::uint64_t onlyTid,
                                                  KvMicrokestromStatistics* statistics) {
  MicrokestromParser& parser = *microkestromParser_;
  // Takes the counts when the caller passed no statistics, so the code below can count without
  // testing for null.
  KvMicrokestromStatistics ignored;
  KvMicrokestromStatistics& stats = statistics ? *statistics : ignored;
  KvMicrokestromRecordStatistics& total = stats.total();
  const std::uint64_t length = decoded.length;

  if (const auto* info = std::get_if<KvMicrokestromStreamInfo>(&decoded.record)) {
    // A new stream (segment, boot) begins: thread order starts afresh.
    parser.lastByTid.clear();
    total.bytes += length;
    // Stream facts only fill gaps: a value already set, by the caller or by an earlier stream,
    // stays.
    if (!properties_.machineArchitecture && !info->architecture.empty())
      properties_.machineArchitecture = info->architecture;
    if (properties_.hwPageSize == 0) properties_.hwPageSize = info->hwPageSize;
    if (properties_.vmPageSize == 0) properties_.vmPageSize = info->vmPageSize;
    return 0;
  }
  if (const auto* infos = std::get_if<KvMicrokestromLoadInfos>(&decoded.record)) {
    total.bytes += length;
    total.num_load_infos += infos->images.size();
    TaskImages& slot = parser.images[{infos->pid, infos->execGeneration}];
    slot.images.clear();
    const bool kernel = infos->pid == 0;
    for (const KvMicrokestromImage& image : infos->images)
      slot.images.push_back(ToCapturedImage(image, kernel));
    // InSomeImage does a binary search, so the order must be restored after each refill.
    std::sort(slot.images.begin(), slot.images.end(),
              [](const auto& a, const auto& b) { return a.loadAddress < b.loadAddress; });
    slot.delivered = false;
    return 0;
  }

  const auto& sample = std::get<KvMicrokestromSample>(decoded.record);
  KvMicrokestromRecordStatistics& counter = CounterOf(stats, sample.kind);
  // Raises the same pair of fields in the kind's counter and in the total, which keeps the two in
  // step.
  auto countAs = [&](std::uint64_t KvMicrokestromRecordStatistics::*num,
                     std::uint64_t KvMicrokestromRecordStatistics::*bytes) {
    ++(counter.*num);
    counter.*bytes += length;
    ++(total.*num);
    total.*bytes += length;
  };
  // types is a bit mask: a kind of 0x4 passes 0x6 but not 0x3.
  const bool kindWanted = types == 0 || (sample.kind & types) != 0;
  // Both time bounds are inclusive.
  const bool timeWanted =
      (startTime == 0 || sample.wallTime >= startTime) && (endTime == 0 || sample.wallTime <= endTime);
  // Only a negative onlyPid means all, so 0 selects pid 0; for onlyTid it is 0 that means all.
  const bool taskWanted = (onlyPid < 0 || sample.pid == onlyPid) && (onlyTid == 0 || sample.tid == onlyTid);
  if (!kindWanted || !timeWanted || !taskWanted) {
    stats.setNum_microkestroms_filtered_out(stats.num_microkestroms_filtered_out() + 1);
    return 0;
  }
  auto last = parser.lastByTid.find(sample.tid);
  if (last != parser.lastByTid.end()) {
    // After a kept sample at time 100, one at 100 of the same kind is a duplicate, one at 100 of
    // another kind goes on, and one at 99 is out of order.
    if (last->second.machAbsTime == sample.machAbsTime && last->second.kind == sample.kind) {
      countAs(&KvMicrokestromRecordStatistics::num_duplicate,
              &KvMicrokestromRecordStatistics::bytes_duplicate);
      return 0;
    }
    if (sample.machAbsTime < last->second.machAbsTime) {
      countAs(&KvMicrokestromRecordStatistics::num_out_of_order,
              &KvMicrokestromRecordStatistics::bytes_out_of_order);
      return 0;
    }
  }
  // Uses find rather than the index operator, so that looking up an unknown process leaves no
  // empty entry behind.
  auto imagesOf = [&parser](pid_t pid, std::uint32_t generation) -> TaskImages* {
    auto it = parser.images.find({pid, generation});
    return it == parser.images.end() ? nullptr : &it->second;
  };
  TaskImages* kernelImages = imagesOf(0, 0);
  TaskImages* taskImages = imagesOf(sample.pid, sample.execGeneration);
  if (!AllFramesIn(kernelImages, sample.kernelFrames) || !AllFramesIn(taskImages, sample.userFrames)) {
    countAs(&KvMicrokestromRecordStatistics::num_missing_load_info,
            &KvMicrokestromRecordStatistics::bytes_missing_load_info);
    return 0;
  }
  parser.lastByTid[sample.tid] = {sample.machAbsTime, sample.kind};
  countAs(&KvMicrokestromRecordStatistics::count, &KvMicrokestromRecordStatistics::bytes);
  // Frames are counted for kept samples only.
  const std::uint64_t frames = sample.kernelFrames.size() + sample.userFrames.size();
  counter.num_frames += frames;
  total.num_frames += frames;

  std::vector<KvSampleCapture> captures(1);
  KvSampleCapture& capture = captures.front();
  capture.machAbsTime = sample.machAbsTime;
  capture.machContTime = sample.machContTime;
  capture.wallTime = sample.wallTime;
  if (kernelImages && !kernelImages->delivered) {
    capture.kernelImages = kernelImages->images;
    kernelImages->delivered = true;
  }
  KvCapturedTask& task = capture.tasks.emplace_back();
  task.pid = sample.pid;
  task.commandName = sample.processName;
  task.execCount = sample.execGeneration;
  // The images of pid 0 travel as the capture's kernel images above, so they are not attached to
  // its task again.
  if (taskImages && !taskImages->delivered && sample.pid != 0) {
    task.hasLoadInfo = true;
    task.images = taskImages->images;
    taskImages->delivered = true;
  }
  KvCapturedThread& thread = task.threads.emplace_back();
  thread.tid = sample.tid;
  thread.name = sample.threadName;
  thread.runState = RunStateOf(sample.kind);
  thread.basePriority = sample.basePriority;
  thread.priority = sample.basePriority;
  thread.cpu = sample.cpu;
  thread.userFrames = sample.userFrames;
  thread.kernelFrames = sample.kernelFrames;
  if (Status added = addCaptures(captures, true, properties_.machTimebase); !added.ok())
    return kKvMicrokestromsNone;
  // Samples that came in by other ways have no facts yet, so the gap is padded with default
  // entries first. With two facts and five earlier samples, the new sample makes six; the list
  // grows to five and the new entry lands at index 5, its sample's index.
  microkestromFacts_.resize(sampleTimestamps_.size() - 1);
  microkestromFacts_.push_back({sample.kind, sample.powerSource, sample.ioBytes});
  parser.any = true;
  return 0;
}
