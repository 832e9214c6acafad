/*
 * Samples what the machine's tasks are doing and writing through Linux perf events, and hands the
 * results on as one stream of typed events in time order. Opening gives each online cpu a stack
 * ring, which the cpu-clock event owns and the sleep and write-stack tracepoints share, and a
 * second ring for write counts; single threads can be armed later with a one-shot write event and
 * ring of their own. Every event registers how its samples are laid out under its kernel id, and
 * that id, read back from a sample, selects the decoding. A drain reads the rings, drops and marks
 * records, sorts the batch by time and holds back the newest. Callers open once, then alternate
 * waiting and draining; the shared tables have no lock here.
 */
#include "platform/qorrin/CollectorEvents.h"

#include <linux/perf_event.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/dispatch/Time.h"
#include "platform/kestrom/ProcFs.h"

namespace qorrin {
namespace {

constexpr const char* kSleepEvent = "sched/sched_switch";
constexpr const char* kWritebackEvent = "writeback/writeback_dirty_folio";
constexpr const char* kParanoidPath = "/proc/sys/kernel/perf_event_paranoid";

// Every event stamps these on its records, so the trailer of a record other
// than a sample reads the same whoever wrote it; PERF_SAMPLE_IDENTIFIER
// says which event that was.
constexpr std::uint64_t kCommonSampleType =
    PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU;
// The added bits show up in sample records only. The trailer of other records is built from the
// common bits alone, so it stays 32 bytes for stack events too.
constexpr std::uint64_t kStackSampleType = kCommonSampleType | PERF_SAMPLE_IP | PERF_SAMPLE_PERIOD |
                                           PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_USER |
                                           PERF_SAMPLE_STACK_USER;
// pid/tid, time, cpu/res, id.
constexpr std::size_t kTrailerBytes = 32;

// The sample bits this decoder reads, in the kernel's order, and whether
// each is one u64 wide (the others are read by DecodeSampleRecord itself).
constexpr std::uint64_t kKnownSampleBits =
    kStackSampleType | PERF_SAMPLE_RAW | PERF_SAMPLE_ADDR | PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID;

// The kernel needs a rest of the ring for its own lost records; wake the
// reader when a quarter is used.
constexpr std::size_t kWakeFraction = 4;
// Samples an armed thread's ring holds: one is wanted, a second may come
// before the event is closed.
constexpr std::size_t kArmedSamples = 2;
// On reaching this size the kernel-thread cache is emptied whole, not trimmed; later lookups fill
// it again from /proc.
constexpr std::size_t kMostRememberedTasks = 4096;
// A record is stamped before the kernel publishes it in the ring; one
// stamped this close to the reading may not be there yet, so it and what
// follows it wait for the next drain, which keeps the order across calls.
constexpr std::uint64_t kPublishSlackNs = 1000000;
// A perf record's size is a 16-bit field and the copied stack must be a multiple of 8: 65528 is
// the largest such multiple below 65536.
constexpr std::uint32_t kMostUserStackBytes = 65528;

#if defined(__x86_64__)
// ax bx cx dx si di bp sp ip, r8..r15: what an unwind starts from.
constexpr std::uint64_t kUserRegisterMask = 0x1ffull | (0xffull << 16);
// A bit number in perf's register mask, not a position among the copied values. Bits 0 to 8 and 16
// to 23 are set here, so 17 registers are copied and r8 to r15 follow directly after ip.
constexpr unsigned kIpRegister = 8;
#elif defined(__aarch64__)
// x0..x30, sp, pc.
constexpr std::uint64_t kUserRegisterMask = (1ull << 33) - 1;
constexpr unsigned kIpRegister = 32;
#else
// A zero mask marks an architecture without a register layout here; CollectorEvents::open refuses
// to start on it.
constexpr std::uint64_t kUserRegisterMask = 0;
constexpr unsigned kIpRegister = 0;
#endif

// Reads fields off a record front to back, never past its end.
class RecordCursor {
 public:
  explicit RecordCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <typename T>
  bool read(T& value) {
    // at_ never exceeds the size, so the subtraction cannot wrap. Testing the rest against the
    // wanted size also avoids an overflow that at_ plus a huge length could cause.
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool skip(std::size_t bytes) {
    if (bytes_.size() - at_ < bytes) return false;
    at_ += bytes;
    return true;
  }
  // Returns a view into the record, not a copy, so what must outlive the record has to be copied
  // out. The length stays 64 bits wide until it has been checked, since it may come straight from
  // the record.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t bytes) {
    if (bytes_.size() - at_ < bytes) return std::nullopt;
    auto part = bytes_.subspan(at_, static_cast<std::size_t>(bytes));
    at_ += static_cast<std::size_t>(bytes);
    return part;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A raw field's value (up to 8 bytes, little end first as the cpu stores it).
std::uint64_t RawField(std::span<const std::uint8_t> raw, const TraceField& field) {
  // The offset is tested before the subtraction that depends on it. A field that is empty, wider
  // than 8 bytes or partly outside the raw data reads as 0, which a caller cannot tell from a
  // stored 0.
  if (field.size == 0 || field.size > 8 || field.offset > raw.size() ||
      raw.size() - field.offset < field.size)
    return 0;
  // Zeroed first because a narrow field fills just the low bytes: a 4-byte field holding 2a 00 00
  // 00 gives 42. Signed fields are not sign-extended.
  std::uint64_t value = 0;
  std::memcpy(&value, raw.data() + field.offset, field.size);
  return value;
}

// Kernel frames of a callchain: the ones after the kernel's context marker,
// up to the next marker.
std::vector<std::uint64_t> KernelFrames(std::span<const std::uint8_t> chain, std::uint64_t count) {
  std::vector<std::uint64_t> frames;
  bool inKernel = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t ip;
    std::memcpy(&ip, chain.data() + i * 8, 8);
    // The kernel puts its context markers in the topmost 4095 values of the address range, so a
    // value from PERF_CONTEXT_MAX up is a marker and never a frame.
    if (ip >= static_cast<std::uint64_t>(PERF_CONTEXT_MAX)) {
      inKernel = ip == static_cast<std::uint64_t>(PERF_CONTEXT_KERNEL);
      continue;
    }
    if (inKernel) frames.push_back(ip);
  }
  return frames;
}

// Why the kernel refused: the paranoid setting decides what a caller may open.
Status Refused(const Status& status) {
  if (status.error() != EACCES && status.error() != EPERM) return status;
  kestrom::ProcFile file(kParanoidPath, true);
  auto text = file.read();
  std::string paranoid = text ? std::string(*text) : std::string("unknown");
  while (!paranoid.empty() && paranoid.back() == '\n') paranoid.pop_back();
  return Status::Error(status.operation(), status.subject() + " (perf_event_paranoid " + paranoid + ")",
                       status.error());
}

// Events start disabled so that nothing is recorded until their ring and layout are in place. The
// explicit clock lets stamps from different cpus be sorted together and compared with
// dispatch::Now() in CollectorEvents::drain; changing it would break the cutoff there.
perf_event_attr BaseAttr() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.disabled = 1;
  attr.sample_id_all = 1;
  attr.use_clockid = 1;
  attr.clockid = CLOCK_MONOTONIC;
  attr.sample_type = kCommonSampleType;
  return attr;
}

// Adds to the sample type instead of replacing it, so the common bits stay. The mask given here
// must also go into the event's SampleLayout, because the record holds the register values without
// saying which registers they are.
void AddStacks(perf_event_attr& attr, std::uint64_t registerMask, std::uint32_t stackBytes) {
  attr.sample_type |= kStackSampleType;
  attr.exclude_callchain_user = 1;  // the user part is unwound from the copied stack
  attr.sample_regs_user = registerMask;
  attr.sample_stack_user = stackBytes;
}

perf_event_attr TracepointAttr(std::uint64_t id) {
  perf_event_attr attr = BaseAttr();
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = id;
  return attr;
}

// With watermark set, the wakeup threshold counts bytes instead of events: a ring of 1048576 bytes
// wakes its reader once 262144 are waiting.
void WakeAt(perf_event_attr& attr, std::size_t ringBytes) {
  attr.watermark = 1;
  attr.wakeup_watermark = static_cast<std::uint32_t>(ringBytes / kWakeFraction);
}

// An empty filter skips the call, leaving the event to match everything.
Status SetFilter(int fd, const std::string& filter) {
  if (filter.empty()) return Status::Ok();
  if (::ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0)
    return Status::FromErrno("ioctl(PERF_EVENT_IOC_SET_FILTER)", "\"" + filter + "\"");
  return Status::Ok();
}

// Each thread adds one inequality joined by &&. Field prev_pid, threads 12 and 13 and a start of
// "prev_state & 3" give "prev_state & 3 && prev_pid != 12 && prev_pid != 13"; with an empty start
// the first inequality has no && before it.
std::string LeaveOut(const char* field, const std::vector<pid_t>& leftOut, std::string filter) {
  for (pid_t tid : leftOut) {
    if (!filter.empty()) filter += " && ";
    filter += std::string(field) + " != " + std::to_string(tid);
  }
  return filter;
}

// The kernel pads names with NULs to a multiple of 8 bytes. The search is bounded by the span, so
// a name without a terminator ends with its field.
std::string NulTerminated(std::span<const std::uint8_t> bytes) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  return std::string(begin, ::strnlen(begin, bytes.size()));
}

// Mirrors the kernel's field order for kCommonSampleType, with the identifier last. In samples the
// identifier comes first instead, which is why RecordEventId looks in two places.
struct Trailer {
  std::uint32_t pid, tid;
  std::uint64_t time;
  std::uint32_t cpu, reserved;
  std::uint64_t id;
};
static_assert(sizeof(Trailer) == kTrailerBytes);

// The body of a record other than a sample (after its header, before its
// trailer) and the trailer; nothing when it has no room for both.
std::optional<std::pair<std::span<const std::uint8_t>, Trailer>> SplitSideRecord(
    std::span<const std::uint8_t> record) {
  if (record.size() < sizeof(kestrom::PerfRecordHeader) + kTrailerBytes) return std::nullopt;
  Trailer trailer;
  std::memcpy(&trailer, record.data() + record.size() - kTrailerBytes, kTrailerBytes);
  auto body = record.subspan(sizeof(kestrom::PerfRecordHeader),
                             record.size() - kTrailerBytes - sizeof(kestrom::PerfRecordHeader));
  return std::make_pair(body, trailer);
}

std::optional<CollectorEvent> DecodeMmap2(std::span<const std::uint8_t> body, std::uint16_t misc,
                                          std::uint64_t time) {
  RecordCursor cursor(body);
  std::uint32_t pid, tid, major, minor, prot, flags;
  EventMmap mmap;
  std::uint8_t buildIdSize = 0;
  std::uint64_t inode, generation;
  if (!cursor.read(pid) || !cursor.read(tid) || !cursor.read(mmap.start) || !cursor.read(mmap.length) ||
      !cursor.read(mmap.pgoff))
    return std::nullopt;
  // These 24 bytes have two forms, chosen by a bit in misc: device, inode and generation, or a
  // length byte, three unused bytes and up to 20 bytes of build-id. They are taken whole so that
  // prot and flags after them are read the same way for both.
  auto identity = cursor.take(24);
  if (!identity || !cursor.read(prot) || !cursor.read(flags)) return std::nullopt;
  // Mappings without execute permission yield no event.
  if (!(prot & PROT_EXEC)) return std::nullopt;
  if (misc & PERF_RECORD_MISC_MMAP_BUILD_ID) {
    // The length comes from the record, so it is capped at the 20 bytes that remain after the
    // 4-byte prefix.
    buildIdSize = std::min<std::uint8_t>((*identity)[0], 20);
    mmap.buildId.assign(identity->begin() + 4, identity->begin() + 4 + buildIdSize);
  } else {
    RecordCursor ids(*identity);
    if (!ids.read(major) || !ids.read(minor) || !ids.read(inode) || !ids.read(generation))
      return std::nullopt;
    mmap.major = major;
    mmap.minor = minor;
    mmap.inode = inode;
  }
  mmap.pid = static_cast<pid_t>(pid);
  mmap.tid = static_cast<pid_t>(tid);
  mmap.time = time;
  // The path starts 72 bytes into the record, 64 into the body. The reads above consumed exactly
  // 64 bytes (32 + 24 + 8), so the body is known to be long enough.
  mmap.path = NulTerminated(body.subspan(72 - sizeof(kestrom::PerfRecordHeader)));
  return mmap;
}

std::optional<CollectorEvent> DecodeComm(std::span<const std::uint8_t> body, std::uint16_t misc,
                                         std::uint64_t time) {
  RecordCursor cursor(body);
  std::uint32_t pid, tid;
  if (!cursor.read(pid) || !cursor.read(tid)) return std::nullopt;
  return EventComm{static_cast<pid_t>(pid), static_cast<pid_t>(tid), time, NulTerminated(body.subspan(8)),
                   (misc & PERF_RECORD_MISC_COMM_EXEC) != 0};
}

// Fork and exit records share this layout, with each id followed by its parent's. They also carry
// a time of their own, left unread: the trailer's stamp is used as for the other side records.
std::optional<CollectorEvent> DecodeTask(std::span<const std::uint8_t> body, bool exit, std::uint64_t time) {
  RecordCursor cursor(body);
  std::uint32_t pid, ppid, tid, ptid;
  if (!cursor.read(pid) || !cursor.read(ppid) || !cursor.read(tid) || !cursor.read(ptid)) return std::nullopt;
  return EventTask{exit,
                   static_cast<pid_t>(pid),
                   static_cast<pid_t>(ppid),
                   static_cast<pid_t>(tid),
                   static_cast<pid_t>(ptid),
                   time};
}

std::optional<CollectorEvent> DecodeLost(std::span<const std::uint8_t> body, bool withId,
                                         const Trailer& trailer) {
  RecordCursor cursor(body);
  std::uint64_t id = 0, count = 0;
  // PERF_RECORD_LOST puts an event id before the count, while PERF_RECORD_LOST_SAMPLES has the
  // count alone. Reading the id has to depend on the type or it would be taken for the count.
  if ((withId && !cursor.read(id)) || !cursor.read(count)) return std::nullopt;
  return EventLost{static_cast<int>(trailer.cpu), count, trailer.time};
}

}  // namespace

