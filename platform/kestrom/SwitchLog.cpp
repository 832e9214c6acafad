#include "platform/kestrom/SwitchLog.h"

#include <linux/perf_event.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrom {
namespace {

// Room in each cpu's ring: a switch is two records of 24 bytes, so 128 KiB
// hold some 2700 switches per cpu between two captures, which at 20 ms is
// a cpu switching well over 100000 times a second. Machines of many cpus
// get less per cpu; a ring that overflows only sends one delta capture the
// long way.
constexpr std::size_t kMostRingPages = 32;
constexpr std::size_t kLeastRingPages = 8;
constexpr std::size_t kRingPagesAllCpus = 2048;

// How many generations back a reference may be: older records are dropped
// every so often, so the maps hold what ran lately rather than every task
// since the log opened (a delta capture walks the groups). Captures of a
// set of pids each take a generation, so a set's round may span many.
// Past kMostRemembered entries all is dropped at once.
constexpr std::uint64_t kKeptGenerations = 1024;
constexpr std::uint64_t kForgetEvery = 256;
constexpr std::size_t kMostRemembered = 1u << 16;

// Kept free in a ring for the kernel to say it lost records: with less, it
// may have dropped some it has had no chance to report yet.
constexpr std::uint64_t kLostRecordRoom = 64;

// PERF_RECORD_SWITCH_CPU_WIDE with sample_id_all and PERF_SAMPLE_TID: the
// other task of the switch, then the task on the cpu as the record was made.
struct SwitchRecord {
  PerfRecordHeader header;
  std::uint32_t otherPid;
  std::uint32_t otherTid;
  std::uint32_t pid;
  std::uint32_t tid;
};

std::size_t RingPagesPerCpu(std::size_t cpuCount) {
  std::size_t pages = kMostRingPages;
  while (pages > kLeastRingPages && pages * cpuCount > kRingPagesAllCpus) pages /= 2;
  return pages;
}

perf_event_attr SwitchEventAttr() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_DUMMY;  // counts nothing; only the switch records are wanted
  attr.sample_type = PERF_SAMPLE_TID;
  attr.sample_id_all = 1;
  attr.context_switch = 1;
  // Nobody polls the ring: wake nobody until it is nearly full.
  attr.watermark = 1;
  attr.wakeup_watermark = 1u << 30;
  return attr;
}

// Calls onTask for both tasks of a switch record, nothing for other
// records; false when a switch record is too short to hold them.
bool TasksOfRecord(std::span<const std::uint8_t> record,
                   const std::function<void(const SwitchedTask&)>& onTask) {
  PerfRecordHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  if (header.type != PERF_RECORD_SWITCH_CPU_WIDE) return true;
  if (record.size() < sizeof(SwitchRecord)) return false;
  SwitchRecord switched;
  std::memcpy(&switched, record.data(), sizeof switched);
  onTask(SwitchedTask{static_cast<pid_t>(switched.pid), static_cast<pid_t>(switched.tid)});
  onTask(SwitchedTask{static_cast<pid_t>(switched.otherPid), static_cast<pid_t>(switched.otherTid)});
  return true;
}

}  // namespace

bool ReadSwitchRecords(const std::uint8_t* ring, std::size_t size, std::uint64_t tail, std::uint64_t head,
                       const std::function<void(const SwitchedTask&)>& onTask) {
  bool complete = true;
  RingWalk walk = WalkRingRecords(ring, size, tail, head, [&](std::span<const std::uint8_t> record) {
    if (!TasksOfRecord(record, onTask)) complete = false;
  });
  return complete && walk.wellFormed && walk.lostReports == 0;
}

std::shared_ptr<SwitchLog> SwitchLog::create() {
  std::shared_ptr<SwitchLog> log(new SwitchLog());
  log->online_ = ProcFile(kOnlineCpusPath, true);
  auto online = log->online_.read();
  if (!online || !log->openCpus(std::string(*online))) return nullptr;
  log->validSince_ = 1;  // the first generation handed out
  return log;
}

bool SwitchLog::openCpus(const std::string& online) {
  cpus_.clear();
  auto cpus = ParseCpuList(online);
  if (!cpus) return false;
  onlineText_ = online;
  std::size_t ringBytes = RingPagesPerCpu(cpus->size()) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto rings = OpenCpuRings(SwitchEventAttr(), *cpus, ringBytes);
  if (!rings) return false;
  cpus_ = std::move(*rings);
  return true;
}

std::uint64_t SwitchLog::advance() {
  ++generation_;
  // A cpu brought online since has no event: start over on the cpus of now.
  auto online = online_.read();
  if (!online || *online != onlineText_) {
    if (online) openCpus(std::string(*online));
    tasks_.clear();
    groups_.clear();
    validSince_ = generation_;
    return generation_;
  }
  bool complete = !cpus_.empty();
  pid_t lastTid = 0;
  auto note = [&](const SwitchedTask& task) {
    if (task.tid == 0 || task.tid == lastTid) return;  // the idle task, or the one just noted
    lastTid = task.tid;
    tasks_[task.tid] = generation_;
    if (task.pid != 0) groups_[task.pid] = generation_;
  };
  for (PerfRing& cpu : cpus_) {
    bool switchesComplete = true;
    RingWalk walk = cpu.drain([&](std::span<const std::uint8_t> record) {
      if (!TasksOfRecord(record, note)) switchesComplete = false;
    });
    if (!switchesComplete || !walk.wellFormed || walk.lostReports != 0) complete = false;
    if (walk.bytes + kLostRecordRoom > cpu.ringBytes()) complete = false;
  }
  if (!complete) validSince_ = generation_;
  bool crowded = tasks_.size() > kMostRemembered || groups_.size() > kMostRemembered;
  if ((crowded || generation_ % kForgetEvery == 0) && generation_ > kKeptGenerations)
    forgetBefore(generation_ - kKeptGenerations);
  if (tasks_.size() > kMostRemembered || groups_.size() > kMostRemembered) forgetBefore(generation_);
  return generation_;
}

void SwitchLog::forgetBefore(std::uint64_t generation) {
  // What ran at or before generation g says nothing to a reference of g or
  // later, so only earlier references lose their cover.
  auto forget = [generation](Generations& seen) {
    for (auto it = seen.begin(); it != seen.end();)
      it = it->second <= generation ? seen.erase(it) : std::next(it);
  };
  forget(tasks_);
  forget(groups_);
  validSince_ = std::max(validSince_, generation);
}

bool SwitchLog::RanSince(const Generations& seen, pid_t id, std::uint64_t generation) {
  auto it = seen.find(id);
  return it != seen.end() && it->second > generation;
}

std::vector<pid_t> SwitchLog::groupsRanSince(std::uint64_t generation) const {
  std::vector<pid_t> pids;
  for (const auto& [pid, seen] : groups_) {
    if (seen > generation) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace kestrom
