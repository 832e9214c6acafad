// The collector's bounded store of the recent past: microkestrom records in
// gzip segments on disk, one ring of segments for interrupt and timer
// samples and one for I/O samples (disk-write windows are long, and must not
// push the ordinary samples out).
//
// The directory holds every process's stacks, so it is root's alone (0700)
// and its segments are 0600. Each segment is self-contained: it starts with
// the stream information and carries the load infos its samples use before
// the first sample that needs them, so dropping the oldest segment never
// leaves frames that cannot be symbolised. Segments of another boot are
// dropped at start, since CLOCK_MONOTONIC (the order of every record)
// restarts at boot.
//
// Thread use: add() and flush() come from the collector's one recording
// thread; read() and usage() from any number of threads at once. A read
// holds the store's lock only to flush and to list the segments, then reads
// them from descriptors of its own, so a long read never stalls add().
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"

namespace qorrin {

enum class StoreRing : std::uint8_t { kOrdinary, kIo };  // interrupt+timer samples / I/O samples
inline constexpr std::size_t kStoreRingCount = 2;

struct RingBounds {
  std::uint64_t maxBytes;              // compressed bytes on disk
  std::chrono::seconds maxAge;         // samples older than this are dropped (by segment)
  std::uint64_t maxWriteBytesPerHour;  // write-rate budget: beyond it samples are dropped, counted
  std::uint64_t segmentBytes;          // a segment is closed at this compressed size ...
  std::chrono::seconds segmentSpan;    // ... or when it spans this long
};
struct StoreBounds {
  RingBounds ordinary;
  RingBounds io;
};

// One task's images as the collector knows them now; version grows whenever images change.
struct TaskImages {
  std::shared_ptr<const KvMicrokestromLoadInfos> infos;
  std::uint64_t version = 0;
};

struct StoreQuery {
  std::uint64_t fromUnixSeconds = 0;  // 0 = everything kept
  pid_t pid = 0;                      // 0 = every pid (kernel threads are pid 0; ask 0 = all)
  bool onePid = false;                // true: only `pid`
  std::uint32_t types = 0;            // 0 = all kinds
};

// Indexed by StoreRing.
struct StoreUsage {
  std::uint64_t bytes[kStoreRingCount];
  std::size_t segments[kStoreRingCount];
  std::uint64_t droppedByRate[kStoreRingCount];
};

// The ring a sample of this kind is kept in.
StoreRing RingOfKind(std::uint32_t kind);

class CollectorStore {
 public:
  // Opens (creating) directory as root 0700; drops segments of another boot (bootId of current)
  // and cuts a torn last gzip member; segments are 0600 files. EPERM when the directory is a
  // symlink, not a directory or not root's; the failing call's errno otherwise.
  static StatusOr<std::unique_ptr<CollectorStore>> open(const std::string& directory,
                                                        const StoreBounds& bounds,
                                                        const KvMicrokestromStreamInfo& current);
  ~CollectorStore();
  CollectorStore(const CollectorStore&) = delete;
  CollectorStore& operator=(const CollectorStore&) = delete;

  // Appends a sample of the ring its kind belongs to; the segment gets the stream information,
  // the kernel's and the task's load infos (as often as their version changes) before the sample.
  // A sample beyond its ring's write-rate budget is dropped and counted.
  void add(const KvMicrokestromSample& sample, const TaskImages& task, const TaskImages& kernel);
  // Writes what is pending as one complete gzip member per ring; enforces the bounds. Fails
  // with the errno of a write that failed now, or in a flush that add() or read() made since
  // the last call (what it held is lost; the segment keeps its whole members and the ring goes
  // on in a new one).
  Status flush();
  // Flushes, then delivers the records the query keeps: the stream information first, then the
  // load infos each kept sample needs before it, the two rings merged by time when the mask asks
  // for both. onChunk gets whole records (<= kMaxPayloadBytes of QorrinFrames.h), and is called at
  // least every second of work even with an empty span so a server can keep its reader alive;
  // returning false stops the read (ECANCELED). Safe to call from several threads while the
  // collector adds.
  Status read(const StoreQuery& query, const std::function<bool(std::span<const std::uint8_t>)>& onChunk);
  StoreUsage usage() const;

 private:
  struct Segment {
    std::string name;
    std::uint64_t firstTime = 0;   // CLOCK_MONOTONIC ns, from the name
    std::uint64_t newestTime = 0;  // of its newest sample
    double newestWall = 0;         // its wall time, seconds since 2001
    std::uint64_t bytes = 0;       // on disk; 0 while it has not been written yet
  };
  using TaskKey = std::pair<pid_t, std::uint32_t>;  // pid, exec generation
  struct Ring {
    RingBounds bounds{};
    std::deque<Segment> segments;  // oldest first; the last one takes appends while open
    bool open = false;
    ScopedFd fd;                                // of the open segment, once written
    std::map<TaskKey, std::uint64_t> versions;  // load infos the open segment has, by version
    std::vector<std::uint8_t> pending;          // records not yet flushed
    std::deque<std::pair<std::uint64_t, std::uint64_t>> writes;  // (time, bytes) in the last hour
    std::uint64_t writtenInHour = 0;
    std::uint64_t bytes = 0;
    std::uint64_t droppedByRate = 0;
  };

  CollectorStore(ScopedFd directory, const StoreBounds& bounds, const KvMicrokestromStreamInfo& current);
  Status recover();
  void keepRecovered(std::size_t ring, Segment segment);
  std::uint64_t nowNs() const;
  bool withinRate(Ring& ring, std::uint64_t now);
  void startSegment(Ring& ring, std::size_t index, std::uint64_t firstTime);
  void addInfos(Ring& ring, const TaskImages& images);
  Status flushRing(std::size_t index);
  Status writePending(Ring& ring);
  void closeSegment(Ring& ring);
  void enforceBounds(Ring& ring);
  void dropOldest(Ring& ring);

  ScopedFd directory_;
  KvMicrokestromStreamInfo current_;
  std::vector<std::uint8_t> streamInfoRecord_;
  mutable std::mutex mutex_;
  std::array<Ring, kStoreRingCount> rings_;
  std::uint64_t latestSample_ = 0;
  Status deferred_;  // a failed early flush, reported by the next flush()
};

}  // namespace qorrin