std::uint64_t EventTime(const CollectorEvent& event) {
  return std::visit([](const auto& e) { return e.time; }, event);
}

std::uint64_t UserRegisterMask() {
  return kUserRegisterMask;
}

std::string SleepFilter(const std::vector<pid_t>& leftOut, bool withBitAnd) {
  // The tracepoint's prev_state has one bit of the task's state, 0x100 for
  // a preempted one that stays runnable: only S (1) and D (2) went to sleep.
  std::string filter = withBitAnd ? "prev_state & 3" : "(prev_state == 1 || prev_state == 2)";
  return LeaveOut("prev_pid", leftOut, filter);
}

std::string WriterFilter(const std::vector<pid_t>& leftOut) {
  return LeaveOut("common_pid", leftOut, {});
}

std::optional<EventSample> DecodeSampleRecord(std::span<const std::uint8_t> record,
                                              const SampleLayout& layout) {
  std::uint64_t type = layout.sampleType;
  // Fields have no tags, so one of unknown width would shift everything behind it. A layout with
  // an unfamiliar bit is therefore rejected before any field is read.
  if ((type & ~kKnownSampleBits) != 0) return std::nullopt;
  RecordCursor cursor(record);
  kestrom::PerfRecordHeader header;
  if (!cursor.read(header) || header.type != PERF_RECORD_SAMPLE) return std::nullopt;
  EventSample sample;
  sample.source = layout.source;
  std::uint64_t ignored;
  std::uint32_t pid = 0, tid = 0, cpu = 0, reserved = 0;
  // From here on the order of the reads is the kernel's record format. Values that are not wanted
  // are still read, to move the cursor past them; a new sample bit needs its read at its own place
  // in this order.
  if ((type & PERF_SAMPLE_IDENTIFIER) && !cursor.read(ignored)) return std::nullopt;
  if ((type & PERF_SAMPLE_IP) && !cursor.read(ignored)) return std::nullopt;
  if ((type & PERF_SAMPLE_TID) && (!cursor.read(pid) || !cursor.read(tid))) return std::nullopt;
  if ((type & PERF_SAMPLE_TIME) && !cursor.read(sample.time)) return std::nullopt;
  if ((type & PERF_SAMPLE_ADDR) && !cursor.read(ignored)) return std::nullopt;
  if ((type & PERF_SAMPLE_ID) && !cursor.read(ignored)) return std::nullopt;
  if ((type & PERF_SAMPLE_STREAM_ID) && !cursor.read(ignored)) return std::nullopt;
  if ((type & PERF_SAMPLE_CPU) && (!cursor.read(cpu) || !cursor.read(reserved))) return std::nullopt;
  if ((type & PERF_SAMPLE_PERIOD) && !cursor.read(sample.period)) return std::nullopt;
  sample.pid = static_cast<pid_t>(pid);
  sample.tid = static_cast<pid_t>(tid);
  sample.cpu = static_cast<int>(cpu);
  if (type & PERF_SAMPLE_CALLCHAIN) {
    std::uint64_t count;
    // The cap keeps count * 8 at or below 524288, so the multiplication cannot overflow whatever
    // the record says.
    if (!cursor.read(count) || count > (1u << 16)) return std::nullopt;
    auto chain = cursor.take(count * 8);
    if (!chain) return std::nullopt;
    sample.kernelFrames = KernelFrames(*chain, count);
  }
  if (type & PERF_SAMPLE_RAW) {
    std::uint32_t size;
    if (!cursor.read(size)) return std::nullopt;
    auto raw = cursor.take(size);
    if (!raw) return std::nullopt;
    sample.inode = RawField(*raw, layout.inodeField);
    sample.pageIndex = RawField(*raw, layout.indexField);
  }
  if (type & PERF_SAMPLE_REGS_USER) {
    std::uint64_t abi;
    if (!cursor.read(abi)) return std::nullopt;
    // With no user registers the kernel writes just the abi word, so no values may be read. The
    // sample then has no user part, which CollectorEvents::take uses as a hint of a kernel thread.
    if (abi != PERF_SAMPLE_REGS_ABI_NONE) {
      CopiedUserStack user;
      user.registerMask = layout.registerMask;
      user.registers.resize(static_cast<std::size_t>(std::popcount(layout.registerMask)));
      for (std::uint64_t& value : user.registers)
        if (!cursor.read(value)) return std::nullopt;
      // The values are packed in ascending bit order, so a register's index is the number of mask
      // bits below its own. On x86_64 ip is bit 8 with eight bits below it, giving registers[8];
      // the gap at bits 9 to 15 would matter for r8, at index 9.
      if (layout.registerMask & (1ull << kIpRegister))
        sample.userIp = user.registers[std::popcount(layout.registerMask & ((1ull << kIpRegister) - 1))];
      sample.user = std::move(user);
    }
  }
  if (type & PERF_SAMPLE_STACK_USER) {
    std::uint64_t size;
    if (!cursor.read(size)) return std::nullopt;
    // A size of 0 has no bytes and no trailing length behind it. Otherwise the full area is
    // stored, followed by how much of it was really filled; the stack is cut to that, so an unwind
    // does not read the unfilled rest.
    if (size != 0) {
      auto bytes = cursor.take(size);
      std::uint64_t dynamic;
      if (!bytes || !cursor.read(dynamic)) return std::nullopt;
      if (sample.user) sample.user->stack.assign(bytes->begin(), bytes->begin() + std::min(dynamic, size));
    }
  }
  return sample;
}

