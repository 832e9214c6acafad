#include "platform/qorrin/CollectorStore.h"
#include "platform/dispatch/Time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/calyxon/KvMachTime.h"
#include "platform/qorrin/QorrinFrames.h"
#include "platform/qorrin/StoreSegment.h"
#include "platform/sys/Check.h"

namespace qorrin {
namespace {

// Past this many records pending in a ring, add() flushes at once: the
// buffer is the only memory the store holds for its rings.
constexpr std::size_t kPendingCapBytes = 512 * 1024;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000ull;
constexpr std::uint64_t kRateWindowNs = 3600 * kNsPerSecond;
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kSegmentMode = 0600;

std::uint64_t ToNs(std::chrono::seconds span) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0)) * kNsPerSecond;
}

// The store's directory, made when missing, and trusted only as a real
// directory of root's; a looser mode is tightened rather than refused, since
// only root could have set it.
StatusOr<ScopedFd> OpenStoreDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return Status::FromErrno("mkdir", path);
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return Status::FromErrno("lstat", path);
  if (!S_ISDIR(named.st_mode))
    return Status::Error("store directory is a link or not a directory", path, EPERM);
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Status::FromErrno("fstat", path);
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return Status::Error("store directory replaced while opened", path, EPERM);
  if (opened.st_uid != 0) return Status::Error("store directory is not root's", path, EPERM);
  if ((opened.st_mode & 07777) != kDirectoryMode && ::fchmod(fd.get(), kDirectoryMode) != 0)
    return Status::FromErrno("fchmod", path);
  return fd;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the directory, sorted: segment names then sort oldest first.
