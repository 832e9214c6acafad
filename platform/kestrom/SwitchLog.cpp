#include "platform/kestrom/SwitchLog.h"

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kestrom {
namespace {

constexpr const char* kOnlineCpus = "/sys/devices/system/cpu/online";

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

struct RecordHeader {
  std::uint32_t type;
  std::uint16_t misc;
  std::uint16_t size;
};
// PERF_RECORD_SWITCH_CPU_WIDE with sample_id_all and PERF_SAMPLE_TID: the
// other task of the switch, then the task on the cpu as the record was made.
struct SwitchRecord {
  RecordHeader header;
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

int OpenSwitchEvent(int cpu) {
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
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view range = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::size_t dash = range.find('-');
    auto number = [](std::string_view digits) -> std::optional<int> {
      if (digits.empty() || digits.size() > 6) return std::nullopt;
      int value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
      }
      return value;
    };
    auto first = number(range.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : number(range.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

bool ReadSwitchRecords(const std::uint8_t* ring, std::size_t size, std::uint64_t tail, std::uint64_t head,
                       const std::function<void(const SwitchedTask&)>& onTask) {
  if (head < tail || head - tail > size || size == 0 || (size & (size - 1)) != 0) return false;
  // A record can wrap round the end of the ring; what is read of it is
  // copied out whole.
  std::uint8_t record[sizeof(SwitchRecord)];
  auto copyOut = [&](std::uint64_t at, std::size_t bytes) {
    std::size_t offset = static_cast<std::size_t>(at & (size - 1));
    std::size_t first = std::min(bytes, size - offset);
    std::memcpy(record, ring + offset, first);
    std::memcpy(record + first, ring, bytes - first);
  };
  while (tail < head) {
    if (head - tail < sizeof(RecordHeader)) return false;
    copyOut(tail, sizeof(RecordHeader));
    RecordHeader header;
    std::memcpy(&header, record, sizeof header);
    if (header.size < sizeof(RecordHeader) || header.size > head - tail) return false;
    if (header.type == PERF_RECORD_LOST || header.type == PERF_RECORD_LOST_SAMPLES) return false;
    if (header.type == PERF_RECORD_SWITCH_CPU_WIDE) {
      if (header.size < sizeof(SwitchRecord)) return false;
      copyOut(tail, sizeof(SwitchRecord));
      SwitchRecord switched;
      std::memcpy(&switched, record, sizeof switched);
      onTask(SwitchedTask{static_cast<pid_t>(switched.pid), static_cast<pid_t>(switched.tid)});
      onTask(SwitchedTask{static_cast<pid_t>(switched.otherPid), static_cast<pid_t>(switched.otherTid)});
    }
    tail += header.size;
  }
  return true;
}

std::shared_ptr<SwitchLog> SwitchLog::create() {
  std::shared_ptr<SwitchLog> log(new SwitchLog());
  log->online_ = ProcFile(kOnlineCpus, true);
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
  std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  ringBytes_ = RingPagesPerCpu(cpus->size()) * page;
  mapBytes_ = ringBytes_ + page;
  for (int number : *cpus) {
    ScopedFd fd(OpenSwitchEvent(number));
    if (!fd) break;
    void* map = ::mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) break;
    cpus_.push_back(Cpu{std::move(fd), Mapping(map, mapBytes_)});
  }
  if (cpus_.size() == cpus->size()) return true;
  cpus_.clear();
  return false;
}

SwitchLog::Mapping::~Mapping() {
  if (address_) ::munmap(address_, bytes_);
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
  for (Cpu& cpu : cpus_) {
    auto* page = static_cast<perf_event_mmap_page*>(cpu.map.get());
    std::uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
    std::uint64_t tail = page->data_tail;
    const auto* ring = static_cast<const std::uint8_t*>(cpu.map.get()) +
                       (page->data_offset ? page->data_offset : mapBytes_ - ringBytes_);
    if (!ReadSwitchRecords(ring, ringBytes_, tail, head, note)) complete = false;
    if (head - tail + kLostRecordRoom > ringBytes_) complete = false;
    __atomic_store_n(&page->data_tail, head, __ATOMIC_RELEASE);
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