std::optional<std::uint64_t> RecordEventId(std::span<const std::uint8_t> record) {
  kestrom::PerfRecordHeader header;
  std::uint64_t id;
  if (record.size() < sizeof header + sizeof id) return std::nullopt;
  std::memcpy(&header, record.data(), sizeof header);
  // Samples carry the identifier right after the header, other records at their very end. This
  // holds because every event sets PERF_SAMPLE_IDENTIFIER together with sample_id_all.
  std::size_t at = header.type == PERF_RECORD_SAMPLE ? sizeof header : record.size() - sizeof id;
  std::memcpy(&id, record.data() + at, sizeof id);
  return id;
}

std::optional<CollectorEvent> DecodeSideRecord(std::span<const std::uint8_t> record) {
  auto split = SplitSideRecord(record);
  if (!split) return std::nullopt;
  const auto& [body, trailer] = *split;
  kestrom::PerfRecordHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  switch (header.type) {
    case PERF_RECORD_MMAP2:
      return DecodeMmap2(body, header.misc, trailer.time);
    case PERF_RECORD_COMM:
      return DecodeComm(body, header.misc, trailer.time);
    case PERF_RECORD_FORK:
    case PERF_RECORD_EXIT:
      return DecodeTask(body, header.type == PERF_RECORD_EXIT, trailer.time);
    case PERF_RECORD_LOST:
    case PERF_RECORD_LOST_SAMPLES:
      return DecodeLost(body, header.type == PERF_RECORD_LOST, trailer);
    // Record types without an event of their own, such as throttling notices, are dropped.
    default:
      return std::nullopt;
  }
}