StatusOr<std::vector<std::string>> ListDirectory(int directory) {
  const int listFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Status::FromErrno("openat", "store directory");
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
  if (!dir) {
    Status failed = Status::FromErrno("fdopendir", "store directory");
    ::close(listFd);
    return failed;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Remove(int directory, const std::string& name) {
  if (::unlinkat(directory, name.c_str(), 0) != 0 && errno == EISDIR)
    (void)::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

// What a segment found at start holds, and where it stops being whole.
struct ScannedSegment {
  bool ours = false;  // begins with stream information of this boot
  std::uint64_t wholeEnd = 0;
  std::uint64_t newestTime = 0;
  double newestWall = 0;
};

ScannedSegment ScanSegment(int fd, std::uint64_t size, const KvMicrokestromStreamInfo& current) {
  ScannedSegment scanned;
  SegmentReader reader(fd, size);
  bool first = true;
  while (reader.next() == SegmentReader::Step::kRecord) {
    const KvMicrokestromRecord& record = reader.record();
    if (first) {
      const auto* info = std::get_if<KvMicrokestromStreamInfo>(&record);
      if (info == nullptr || info->bootId != current.bootId) return scanned;
      first = false;
    }
    if (const auto* sample = std::get_if<KvMicrokestromSample>(&record)) {
      scanned.newestTime = std::max(scanned.newestTime, sample->machAbsTime);
      scanned.newestWall = std::max(scanned.newestWall, sample->wallTime);
    }
  }
  scanned.ours = !first;
  scanned.wholeEnd = reader.wholeEnd();
  return scanned;
}

// Whole records to the reader in chunks under the frame cap, and a sign of
// life (an empty chunk) whenever a second of work passed without output.
class ChunkSink {
 public:
  explicit ChunkSink(const std::function<bool(std::span<const std::uint8_t>)>& onChunk) : onChunk_(onChunk) {}

  bool add(const KvMicrokestromRecord& record) {
    const std::size_t had = buffer_.size();
    KvEncodeMicrokestromRecord(record, buffer_);
    if (buffer_.size() <= kMaxPayloadBytes) return true;
    // The record goes into the next chunk: a record is far below the cap.
    std::vector<std::uint8_t> rest(buffer_.begin() + static_cast<std::ptrdiff_t>(had), buffer_.end());
    buffer_.resize(had);
    const bool going = send();
    buffer_ = std::move(rest);
    return going;
  }
  bool tick() {
    if (std::chrono::steady_clock::now() - lastSent_ < std::chrono::seconds(1)) return true;
    return send();
  }
  bool finish() { return buffer_.empty() || send(); }

 private:
  bool send() {
    const bool going = onChunk_(buffer_);
    buffer_.clear();
    lastSent_ = std::chrono::steady_clock::now();
    return going;
  }
  const std::function<bool(std::span<const std::uint8_t>)>& onChunk_;
  std::vector<std::uint8_t> buffer_;
  std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();
};

using Infos = std::shared_ptr<const KvMicrokestromLoadInfos>;
using TaskKey = std::pair<pid_t, std::uint32_t>;

// What a read takes from the store under its lock: the segments to read,
// oldest first, each up to the size it had then.
struct SegmentSnapshot {
  std::string name;
  std::uint64_t bytes = 0;
};

// The samples of one ring in order, each with the load infos its segment
// gave for its kernel and its task up to it.
class RingCursor {
 public:
  RingCursor(int directory, std::vector<SegmentSnapshot> segments)
      : directory_(directory), segments_(std::move(segments)) {
    advance();
  }
  bool valid() const { return sample_.has_value(); }
  const KvMicrokestromSample& sample() const { return *sample_; }
  Infos kernelInfos() const { return infosOf({0, 0}); }
  Infos taskInfos() const {
    if (sample_->pid == 0) return nullptr;
    return infosOf({sample_->pid, sample_->execGeneration});
  }

  void advance() {
    sample_.reset();
    while (true) {
      if (!reader_ && !openNext()) return;
      if (reader_->next() != SegmentReader::Step::kRecord) {
        reader_.reset();
        continue;
      }
      const KvMicrokestromRecord& record = reader_->record();
      if (const auto* infos = std::get_if<KvMicrokestromLoadInfos>(&record)) {
        infos_[{infos->pid, infos->execGeneration}] = std::make_shared<const KvMicrokestromLoadInfos>(*infos);
      } else if (const auto* sample = std::get_if<KvMicrokestromSample>(&record)) {
        sample_ = *sample;
        return;
      }
    }
  }

 private:
  Infos infosOf(const TaskKey& key) const {
    auto found = infos_.find(key);
    return found == infos_.end() ? nullptr : found->second;
  }
  // A segment dropped since the snapshot is skipped; one dropped after it
  // was opened stays readable through the descriptor.
  bool openNext() {
    while (next_ < segments_.size()) {
      const SegmentSnapshot& segment = segments_[next_++];
      fd_.reset(::openat(directory_, segment.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd_.valid()) continue;
      infos_.clear();  // every segment carries its own
      reader_ = std::make_unique<SegmentReader>(fd_.get(), segment.bytes);
      return true;
    }
    return false;
  }

  int directory_;
  std::vector<SegmentSnapshot> segments_;
  std::size_t next_ = 0;
  ScopedFd fd_;
  std::unique_ptr<SegmentReader> reader_;
  std::map<TaskKey, Infos> infos_;
  std::optional<KvMicrokestromSample> sample_;
};

bool Keeps(const StoreQuery& query, const KvMicrokestromSample& sample) {
  if (query.onePid && sample.pid != query.pid) return false;
  if (query.types != 0 && (sample.kind & query.types) == 0) return false;
  return query.fromUnixSeconds == 0 ||
         sample.wallTime + kKvWallTimeEpochOffset >= static_cast<double>(query.fromUnixSeconds);
}

bool AsksForRing(std::uint32_t types, StoreRing ring) {
  if (types == 0) return true;
  return ring == StoreRing::kIo ? (types & kKvMicrokestromIo) != 0 : (types & ~kKvMicrokestromIo) != 0;
}

// The load infos already delivered, so each goes out once per delivery
// unless it changed.
class DeliveredInfos {
 public:
  bool needs(const Infos& infos) {
    if (!infos) return false;
    Infos& sent = sent_[{infos->pid, infos->execGeneration}];
    if (sent == infos || (sent && *sent == *infos)) return false;
    sent = infos;
    return true;
  }

 private:
  std::map<TaskKey, Infos> sent_;
};

}  // namespace

StoreRing RingOfKind(std::uint32_t kind) {
  return (kind & kKvMicrokestromIo) != 0 ? StoreRing::kIo : StoreRing::kOrdinary;
}

StatusOr<std::unique_ptr<CollectorStore>> CollectorStore::open(const std::string& directory,
                                                               const StoreBounds& bounds,
                                                               const KvMicrokestromStreamInfo& current) {
  StatusOr<ScopedFd> fd = OpenStoreDirectory(directory);
  if (!fd) return fd.status();
  std::unique_ptr<CollectorStore> store(new CollectorStore(std::move(*fd), bounds, current));
  if (Status recovered = store->recover(); !recovered) return recovered;
  return store;
}

CollectorStore::CollectorStore(ScopedFd directory, const StoreBounds& bounds,
                               const KvMicrokestromStreamInfo& current)
    : directory_(std::move(directory)), current_(current) {
  rings_[static_cast<std::size_t>(StoreRing::kOrdinary)].bounds = bounds.ordinary;
  rings_[static_cast<std::size_t>(StoreRing::kIo)].bounds = bounds.io;
  KvEncodeMicrokestromRecord(current_, streamInfoRecord_);
}

CollectorStore::~CollectorStore() {
  (void)flush();
}

// Keeps what this boot wrote and can still be read, cut after its last whole
// member: a collector killed mid-flush leaves a partial one. Everything else
// in the directory goes.
Status CollectorStore::recover() {
  StatusOr<std::vector<std::string>> names = ListDirectory(directory_.get());
  if (!names) return names.status();
  for (const std::string& name : *names) {
    std::optional<SegmentName> parsed = ParseSegmentName(name);
    struct stat st {};
    // Only a regular file is opened: opening a device or a fifo could block or act.
    const bool regular = parsed && ::fstatat(directory_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode);
    ScopedFd fd;
    if (regular)
      fd.reset(::openat(directory_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Remove(directory_.get(), name);
      continue;
    }
    const ScannedSegment scanned = ScanSegment(fd.get(), static_cast<std::uint64_t>(st.st_size), current_);
    if (!scanned.ours || scanned.wholeEnd == 0) {
      Remove(directory_.get(), name);
      continue;
    }
    if (scanned.wholeEnd < static_cast<std::uint64_t>(st.st_size) &&
        ::ftruncate(fd.get(), static_cast<off_t>(scanned.wholeEnd)) != 0)
      return Status::FromErrno("ftruncate", name);
    if ((st.st_mode & 07777) != kSegmentMode && ::fchmod(fd.get(), kSegmentMode) != 0)
      return Status::FromErrno("fchmod", name);
    keepRecovered(parsed->ring,
                  Segment{name, parsed->firstTime, std::max(scanned.newestTime, parsed->firstTime),
                          scanned.newestWall, scanned.wholeEnd});
  }
  std::lock_guard lock(mutex_);
  for (Ring& ring : rings_) enforceBounds(ring);
  return Status::Ok();
}

void CollectorStore::keepRecovered(std::size_t index, Segment segment) {
  Ring& ring = rings_[index];
  latestSample_ = std::max(latestSample_, segment.newestTime);
  ring.bytes += segment.bytes;
  ring.segments.push_back(std::move(segment));
}

// The store's clock: CLOCK_MONOTONIC, or the newest sample when that is
// ahead (samples are stamped with the same clock, a little before they
// arrive).
std::uint64_t CollectorStore::nowNs() const {
  return std::max(static_cast<std::uint64_t>(dispatch::Now()), latestSample_);
}

bool CollectorStore::withinRate(Ring& ring, std::uint64_t now) {
  while (!ring.writes.empty() && ring.writes.front().first + kRateWindowNs <= now) {
    ring.writtenInHour -= ring.writes.front().second;
    ring.writes.pop_front();
  }
  return ring.writtenInHour < ring.bounds.maxWriteBytesPerHour;
}

void CollectorStore::add(const KvMicrokestromSample& sample, const TaskImages& task,
                         const TaskImages& kernel) {
  std::lock_guard lock(mutex_);
  const auto index = static_cast<std::size_t>(RingOfKind(sample.kind));
  Ring& ring = rings_[index];
  latestSample_ = std::max(latestSample_, sample.machAbsTime);
  if (!withinRate(ring, nowNs())) {
    ++ring.droppedByRate;
    return;
  }
  if (ring.open && sample.machAbsTime >= ring.segments.back().firstTime + ToNs(ring.bounds.segmentSpan)) {
    if (Status flushed = flushRing(index); !flushed && deferred_.ok()) deferred_ = flushed;
    closeSegment(ring);
  }
  if (!ring.open) startSegment(ring, index, sample.machAbsTime);
  addInfos(ring, kernel);
  if (task.infos && !(task.infos->pid == 0 && task.infos->execGeneration == 0)) addInfos(ring, task);
  KvEncodeMicrokestromRecord(sample, ring.pending);
  Segment& segment = ring.segments.back();
  segment.newestTime = std::max(segment.newestTime, sample.machAbsTime);
  segment.newestWall = std::max(segment.newestWall, sample.wallTime);
  if (ring.pending.size() >= kPendingCapBytes) {
    if (Status flushed = flushRing(index); !flushed && deferred_.ok()) deferred_ = flushed;
  }
}

void CollectorStore::startSegment(Ring& ring, std::size_t index, std::uint64_t firstTime) {
  // Names must stay unique and in order even when two segments would start
  // in the same nanosecond.
  if (!ring.segments.empty()) firstTime = std::max(firstTime, ring.segments.back().firstTime + 1);
  Segment segment;
  segment.name = FormatSegmentName({index, firstTime});
  segment.firstTime = firstTime;
  segment.newestTime = firstTime;
  ring.segments.push_back(std::move(segment));
  ring.open = true;
  ring.versions.clear();
  ring.pending.insert(ring.pending.end(), streamInfoRecord_.begin(), streamInfoRecord_.end());
}

void CollectorStore::addInfos(Ring& ring, const TaskImages& images) {
  if (!images.infos) return;
  auto [at, added] =
      ring.versions.try_emplace({images.infos->pid, images.infos->execGeneration}, images.version);
  if (!added && at->second == images.version) return;
  at->second = images.version;
  KvEncodeMicrokestromRecord(*images.infos, ring.pending);
}

Status CollectorStore::flush() {
  std::lock_guard lock(mutex_);
  Status result = std::exchange(deferred_, Status::Ok());
  for (std::size_t index = 0; index < rings_.size(); ++index) {
    Status flushed = flushRing(index);
    if (result.ok() && !flushed.ok()) result = flushed;
  }
  return result;
}

// No fdatasync here: the store records the recent past, and what a crash
// takes is the last few seconds of it; a member torn by the crash is cut off
// at the next start. Syncing every flush would cost a disk write per second
// on an idle machine.
Status CollectorStore::flushRing(std::size_t index) {
  Ring& ring = rings_[index];
  Status written = ring.pending.empty() ? Status::Ok() : writePending(ring);
  enforceBounds(ring);
  return written;
}

Status CollectorStore::writePending(Ring& ring) {
  Segment& segment = ring.segments.back();
  const std::vector<std::uint8_t> member = CompressMember(ring.pending);
  ring.pending.clear();
  if (!ring.fd.valid()) {
    ring.fd.reset(::openat(directory_.get(), segment.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSegmentMode));
    // The umask may have taken bits; the mode is the store's to set.
    if (!ring.fd.valid() || ::fchmod(ring.fd.get(), kSegmentMode) != 0) {
      Status failed = Status::FromErrno("create", segment.name);
      if (ring.fd.valid()) (void)::unlinkat(directory_.get(), segment.name.c_str(), 0);
      ring.fd.reset();
      ring.segments.pop_back();
      ring.open = false;
      return failed;
    }
  }
  if (Status appended = AppendMember(ring.fd.get(), segment.bytes, member); !appended) {
    // The records it held, load infos among them, are lost: a new segment
    // starts over rather than point at them.
    if (segment.bytes == 0) {
      (void)::unlinkat(directory_.get(), segment.name.c_str(), 0);
      ring.segments.pop_back();
    }
    ring.fd.reset();
    ring.open = false;
    return appended;
  }
  segment.bytes += member.size();
  ring.bytes += member.size();
  ring.writes.emplace_back(nowNs(), member.size());
  ring.writtenInHour += member.size();
  if (segment.bytes >= ring.bounds.segmentBytes) closeSegment(ring);
  return Status::Ok();
}

void CollectorStore::closeSegment(Ring& ring) {
  ring.open = false;
  ring.fd.reset();
  ring.versions.clear();
}

// Oldest first, by size and by age; the open segment too when it alone is
// over the bounds.
void CollectorStore::enforceBounds(Ring& ring) {
  const std::uint64_t now = nowNs();
  const std::uint64_t maxAge = ToNs(ring.bounds.maxAge);
  while (!ring.segments.empty()) {
    const Segment& oldest = ring.segments.front();
    if (oldest.bytes == 0) break;  // only pending so far
    const bool tooOld = oldest.newestTime + maxAge < now;
    if (ring.bytes <= ring.bounds.maxBytes && !tooOld) break;
    dropOldest(ring);
  }
}

void CollectorStore::dropOldest(Ring& ring) {
  const Segment& oldest = ring.segments.front();
  (void)::unlinkat(directory_.get(), oldest.name.c_str(), 0);
  ring.bytes -= oldest.bytes;
  if (ring.segments.size() == 1 && ring.open) closeSegment(ring);
  ring.segments.pop_front();
}

Status CollectorStore::read(const StoreQuery& query,
                            const std::function<bool(std::span<const std::uint8_t>)>& onChunk) {
  std::array<std::vector<SegmentSnapshot>, kStoreRingCount> snapshots;
  {
    std::lock_guard lock(mutex_);
    // A failed write loses only what it held: the read delivers the rest,
    // and the collector hears of the failure at its next flush().
    for (std::size_t index = 0; index < rings_.size(); ++index) {
      Status flushed = flushRing(index);
      if (deferred_.ok() && !flushed.ok()) deferred_ = flushed;
      if (!AsksForRing(query.types, static_cast<StoreRing>(index))) continue;
      for (const Segment& segment : rings_[index].segments) {
        if (segment.bytes == 0) continue;
        const bool tooEarly = query.fromUnixSeconds != 0 && segment.newestWall + kKvWallTimeEpochOffset <
                                                                static_cast<double>(query.fromUnixSeconds);
        if (!tooEarly) snapshots[index].push_back({segment.name, segment.bytes});
      }
    }
  }
  std::vector<RingCursor> cursors;
  cursors.reserve(kStoreRingCount);
  for (auto& snapshot : snapshots) cursors.emplace_back(directory_.get(), std::move(snapshot));

  const Status cancelled = Status::Error("read", "store", ECANCELED);
  ChunkSink sink(onChunk);
  DeliveredInfos delivered;
  if (!sink.add(current_)) return cancelled;
  while (true) {
    RingCursor* earliest = nullptr;
    for (RingCursor& cursor : cursors) {
      if (cursor.valid() && (!earliest || cursor.sample().machAbsTime < earliest->sample().machAbsTime))
        earliest = &cursor;
    }
    if (!earliest) break;
    if (Keeps(query, earliest->sample())) {
      for (const Infos& infos : {earliest->kernelInfos(), earliest->taskInfos()}) {
        if (delivered.needs(infos) && !sink.add(*infos)) return cancelled;
      }
      if (!sink.add(earliest->sample())) return cancelled;
    }
    if (!sink.tick()) return cancelled;
    earliest->advance();
  }
  if (!sink.finish()) return cancelled;
  return Status::Ok();
}

StoreUsage CollectorStore::usage() const {
  std::lock_guard lock(mutex_);
  StoreUsage usage{};
  for (std::size_t index = 0; index < rings_.size(); ++index) {
    const Ring& ring = rings_[index];
    usage.bytes[index] = ring.bytes;
    usage.segments[index] = std::count_if(ring.segments.begin(), ring.segments.end(),
                                          [](const Segment& s) { return s.bytes > 0; });
    usage.droppedByRate[index] = ring.droppedByRate;
  }
  return usage;
}

}  // namespace qorrin
