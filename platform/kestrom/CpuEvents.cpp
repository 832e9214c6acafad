/*
 * Opens perf events and reads the records the kernel writes into their memory-mapped rings. The
 * list of online cpus feeds the opening step, which makes one event and one ring per cpu. Draining
 * a ring takes the span between the kernel's head and our tail, walks it record by record through
 * a callback, then moves the tail up so that the kernel can reuse the space. Failed system calls
 * come back as a status, while a malformed span is flagged in the walk's result.
 */
#include "platform/kestrom/CpuEvents.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/kestrom/ProcFs.h"

namespace kestrom {
namespace {

std::size_t PageBytes() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The lost counts a lost report carries: PERF_RECORD_LOST has the event's
// id before the count, PERF_RECORD_LOST_SAMPLES the count alone.
std::uint64_t LostCount(std::span<const std::uint8_t> record, std::uint32_t type) {
  // A report too short to hold its count reads as 0 lost events, though the walk still counts the
  // report itself.
  std::size_t at = sizeof(PerfRecordHeader) + (type == PERF_RECORD_LOST ? 8 : 0);
  std::uint64_t count = 0;
  if (record.size() >= at + sizeof count) std::memcpy(&count, record.data() + at, sizeof count);
  return count;
}

}  // namespace

// Expands ranges in the order of the text: "0-2,5\n" gives 0, 1, 2, 5. Empty text, an empty item
// between commas or a descending range such as "3-1" gives nothing at all, not a partial list.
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
      // Six digits at most keep the value at or below 999999, so the int cannot overflow.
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

StatusOr<std::vector<int>> OnlineCpus() {
  ProcFile file(kOnlineCpusPath, true);
  auto text = file.read();
  if (!text) return Status::FromErrno("read", kOnlineCpusPath);
  auto cpus = ParseCpuList(*text);
  if (!cpus) return Status::Error("parse", kOnlineCpusPath, EINVAL);
  return std::move(*cpus);
}

RingWalk WalkRingRecords(const std::uint8_t* ring, std::size_t size, std::uint64_t tail, std::uint64_t head,
                         const std::function<void(std::span<const std::uint8_t>)>& onRecord) {
  RingWalk walk;
  // Head and tail are running byte counts that are not wrapped at the ring's size. The mask below
  // finds the offset, which works for a power of two alone: with a size of 4096, a tail of 8184
  // lies at offset 4088. Equal counts are a well-formed, empty walk.
  if (head < tail || head - tail > size || size == 0 || (size & (size - 1)) != 0) {
    walk.wellFormed = false;
    return walk;
  }
  walk.bytes = head - tail;
  // A record can wrap round the end of the ring; such a one is copied out
  // whole, into room for the largest size a header can state.
  std::array<std::uint8_t, 1u << 16> copy;
  while (tail < head) {
    std::size_t offset = static_cast<std::size_t>(tail & (size - 1));
    PerfRecordHeader header;
    if (head - tail < sizeof header) {
      walk.wellFormed = false;
      break;
    }
    // The header itself may straddle the end of the ring; when it does not, the second copy moves
    // 0 bytes.
    std::size_t firstPart = std::min(sizeof header, size - offset);
    std::memcpy(&header, ring + offset, firstPart);
    std::memcpy(reinterpret_cast<std::uint8_t*>(&header) + firstPart, ring, sizeof header - firstPart);
    // A size below the header's could stop the walk from advancing (0 would loop forever), and one
    // beyond the remaining bytes would read past head. Records before the bad one have already
    // reached the callback.
    if (header.size < sizeof header || header.size > head - tail) {
      walk.wellFormed = false;
      break;
    }
    std::span<const std::uint8_t> record;
    if (offset + header.size <= size) {
      record = std::span<const std::uint8_t>(ring + offset, header.size);
    } else {
      // With a size of 4096, an offset of 4080 and a 40-byte record, 16 bytes come from the end
      // and 24 from the start.
      std::size_t first = size - offset;
      std::memcpy(copy.data(), ring + offset, first);
      std::memcpy(copy.data() + first, ring, header.size - first);
      record = std::span<const std::uint8_t>(copy.data(), header.size);
    }
    if (header.type == PERF_RECORD_LOST || header.type == PERF_RECORD_LOST_SAMPLES) {
      ++walk.lostReports;
      walk.lostEvents += LostCount(record, header.type);
    }
    // Lost reports are passed on too. The span holds during the call alone, since the next
    // wrapping record reuses the copy and a drained ring's space goes back to the kernel.
    onRecord(record);
    tail += header.size;
  }
  return walk;
}

Mapping::~Mapping() {
  if (address_) ::munmap(address_, bytes_);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  // Without this check, self-assignment would unmap the memory and keep its stale address.
  if (this != &other) {
    if (address_) ::munmap(address_, bytes_);
    address_ = std::exchange(other.address_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

StatusOr<ScopedFd> OpenPerfEvent(perf_event_attr attr, pid_t pid, int cpu) {
  // The attributes are taken by value, so setting the size leaves the caller's copy as it was.
  attr.size = sizeof attr;
  ScopedFd fd(static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, cpu, -1, PERF_FLAG_FD_CLOEXEC)));
  if (!fd) {
    std::string subject = cpu >= 0 ? "cpu " + std::to_string(cpu) : "tid " + std::to_string(pid);
    return Status::FromErrno("perf_event_open", subject);
  }
  return fd;
}

StatusOr<std::uint64_t> PerfEventId(int fd) {
  std::uint64_t id = 0;
  if (::ioctl(fd, PERF_EVENT_IOC_ID, &id) != 0) return Status::FromErrno("ioctl(PERF_EVENT_IOC_ID)");
  return id;
}

// Rounds up to a power-of-two number of pages, as perf requires: with 4096-byte pages, 10000 bytes
// become 4 pages, or 16384. Zero gives one page.
std::size_t PerfRingBytes(std::size_t bytes) {
  std::size_t page = PageBytes();
  std::size_t pages = 1;
  while (pages * page < bytes) pages *= 2;
  return pages * page;
}

StatusOr<PerfRing> PerfRing::create(ScopedFd event, std::size_t ringBytes) {
  ringBytes = PerfRingBytes(ringBytes);
  // The extra page in front holds the metadata with head and tail; it must be writable for drain
  // to store the tail.
  std::size_t mapBytes = ringBytes + PageBytes();
  void* map = ::mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, event.get(), 0);
  if (map == MAP_FAILED)
    return Status::FromErrno("mmap", "perf ring of " + std::to_string(mapBytes) + " bytes");
  return PerfRing(std::move(event), Mapping(map, mapBytes), ringBytes);
}

// Sends the records of otherEvent into this ring, so that event needs no mapping of its own.
Status PerfRing::takeOutputOf(int otherEvent) const {
  if (::ioctl(otherEvent, PERF_EVENT_IOC_SET_OUTPUT, event_.get()) != 0)
    return Status::FromErrno("ioctl(PERF_EVENT_IOC_SET_OUTPUT)");
  return Status::Ok();
}

RingWalk PerfRing::drain(const std::function<void(std::span<const std::uint8_t>)>& onRecord) {
  auto* page = static_cast<perf_event_mmap_page*>(map_.get());
  // The acquire makes the record bytes written before this head visible to the walk.
  std::uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  std::uint64_t tail = page->data_tail;
  // Kernels that do not fill in data_offset leave it 0; the data then starts right after the
  // metadata page.
  std::size_t dataOffset = page->data_offset ? static_cast<std::size_t>(page->data_offset) : PageBytes();
  const auto* ring = static_cast<const std::uint8_t*>(map_.get()) + dataOffset;
  // The walk must end before the tail is stored, because the kernel may overwrite the span from
  // then on.
  RingWalk walk = WalkRingRecords(ring, ringBytes_, tail, head, onRecord);
  // A malformed span is given back whole: nothing in it can be found again.
  __atomic_store_n(&page->data_tail, head, __ATOMIC_RELEASE);
  return walk;
}

// Rings come in the order of cpus, each event covering every process on its cpu (pid -1). One
// failure fails the whole call, and the rings opened so far are released.
StatusOr<std::vector<PerfRing>> OpenCpuRings(const perf_event_attr& attr, const std::vector<int>& cpus,
                                             std::size_t ringBytes) {
  std::vector<PerfRing> rings;
  rings.reserve(cpus.size());
  for (int cpu : cpus) {
    auto fd = OpenPerfEvent(attr, -1, cpu);
    if (!fd) return fd.status();
    auto ring = PerfRing::create(std::move(*fd), ringBytes);
    if (!ring) return ring.status();
    rings.push_back(std::move(*ring));
  }
  return rings;
}

}  // namespace kestrom