StatusOr<std::unique_ptr<CollectorEvents>> CollectorEvents::open(const EventSettings& settings,
                                                                 const std::string& tracingRoot,
                                                                 const std::vector<pid_t>& ownThreads) {
  if (kUserRegisterMask == 0) return Status::Error("copy user registers", "this architecture", ENOTSUP);
  std::unique_ptr<CollectorEvents> events(new CollectorEvents());
  events->settings_ = settings;
  // Rounded down to a multiple of 8, then capped: 16390 becomes 16384 and 100000 becomes 65528.
  // The frequencies below are raised to at least 1, since an event with frequency 0 would count
  // without taking samples.
  events->settings_.userStackBytes = std::min(settings.userStackBytes & ~7u, kMostUserStackBytes);
  events->settings_.cpuClockHz = std::max(settings.cpuClockHz, 1u);
  events->settings_.sleepHz = std::max(settings.sleepHz, 1u);
  events->settings_.writeStackHz = std::max(settings.writeStackHz, 1u);
  events->tracingRoot_ = tracingRoot;
  events->ownThreads_ = ownThreads;
  events->ownPid_ = ::getpid();
  events->userRegisterMask_ = kUserRegisterMask;
  // Tracepoint ids and field offsets belong to the running kernel, so they are looked up before
  // any event is opened; openCpu copies them into its attributes and layouts.
  auto sleepId = TracepointId(tracingRoot, kSleepEvent);
  if (!sleepId) return sleepId.status();
  auto writebackId = TracepointId(tracingRoot, kWritebackEvent);
  if (!writebackId) return writebackId.status();
  auto inode = TracepointField(tracingRoot, kWritebackEvent, "ino");
  if (!inode) return inode.status();
  auto index = TracepointField(tracingRoot, kWritebackEvent, "index");
  if (!index) return index.status();
  events->sleepId_ = *sleepId;
  events->writebackId_ = *writebackId;
  events->inodeField_ = *inode;
  events->indexField_ = *index;
  auto cpus = kestrom::OnlineCpus();
  if (!cpus) return cpus.status();
  for (int cpu : *cpus) {
    // One cpu that fails fails the whole open, and destroying the partly built object releases
    // what earlier cpus had opened.
    if (Status opened = events->openCpu(cpu); !opened) return Refused(opened);
  }
  // Enabled only once every cpu has all its events, so they begin together.
  for (Cpu& cpu : events->cpus_) {
    for (int fd : {cpu.stacks->fd(), cpu.counts->fd()})
      if (::ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0)
        return Status::FromErrno("ioctl(PERF_EVENT_IOC_ENABLE)");
    for (const ScopedFd& fd : cpu.sharing)
      if (::ioctl(fd.get(), PERF_EVENT_IOC_ENABLE, 0) != 0)
        return Status::FromErrno("ioctl(PERF_EVENT_IOC_ENABLE)");
  }
  return events;
}

