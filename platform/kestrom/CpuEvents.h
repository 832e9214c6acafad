// Cpu-wide perf events and the rings the kernel writes their records into.
//
// One event per online cpu maps a bounded ring; other events of the same
// cpu may send their records into it, so a reader polls and walks one ring
// per cpu whatever the number of events. The reader trusts no length the
// ring holds: a record that would run past what the kernel published ends
// the walk instead of being read.
//
// Not thread-safe: each ring is read by the one thread that owns it.
#pragma once

#include <linux/perf_event.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"

namespace kestrom {

inline constexpr const char* kOnlineCpusPath = "/sys/devices/system/cpu/online";

// The cpus of a kernel cpu list ("0-3,8,10-11"); nothing when malformed.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);

// The cpus online now; fails when the list cannot be read or parsed.
StatusOr<std::vector<int>> OnlineCpus();

struct PerfRecordHeader {
  std::uint32_t type;
  std::uint16_t misc;
  std::uint16_t size;
};

// What a walk over a ring's bytes found besides the records it handed on.
struct RingWalk {
  bool wellFormed = true;         // false: a record was short or ran past the head
  std::uint64_t lostReports = 0;  // PERF_RECORD_LOST and PERF_RECORD_LOST_SAMPLES records seen
  std::uint64_t lostEvents = 0;   // the records or samples they say were dropped
  std::uint64_t bytes = 0;        // head - tail when the walk began
};

// Visits the records of a ring's bytes [tail, head), wrapping at size (a
// power of two). Each record, lost reports included, reaches onRecord whole
// and contiguous: one that wraps round the end is copied out first. Stops at
// the first malformed record, since nothing after it can be found.
RingWalk WalkRingRecords(const std::uint8_t* ring, std::size_t size, std::uint64_t tail, std::uint64_t head,
                         const std::function<void(std::span<const std::uint8_t>)>& onRecord);

// A shared mapping of a perf event's ring. Not a ScopedResource: munmap
// needs the length, and a close function of ScopedResource gets only the
// handle.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* address, std::size_t bytes) : address_(address), bytes_(bytes) {}
  ~Mapping();
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  void* get() const { return address_; }
  std::size_t size() const { return bytes_; }

 private:
  void* address_ = nullptr;
  std::size_t bytes_ = 0;
};

// perf_event_open with PERF_FLAG_FD_CLOEXEC: cpu -1 with a pid follows one
// task, pid -1 with a cpu watches the whole cpu.
StatusOr<ScopedFd> OpenPerfEvent(perf_event_attr attr, pid_t pid, int cpu);

// The kernel's id of an event, which PERF_SAMPLE_IDENTIFIER stamps on its records.
StatusOr<std::uint64_t> PerfEventId(int fd);

// An event and the ring it owns.
class PerfRing {
 public:
  // Maps a ring of ringBytes (a power-of-two number of pages, rounded up
  // to one) for the event.
  static StatusOr<PerfRing> create(ScopedFd event, std::size_t ringBytes);
  PerfRing(PerfRing&&) noexcept = default;
  PerfRing& operator=(PerfRing&&) noexcept = default;

  int fd() const { return event_.get(); }
  std::size_t ringBytes() const { return ringBytes_; }
  // Sends another event's records into this ring; it must watch the same
  // cpu (or task) with the same clock.
  Status takeOutputOf(int otherEvent) const;
  // Walks what the kernel wrote since the last call and gives the room back.
  RingWalk drain(const std::function<void(std::span<const std::uint8_t>)>& onRecord);

 private:
  PerfRing(ScopedFd event, Mapping map, std::size_t ringBytes)
      : event_(std::move(event)), map_(std::move(map)), ringBytes_(ringBytes) {}
  ScopedFd event_;
  Mapping map_;
  std::size_t ringBytes_ = 0;
};

// One event of attr per cpu given, each with its own ring of ringBytes;
// fails, closing what it opened, when any cpu refuses.
StatusOr<std::vector<PerfRing>> OpenCpuRings(const perf_event_attr& attr, const std::vector<int>& cpus,
                                             std::size_t ringBytes);

// The smallest ring of at least bytes the kernel accepts: a power-of-two
// number of pages.
std::size_t PerfRingBytes(std::size_t bytes);

}  // namespace kestrom