CollectorEvents::~CollectorEvents() = default;

// Several events write into one ring, so the kernel's id is what tells their samples apart. A
// sample whose id is not in layouts_ is discarded by take, hence the registration before the event
// is enabled.
Status CollectorEvents::addLayout(int fd, const SampleLayout& layout) {
  auto id = kestrom::PerfEventId(fd);
  if (!id) return id.status();
  layouts_[*id] = layout;
  return Status::Ok();
}

// Common to the cpu-wide write event and the armed ones, which differ in how often they sample.
// The caller must set a frequency or a period.
perf_event_attr CollectorEvents::writeStackAttr() const {
  perf_event_attr attr = TracepointAttr(writebackId_);
  AddStacks(attr, userRegisterMask_, settings_.userStackBytes);
  attr.sample_type |= PERF_SAMPLE_RAW;  // the folio: bdi name, inode and index, no data of the writer
  return attr;
}

// Builds the cpu in a local and adds it to cpus_ at the very end, so a failure on the way never
// leaves a half-opened entry there. The clock event comes first because the tracepoint events need
// its ring to write into.
Status CollectorEvents::openCpu(int number) {
  Cpu cpu;
  cpu.number = number;
  SampleLayout stacks{EventSource::kCpuClock, kStackSampleType, userRegisterMask_, {}, {}};

  // cpu-clock owns the ring and alone carries the side-band records.
  perf_event_attr clock = BaseAttr();
  clock.type = PERF_TYPE_SOFTWARE;
  clock.config = PERF_COUNT_SW_CPU_CLOCK;
  clock.freq = 1;
  clock.sample_freq = settings_.cpuClockHz;
  AddStacks(clock, userRegisterMask_, settings_.userStackBytes);
  clock.mmap = 1;  // executable mappings only (no mmap_data), in the mmap2 form
  clock.mmap2 = 1;
  clock.comm = 1;
  clock.comm_exec = 1;
  clock.task = 1;
  clock.build_id = 1;
  WakeAt(clock, kestrom::PerfRingBytes(settings_.ringBytesPerCpu));
  auto clockFd = kestrom::OpenPerfEvent(clock, -1, number);
  if (!clockFd) return clockFd.status();
  // The id is asked for while the descriptor is still held here; creating the ring takes it over.
  if (Status added = addLayout(clockFd->get(), stacks); !added) return added;
  auto ring = kestrom::PerfRing::create(std::move(*clockFd), settings_.ringBytesPerCpu);
  if (!ring) return ring.status();
  cpu.stacks = std::move(*ring);

  // Stack events on the tracepoints, rate-bounded in the kernel: a stack is
  // copied for every sample it takes.
  perf_event_attr sleep = TracepointAttr(sleepId_);
  AddStacks(sleep, userRegisterMask_, settings_.userStackBytes);
  sleep.freq = 1;
  sleep.sample_freq = settings_.sleepHz;
  perf_event_attr writes = writeStackAttr();
  writes.freq = 1;
  writes.sample_freq = settings_.writeStackHz;
  struct Shared {
    const perf_event_attr* attr;
    EventSource source;
    bool sleeps;
  } shared[] = {{&sleep, EventSource::kSleep, true}, {&writes, EventSource::kWriteStack, false}};
  for (const Shared& event : shared) {
    auto fd = kestrom::OpenPerfEvent(*event.attr, -1, number);
    if (!fd) return fd.status();
    Status filtered = Status::Ok();
    if (event.sleeps) {
      filtered = SetFilter(fd->get(), SleepFilter(ownThreads_, sleepFilterBitAnd_));
      // A kernel that refuses the bit test gets the equality form instead. The flag stays cleared,
      // so the following cpus do not repeat the failed attempt.
      if (!filtered && sleepFilterBitAnd_) {
        sleepFilterBitAnd_ = false;
        filtered = SetFilter(fd->get(), SleepFilter(ownThreads_, false));
      }
    } else {
      filtered = SetFilter(fd->get(), WriterFilter(ownThreads_));
    }
    if (!filtered) return filtered;
    // Sends this event's records into the clock's ring, where one drain reads them together. The
    // event keeps its own descriptor, stored in sharing, because closing it would end the event.
    if (Status redirected = cpu.stacks->takeOutputOf(fd->get()); !redirected) return redirected;
    SampleLayout layout{event.source, event.attr->sample_type, userRegisterMask_, inodeField_, indexField_};
    if (Status added = addLayout(fd->get(), layout); !added) return added;
    cpu.sharing.push_back(std::move(*fd));
  }

  // Counting: every dirtied folio, no stacks, its own ring.
  perf_event_attr count = TracepointAttr(writebackId_);
  count.sample_type |= PERF_SAMPLE_RAW;
  // A period of 1 records every hit of the tracepoint. With a separate ring, a burst of writes
  // that overruns it costs counts but no stacks.
  count.sample_period = 1;
  WakeAt(count, kestrom::PerfRingBytes(settings_.countRingBytesPerCpu));
  auto countFd = kestrom::OpenPerfEvent(count, -1, number);
  if (!countFd) return countFd.status();
  if (Status filtered = SetFilter(countFd->get(), WriterFilter(ownThreads_)); !filtered) return filtered;
  SampleLayout counting{EventSource::kWriteCount, count.sample_type, 0, inodeField_, indexField_};
  if (Status added = addLayout(countFd->get(), counting); !added) return added;
  auto countRing = kestrom::PerfRing::create(std::move(*countFd), settings_.countRingBytesPerCpu);
  if (!countRing) return countRing.status();
  cpu.counts = std::move(*countRing);
  cpus_.push_back(std::move(cpu));
  return Status::Ok();
}

// True means the thread has an armed event, whether new or from an earlier call; false means the
// limit is reached or a step failed. The layout and the armed_ entry are added after the last step
// that can fail, so a false return leaves no trace in either.
bool CollectorEvents::armWriteStack(pid_t tid) {
  for (const Armed& armed : armed_)
    if (armed.tid == tid) return true;
  if (armed_.size() >= settings_.maxArmedThreads) return false;
  perf_event_attr attr = writeStackAttr();
  attr.sample_period = 1;
  attr.wakeup_events = 1;
  auto fd = kestrom::OpenPerfEvent(attr, tid, -1);
  if (!fd) return false;
  auto id = kestrom::PerfEventId(fd->get());
  if (!id) return false;
  int event = fd->get();
  // The extra 4096 bytes per sample leave room for what surrounds the stack. With the default of
  // 16384 stack bytes this asks for 2 * 20480 = 40960. The ring now owns the descriptor, and the
  // number saved in event stays usable while the ring lives.
  auto ring = kestrom::PerfRing::create(std::move(*fd), kArmedSamples * (settings_.userStackBytes + 4096));
  if (!ring) return false;
  // One overflow, then the kernel disables the event itself: a burst of
  // writes before the next drain costs one stack, not one per folio.
  if (::ioctl(event, PERF_EVENT_IOC_REFRESH, 1) != 0) return false;
  layouts_[*id] =
      SampleLayout{EventSource::kWriteStack, attr.sample_type, userRegisterMask_, inodeField_, indexField_};
  armed_.push_back(Armed{tid, *id, std::move(*ring)});
  return true;
}

void CollectorEvents::disarmWriteStack(pid_t tid) {
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (it->tid != tid) continue;
    // The layout goes first because its id is read through the entry that the next line destroys.
    // Returning at once avoids using the iterator after the erase; a thread that is not armed is
    // left without effect.
    layouts_.erase(it->id);
    armed_.erase(it);
    return;
  }
}

// Cached per process, as the answer costs a read of /proc. A process that can no longer be read
// counts as not being a kernel thread, and that answer is remembered too.
bool CollectorEvents::isKernelThread(pid_t pid) {
  auto known = kernelThreads_.find(pid);
  if (known != kernelThreads_.end()) return known->second;
  if (kernelThreads_.size() >= kMostRememberedTasks) kernelThreads_.clear();
  auto stat = kestrom::ReadStat(pid, 0);
  bool kernel = stat && (stat->flags & kestrom::kPfKthread) != 0;
  kernelThreads_[pid] = kernel;
  return kernel;
}

void CollectorEvents::forgetTask(const EventTask& task) {
  if (!task.exit) return;
  // The process's own exit drops the cached answer, so a later process with the same pid is looked
  // up anew.
  if (task.pid == task.tid) kernelThreads_.erase(task.pid);
  // An armed thread that ended writes no more; its event goes once the
  // rings are read.
  for (const Armed& armed : armed_)
    if (armed.tid == task.tid) ended_.push_back(task.tid);
}

// Decodes one record into the batch or drops it. cpu is -1 for a thread's own ring, and sampled,
// when given, reports that a sample was kept.
void CollectorEvents::take(std::span<const std::uint8_t> record, int cpu, std::vector<Pending>& batch,
                           bool* sampled) {
  kestrom::PerfRecordHeader header;
  std::memcpy(&header, record.data(), sizeof header);
  if (header.type == PERF_RECORD_SAMPLE) {
    auto id = RecordEventId(record);
    auto layout = id ? layouts_.find(*id) : layouts_.end();
    if (layout == layouts_.end()) return;
    auto sample = DecodeSampleRecord(record, layout->second);
    // Process and thread 0 stand for the idle task or one outside this pid namespace. The test on
    // the own pid also covers threads of this process that the kernel filters did not list; side
    // records are not subject to it.
    if (!sample || (sample->pid == 0 && sample->tid == 0) || sample->pid == ownPid_) return;
    if (!sample->user && sample->source != EventSource::kWriteCount)
      sample->kernelThread = isKernelThread(sample->pid);
    if (sampled) *sampled = true;
    // The arrival number runs on across drains, so a record held back earlier still sorts ahead of
    // a later arrival with the same stamp.
    batch.push_back(Pending{sample->time, arrivals_++, std::move(*sample)});
    return;
  }
  auto event = DecodeSideRecord(record);
  if (!event) return;
  if (auto* lost = std::get_if<EventLost>(&*event); lost && lost->cpu < 0) lost->cpu = cpu;
  if (auto* task = std::get_if<EventTask>(&*event)) forgetTask(*task);
  batch.push_back(Pending{EventTime(*event), arrivals_++, std::move(*event)});
}

void CollectorEvents::drain(const std::function<void(const CollectorEvent&)>& onEvent) {
  // Taken before the rings are read. Taken afterwards, it could let through records newer than one
  // that reached an already read ring in the meantime. At a clock of 5000000 the cutoff is
  // 4000000: a record stamped 3999999 goes out, one stamped 4000000 waits.
  std::uint64_t now = static_cast<std::uint64_t>(dispatch::Now()) - kPublishSlackNs;
  // Records held by the last drain join the new ones and are sorted with them. A moved-from vector
  // has no promised content, hence the explicit clear.
  std::vector<Pending> batch = std::move(held_);
  held_.clear();
  auto reader = [&](int cpu, bool* sampled) {
    return [&, cpu, sampled](std::span<const std::uint8_t> record) { take(record, cpu, batch, sampled); };
  };
  for (Cpu& cpu : cpus_) {
    cpu.stacks->drain(reader(cpu.number, nullptr));
    cpu.counts->drain(reader(cpu.number, nullptr));
  }
  for (auto it = armed_.begin(); it != armed_.end();) {
    bool sampled = false;
    // Marks where this ring's records begin, so the trimming and marking below leave those of
    // other rings alone.
    std::size_t before = batch.size();
    it->ring.drain(reader(-1, &sampled));
    if (!sampled) {
      ++it;
      continue;
    }
    // Only the first sample stands for the write it was armed for.
    bool first = true;
    // Side records are kept; the first sample is kept by the exchange that clears the flag, and
    // later samples go. The flag is captured by reference because the algorithm may copy the
    // predicate.
    auto end = std::remove_if(batch.begin() + static_cast<std::ptrdiff_t>(before), batch.end(),
                              [&](const Pending& p) {
                                if (!std::holds_alternative<EventSample>(p.event)) return false;
                                return !std::exchange(first, false);
                              });
    batch.erase(end, batch.end());
    for (auto p = batch.begin() + static_cast<std::ptrdiff_t>(before); p != batch.end(); ++p)
      if (auto* sample = std::get_if<EventSample>(&p->event)) sample->armed = true;
    // The event has done its one job, so its layout and ring go together. The thread must be armed
    // again for another stack.
    layouts_.erase(it->id);
    it = armed_.erase(it);
  }
  // Runs after the walk over armed_. A thread whose event was already removed there is simply not
  // found.
  for (pid_t tid : ended_) disarmWriteStack(tid);
  ended_.clear();
  // The records are ordered through small keys: moving the records
  // themselves while sorting cost more than decoding them when writes are
  // heavy (one record per dirtied folio). Arrival breaks ties, so equal
  // stamps keep their ring's order.
  struct Key {
    std::uint64_t time;
    std::uint64_t order;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) keys.push_back({batch[i].time, batch[i].order, i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  // The indexes point into batch, so it must not change size in this loop. By now armed_ is no
  // longer being walked, so the callback may arm another thread. Held records keep their stamp and
  // arrival number for the next drain.
  for (const Key& key : keys) {
    Pending& pending = batch[key.index];
    if (pending.time < now) {
      onEvent(pending.event);
    } else {
      held_.push_back(std::move(pending));
    }
  }
}

void CollectorEvents::wait(std::chrono::milliseconds timeout) {
  // Built afresh on each call because armed threads come and go between drains.
  std::vector<pollfd> fds;
  for (const Cpu& cpu : cpus_) {
    fds.push_back(pollfd{cpu.stacks->fd(), POLLIN, 0});
    fds.push_back(pollfd{cpu.counts->fd(), POLLIN, 0});
  }
  for (const Armed& armed : armed_) fds.push_back(pollfd{armed.ring.fd(), POLLIN, 0});
  int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX));
  // An interrupted poll starts over with the full timeout, so the limit runs from the last signal.
  // Other failures end the wait like a timeout does, and the caller is not told which it was.
  while (::poll(fds.data(), fds.size(), ms) < 0 && errno == EINTR) {
  }
}

}  // namespace qorrin
