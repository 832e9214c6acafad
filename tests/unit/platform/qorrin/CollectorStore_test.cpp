/*
 * Runs a CollectorStore on a temporary directory and checks what its reads, its usage figures and
 * its files say afterwards. Samples carry times counted in whole milliseconds from a base taken
 * per test, so a test names a sample by its millisecond and compares plain lists of numbers. A
 * delivery passes through Read, which joins and decodes the chunks, then Resolve, which pairs
 * samples with the load infos sent before them, then MsOf. The store keeps two rings, and index 0
 * is the ordinary one and index 1 the I/O one wherever bounds or usage come in pairs. Tests that
 * look at files flush first.
 */
#include "platform/qorrin/CollectorStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "platform/calyxon/KvMachTime.h"
#include "platform/qorrin/QorrinFrames.h"
#include "platform/qorrin/StoreSegment.h"
#include "tests/support/MicrokestromDatastore.h"
#include "tests/support/TestSupport.h"

namespace {

using qorrin::CollectorStore;
using qorrin::CompressMember;
using qorrin::kMaxPayloadBytes;
using qorrin::RingBounds;
using qorrin::StoreBounds;
using qorrin::StoreQuery;
using qorrin::StoreUsage;
using qorrin::TaskImages;
using testing_microkestroms::Image;
using testing_microkestroms::kEditorPid;
using testing_microkestroms::kIndexerPid;
using testing_microkestroms::kKernelBase;
using testing_microkestroms::kWallBase;
using testing_microkestroms::MicrokestromStream;

constexpr std::uint64_t kNs = 1'000'000'000ull;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Folds both parts into one count of nanoseconds: 5 s and 20 ns give 5'000'000'020. The casts come
// before the arithmetic so that it is done in unsigned 64 bits.
std::uint64_t MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kNs + static_cast<std::uint64_t>(now.tv_nsec);
}

// Calls with the same boot value give equal results, so a test can rebuild the expected stream
// information instead of keeping it. Filling the whole boot ID with one byte makes 0xb0 and 0xb1
// two different boots.
KvMicrokestromStreamInfo StreamInfo(std::uint8_t boot) {
  KvMicrokestromStreamInfo info;
  info.architecture = "x86_64";
  info.hwPageSize = 4096;
  info.vmPageSize = 4096;
  info.bootId.fill(boot);
  return info;
}

// Limits that a test does not run into unless it means to. Tests copy this and lower just the
// fields they are about, so that a dropped sample has one possible cause.
RingBounds Roomy() {
  return {64 * kMiB, std::chrono::hours(24), 64 * kMiB, kMiB, std::chrono::hours(1)};
}

// Each call builds a new object, so equal arguments give equal content behind different pointers.
// Version 1 holds the main image alone; version 3 adds libraries at base + 0x100000 and base +
// 0x200000. The last argument of the main image also moves with the version. A pid that is neither
// 0 nor the editor's gets the indexer's path and base.
TaskImages Images(pid_t pid, std::uint64_t version) {
  const char* path = pid == 0 ? "kernel" : pid == kEditorPid ? "/usr/bin/editor" : "/usr/bin/indexer";
  const std::uint64_t base = pid == 0 ? kKernelBase : pid == kEditorPid ? 0x400000 : 0x500000;
  auto infos = std::make_shared<KvMicrokestromLoadInfos>();
  infos->pid = pid;
  infos->images = {Image(path, base, static_cast<std::uint8_t>(pid + version))};
  // A new version maps one more library, so the two differ in content.
  for (std::uint64_t i = 1; i < version; ++i)
    infos->images.push_back(Image("/usr/lib/libx.so", base + i * 0x100000, 7));
  return {infos, version};
}

// When whole is false, records still holds what was decoded before the bytes that did not parse.
struct Decoded {
  std::vector<KvMicrokestromRecord> records;
  bool whole = true;  // the bytes ended with a record
};

// Steps through the bytes by the length each decoded record reports and stops at the first status
// other than kRecord. Empty input counts as whole, with no records.
Decoded DecodeRecords(std::span<const std::uint8_t> bytes) {
  Decoded decoded;
  while (!bytes.empty()) {
    KvMicrokestromDecoded one = KvDecodeMicrokestromRecord(bytes);
    if (one.status != KvMicrokestromDecodeStatus::kRecord) {
      decoded.whole = false;
      break;
    }
    decoded.records.push_back(std::move(one.record));
    bytes = bytes.subspan(one.length);
  }
  return decoded;
}

// A sample with the load infos a reader of the stream resolves it against.
struct Resolved {
  KvMicrokestromSample sample;
  KvMicrokestromLoadInfos kernel;
  KvMicrokestromLoadInfos task;
};

// The samples of a stream that must stand alone: stream information first,
// every sample after its kernel's and its task's load infos.
std::vector<Resolved> Resolve(const std::vector<KvMicrokestromRecord>& records,
                              const KvMicrokestromStreamInfo& info) {
  // The function returns a value, so it cannot use the ASSERT macros, which return void. It
  // reports through ADD_FAILURE and EXPECT and gives back what it has so far.
  std::vector<Resolved> samples;
  // An empty stream is a failure too: even a query that matches no sample has to deliver the
  // stream information.
  if (records.empty() || !std::holds_alternative<KvMicrokestromStreamInfo>(records.front())) {
    ADD_FAILURE() << "the stream does not begin with its stream information";
    return samples;
  }
  EXPECT_EQ(std::get<KvMicrokestromStreamInfo>(records.front()), info);
  // Later load infos for the same pid and exec generation replace the earlier ones, so a sample is
  // paired with the latest set sent before it. An editor sample that follows version 2 must not
  // resolve against version 1.
  std::map<std::pair<pid_t, std::uint32_t>, KvMicrokestromLoadInfos> known;
  for (const KvMicrokestromRecord& record : records) {
    if (const auto* infos = std::get_if<KvMicrokestromLoadInfos>(&record))
      known[{infos->pid, infos->execGeneration}] = *infos;
    const auto* sample = std::get_if<KvMicrokestromSample>(&record);
    if (!sample) continue;
    Resolved resolved{*sample, {}, {}};
    // The kernel's infos are filed under pid 0 and generation 0. For a kernel thread's sample of
    // generation 0 both lookups find the same entry.
    auto kernel = known.find({0, 0});
    auto task = known.find({sample->pid, sample->execGeneration});
    if (kernel == known.end() || task == known.end()) {
      ADD_FAILURE() << "sample of pid " << sample->pid << " at " << sample->machAbsTime
                    << " has no load infos before it";
      // The sample is left out of the result, so a caller that compares times sees it missing as
      // well.
      continue;
    }
    // Copies, because a later record may overwrite the entry in the map while this sample must
    // keep the images it was taken with.
    resolved.kernel = kernel->second;
    resolved.task = task->second;
    samples.push_back(std::move(resolved));
  }
  return samples;
}

// A whole segment file, decompressed (every member).
std::vector<std::uint8_t> Gunzip(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return bytes;
  std::uint8_t block[65536];
  // gzread goes on from one gzip member to the next, so a file made of many flushes comes back as
  // one run of bytes. It returns 0 at the end and a negative number on an error; both end the
  // loop, and the bytes read until then are returned.
  int got;
  while ((got = gzread(gz, block, sizeof block)) > 0) bytes.insert(bytes.end(), block, block + got);
  gzclose(gz);
  return bytes;
}

// The records are filled in even when status is an error, so callers check status where it
// matters.
struct Delivery {
  Status status;
  std::vector<KvMicrokestromRecord> records;
  std::size_t chunks = 0;
};

// Each chunk is decoded on its own, only to see that it ends on a record boundary, and is also
// appended to one buffer that is decoded again for the result. The bytes are copied because that
// second decoding happens after the callback has returned.
Delivery Read(CollectorStore& store, const StoreQuery& query) {
  Delivery delivery;
  std::vector<std::uint8_t> all;
  delivery.status = store.read(query, [&](std::span<const std::uint8_t> chunk) {
    ++delivery.chunks;
    EXPECT_LE(chunk.size(), kMaxPayloadBytes);
    EXPECT_TRUE(DecodeRecords(chunk).whole) << "a chunk ends inside a record";
    // Returning true asks the store for the next chunk.
    all.insert(all.end(), chunk.begin(), chunk.end());
    return true;
  });
  delivery.records = DecodeRecords(all).records;
  return delivery;
}

class CollectorStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The store trusts only a root-owned directory.
    HV_REQUIRE_ROOT();
  }

  // Returns null when opening fails, so callers assert the pointer before use. Opening again on
  // the same directory stands for a restart of the collector; the tests that do so let the first
  // store go out of scope beforehand.
  std::unique_ptr<CollectorStore> Open(const StoreBounds& bounds, std::uint8_t boot = 0xb0) {
    auto store = CollectorStore::open(directory_, bounds, StreamInfo(boot));
    EXPECT_TRUE(store.ok()) << store.status().describe();
    return store.ok() ? std::move(*store) : nullptr;
  }
  std::unique_ptr<CollectorStore> Open() { return Open({Roomy(), Roomy()}); }

  // A sample `ms` milliseconds after the test began, on the store's clock.
  KvMicrokestromSample Sample(pid_t pid, std::uint32_t kind, std::uint64_t ms) const {
    // Kernel thread samples start from the editor's template and are then turned into pid 0
    // without user frames.
    KvMicrokestromSample sample = MicrokestromStream::Sample(pid == 0 ? kEditorPid : pid, kind, 0);
    sample.pid = pid;
    if (pid == 0) sample.userFrames.clear();
    // Both clocks move by the same amount: 1500 ms adds 1'500'000'000 to machAbsTime and 1.5 to
    // wallTime. Queries that start at a wall time and results ordered by monotonic time therefore
    // agree.
    sample.machAbsTime = base_ + ms * 1'000'000;
    sample.wallTime = kWallBase + static_cast<double>(ms) / 1000;
    return sample;
  }
  // The inverse of Sample's time stamp. It is exact because Sample adds whole milliseconds to
  // base_, and it needs a sample made by the same fixture object, since base_ differs between
  // tests.
  std::uint64_t MsOf(const KvMicrokestromSample& sample) const {
    return (sample.machAbsTime - base_) / 1'000'000;
  }
  std::vector<std::uint64_t> MsOf(const std::vector<Resolved>& samples) const {
    std::vector<std::uint64_t> ms;
    for (const Resolved& r : samples) ms.push_back(MsOf(r.sample));
    return ms;
  }
  // Directory iteration has no set order, hence the sort. Segment numbers are padded to a fixed
  // width, so sorting by name puts the segments of one ring from oldest to newest, with the "io-"
  // names ahead of the "ordinary-" ones.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay ahead of directory_, whose initializer calls it: members are initialized in the
  // order of declaration.
  testsupport::TempDir temp_;
  std::string directory_ = temp_.file("store");
  // Samples may lie far ahead of the real clock. The age and budget tests let hours pass by
  // stamping samples later, not by waiting.
  std::uint64_t base_ = MonotonicNow();
  TaskImages kernel_ = Images(0, 1);
};

TEST_F(CollectorStoreTest, EachQueryGetsItsSamplesInTimeOrderAfterTheirLoadInfos) {
  auto store = Open();
  ASSERT_TRUE(store);
  struct Added {
    pid_t pid;
    std::uint32_t kind;
    std::uint64_t ms;
    std::uint64_t version;  // of the task's images
  };
  // The editor maps another library between 2.5 s and 3 s.
  const Added added[] = {
      {kEditorPid, kKvMicrokestromInterrupt, 1000, 1}, {kIndexerPid, kKvMicrokestromTimer, 1500, 1},
      {kEditorPid, kKvMicrokestromIo, 1700, 1},        {kEditorPid, kKvMicrokestromInterrupt, 2000, 1},
      {0, kKvMicrokestromInterrupt, 2200, 1},          {kIndexerPid, kKvMicrokestromTimer, 2500, 1},
      {kEditorPid, kKvMicrokestromInterrupt, 3000, 2}, {kEditorPid, kKvMicrokestromIo, 3200, 2},
      {kIndexerPid, kKvMicrokestromIo, 3500, 1},
  };
  // Keyed by the sample's millisecond, which works because no two rows of the table share one.
  std::map<std::uint64_t, TaskImages> imagesAt;
  for (const Added& a : added) {
    const TaskImages task = a.pid == 0 ? kernel_ : Images(a.pid, a.version);
    imagesAt[a.ms] = task;
    store->add(Sample(a.pid, a.kind, a.ms), task, kernel_);
    // The first four samples are flushed and the last five only added, so the queries below have
    // to join both parts into one ordered stream.
    if (a.ms == 2000) {
      ASSERT_TRUE(store->flush().ok());
    }
  }

  // Queries take whole seconds since the Unix epoch, while samples count wall time from another
  // epoch; the offset converts between them. The "from 2 s on" case expects the sample at exactly
  // 2000 ms, so the start is inclusive.
  const std::uint64_t unixBase = static_cast<std::uint64_t>(kWallBase + kKvWallTimeEpochOffset);
  struct Case {
    const char* name;
    StoreQuery query;
    std::vector<std::uint64_t> ms;
    std::size_t editorInfos;  // editor load infos records delivered
  };
  // The query fields are the start time, the pid, whether the pid filters at all, and the mask of
  // kinds. The flag is needed because pid 0 is a real target, the kernel threads; a start or mask
  // of 0 means no limit.
  const Case cases[] = {
      {"everything", {}, {1000, 1500, 1700, 2000, 2200, 2500, 3000, 3200, 3500}, 2},
      {"the editor", {0, kEditorPid, true, 0}, {1000, 1700, 2000, 3000, 3200}, 2},
      {"kernel threads", {0, 0, true, 0}, {2200}, 0},
      {"ordinary kinds",
       {0, 0, false, kKvMicrokestromOrdinaryTypes},
       {1000, 1500, 2000, 2200, 2500, 3000},
       2},
      {"timer only", {0, 0, false, kKvMicrokestromTimer}, {1500, 2500}, 0},
      {"I/O", {0, 0, false, kKvMicrokestromIoTypes}, {1700, 3200, 3500}, 2},
      {"from 2 s on", {unixBase + 2, 0, false, 0}, {2000, 2200, 2500, 3000, 3200, 3500}, 2},
      {"the editor's I/O from 3 s", {unixBase + 3, kEditorPid, true, kKvMicrokestromIo}, {3200}, 1},
      {"from after the last", {unixBase + 4, 0, false, 0}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery delivery = Read(*store, c.query);
    ASSERT_TRUE(delivery.status.ok()) << delivery.status.describe();
    std::vector<Resolved> samples = Resolve(delivery.records, StreamInfo(0xb0));
    EXPECT_EQ(MsOf(samples), c.ms);
    for (const Resolved& r : samples) {
      EXPECT_EQ(r.kernel, *kernel_.infos);
      EXPECT_EQ(r.task, *imagesAt[MsOf(r.sample)].infos) << "sample at " << MsOf(r.sample) << " ms";
    }
    // Counted over the whole delivery, across both rings. The editor has samples in each ring
    // under two versions, and "everything" still expects 2 records, not one set per ring or per
    // sample.
    const std::size_t editorInfos =
        std::count_if(delivery.records.begin(), delivery.records.end(), [](auto& record) {
          auto* infos = std::get_if<KvMicrokestromLoadInfos>(&record);
          return infos && infos->pid == kEditorPid;
        });
    EXPECT_EQ(editorInfos, c.editorInfos) << "each version of the editor's images once";
  }
}

TEST_F(CollectorStoreTest, DeliveryComesInWholeChunksUnderTheCapAndStopsWhenTheReaderDoes) {
  auto store = Open();
  ASSERT_TRUE(store);
  // About 5 MiB of records: more than two chunks, and several early flushes.
  constexpr std::uint64_t kSamples = 600;
  // There is no explicit flush in this test, so the read has to include whatever the store still
  // holds in memory.
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    KvMicrokestromSample sample = Sample(kEditorPid, kKvMicrokestromInterrupt, i);
    sample.kernelFrames.assign(1000, kKernelBase + i);
    store->add(sample, Images(kEditorPid, 1), kernel_);
  }
  Delivery delivery = Read(*store, {});
  ASSERT_TRUE(delivery.status.ok()) << delivery.status.describe();
  EXPECT_GE(delivery.chunks, 3u);
  EXPECT_EQ(Resolve(delivery.records, StreamInfo(0xb0)).size(), kSamples);

  std::size_t calls = 0;
  // A callback that returns false ends the delivery: the read reports ECANCELED and the callback
  // is not called a second time, although several more chunks were waiting.
  Status stopped = store->read({}, [&](std::span<const std::uint8_t>) {
    ++calls;
    return false;
  });
  EXPECT_EQ(stopped.error(), ECANCELED);
  EXPECT_EQ(calls, 1u);
}

TEST_F(CollectorStoreTest, TheSizeBoundDropsTheOldestSegmentsAndEverySegmentStandsAlone) {
  RingBounds small = Roomy();
  // At 8 KiB a segment, a 64 KiB ring has room for about eight, so dropping the oldest still
  // leaves several to examine.
  small.maxBytes = 64 * 1024;
  small.segmentBytes = 8 * 1024;
  auto store = Open({small, Roomy()});
  ASSERT_TRUE(store);
  // The last editor sample, 2999, has images of version 1 + 2999 / 250 = 12, so the versions run
  // from 1 to 12 while old segments are being dropped.
  constexpr std::uint64_t kSamples = 3000;
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    const pid_t pid = i % 2 ? kEditorPid : kIndexerPid;
    KvMicrokestromSample sample = Sample(pid, kKvMicrokestromInterrupt, i);
    // Frames that do not repeat, so the ring fills.
    for (std::uint64_t& frame : sample.userFrames) frame += (i * 2654435761u) % 0xfff0;
    // The editor's images change every 250 samples: segments re-send them.
    store->add(sample, Images(pid, pid == kEditorPid ? 1 + i / 250 : 1), kernel_);
    if (i % 20 == 19) {
      ASSERT_TRUE(store->flush().ok());
    }
  }
  ASSERT_TRUE(store->flush().ok());

  const StoreUsage usage = store->usage();
  EXPECT_LE(usage.bytes[0], small.maxBytes);
  EXPECT_GE(usage.segments[0], 4u);
  // Summed from the files themselves and compared with the store's own figure below, which must be
  // the compressed size on disk.
  std::uint64_t onDisk = 0;
  // No I/O samples are added here, so Files() lists ordinary segments alone, oldest first, and
  // kept comes out in the order of adding.
  std::vector<std::uint64_t> kept;
  for (const std::string& name : Files()) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((directory_ + "/" + name).c_str(), &st), 0);
    onDisk += static_cast<std::uint64_t>(st.st_size);
    // Each file is resolved separately. A segment that relied on load infos in an older, already
    // dropped segment would fail inside Resolve.
    const std::vector<Resolved> samples =
        Resolve(DecodeRecords(Gunzip(directory_ + "/" + name)).records, StreamInfo(0xb0));
    ASSERT_FALSE(samples.empty());
    for (const Resolved& r : samples) {
      const std::uint64_t i = MsOf(r.sample);
      EXPECT_EQ(r.task, *Images(r.sample.pid, r.sample.pid == kEditorPid ? 1 + i / 250 : 1).infos) << i;
      kept.push_back(i);
    }
  }
  EXPECT_EQ(onDisk, usage.bytes[0]);
  // What is left is the newest, without a gap.
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(kept.front(), 0u);
  // Sample numbers run up to 2999, so if 500 were kept they must be exactly 2500 to 2999. A gap, a
  // repeat or a wrong order breaks the equation at that place.
  for (std::size_t at = 0; at < kept.size(); ++at) ASSERT_EQ(kept[at], kSamples - kept.size() + at);
  EXPECT_EQ(Resolve(Read(*store, {}).records, StreamInfo(0xb0)).size(), kept.size());
}

TEST_F(CollectorStoreTest, TheAgeBoundDropsSegmentsWhoseNewestSampleIsTooOld) {
  RingBounds hour = Roomy();
  hour.maxAge = std::chrono::hours(1);
  // With a span of one minute the samples two hours later go to a new segment. If they joined the
  // early one, its newest sample would be young and the whole segment would stay.
  hour.segmentSpan = std::chrono::minutes(1);
  auto store = Open({hour, Roomy()});
  ASSERT_TRUE(store);
  // Two hours between the first samples and the last: only the I/O ring,
  // whose samples may be a day old, keeps the early ones.
  for (std::uint64_t ms : {0, 1000, 2000}) {
    store->add(Sample(kEditorPid, kKvMicrokestromInterrupt, ms), Images(kEditorPid, 1), kernel_);
    store->add(Sample(kEditorPid, kKvMicrokestromIo, ms), Images(kEditorPid, 1), kernel_);
  }
  ASSERT_TRUE(store->flush().ok());
  for (std::uint64_t ms : {7'200'000, 7'201'000})
    store->add(Sample(kEditorPid, kKvMicrokestromInterrupt, ms), Images(kEditorPid, 1), kernel_);
  ASSERT_TRUE(store->flush().ok());

  // The early times appear once although both rings received them. Ordinary segments that survived
  // the age bound would make each of them appear twice.
  EXPECT_EQ(MsOf(Resolve(Read(*store, {}).records, StreamInfo(0xb0))),
            (std::vector<std::uint64_t>{0, 1000, 2000, 7'200'000, 7'201'000}));
  EXPECT_EQ(
      MsOf(Resolve(Read(*store, {0, 0, false, kKvMicrokestromOrdinaryTypes}).records, StreamInfo(0xb0))),
      (std::vector<std::uint64_t>{7'200'000, 7'201'000}));
  // The newest early ordinary sample, at 2000 ms, is 7198 s older than the one at 7'200'000 ms,
  // past the 3600 s allowed. Only the later segment is left.
  EXPECT_EQ(store->usage().segments[0], 1u);
}

TEST_F(CollectorStoreTest, TheWriteBudgetDropsAndCountsSamplesUntilAnHourPassed) {
  RingBounds budget = Roomy();
  // Just the ordinary ring gets the small budget. The I/O ring keeps the roomy one, which shows
  // that the rings are charged separately.
  budget.maxWriteBytesPerHour = 4096;
  auto store = Open({budget, Roomy()});
  ASSERT_TRUE(store);
  std::uint64_t added = 0;
  // The rounds are one second apart, so all twenty fall within 19 s and share one hour's budget.
  // They add 200 ordinary samples and 20 I/O samples.
  for (std::uint64_t round = 0; round < 20; ++round) {
    for (std::uint64_t i = 0; i < 10; ++i, ++added) {
      KvMicrokestromSample sample = Sample(kEditorPid, kKvMicrokestromInterrupt, round * 1000 + i);
      for (std::uint64_t& frame : sample.userFrames) frame += added * 7919;
      store->add(sample, Images(kEditorPid, 1), kernel_);
    }
    store->add(Sample(kIndexerPid, kKvMicrokestromIo, round * 1000), Images(kIndexerPid, 1), kernel_);
    ASSERT_TRUE(store->flush().ok());
  }
  const std::size_t kept =
      Resolve(Read(*store, {0, 0, false, kKvMicrokestromOrdinaryTypes}).records, StreamInfo(0xb0)).size();
  StoreUsage usage = store->usage();
  EXPECT_GT(usage.droppedByRate[0], 0u);
  // Every ordinary sample is either readable or counted as dropped, so the two add up to 200.
  EXPECT_EQ(usage.droppedByRate[0] + kept, added);
  EXPECT_EQ(usage.droppedByRate[1], 0u);
  EXPECT_EQ(Resolve(Read(*store, {0, 0, false, kKvMicrokestromIoTypes}).records, StreamInfo(0xb0)).size(),
            20u);

  // An hour after the writes the budget is back.
  store->add(Sample(kEditorPid, kKvMicrokestromInterrupt, 3'700'000), Images(kEditorPid, 1), kernel_);
  // The sample at 3700 s comes 3681 s after the last round, at 19 s, so more than an hour has
  // passed since those writes. The drop count must stay as it was before this sample.
  std::vector<std::uint64_t> ms =
      MsOf(Resolve(Read(*store, {0, 0, false, kKvMicrokestromOrdinaryTypes}).records, StreamInfo(0xb0)));
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back(), 3'700'000u);
  EXPECT_EQ(store->usage().droppedByRate[0], usage.droppedByRate[0]);
}

TEST_F(CollectorStoreTest, ATornLastMemberIsCutAtStartAndEveryWholeSegmentReadsBack) {
  // A complete gzip member holding one encoded record, from which the torn tails below are cut.
  const std::vector<std::uint8_t> member = [] {
    std::vector<std::uint8_t> records;
    KvEncodeMicrokestromRecord(MicrokestromStream::Sample(kEditorPid, kKvMicrokestromInterrupt, 9), records);
    return CompressMember(records);
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;
  };
  // A gzip member ends with an 8-byte trailer, so taking off 4 bytes leaves the data and the
  // checksum but not the length. The fixed gzip header is 10 bytes long. None of these tails forms
  // a whole member, so each must be cut back to the old end of the file.
  const Case cases[] = {
      {"half a member", {member.begin(), member.begin() + member.size() / 2}},
      {"a member without its trailer", {member.begin(), member.end() - 4}},
      {"a gzip header alone", {member.begin(), member.begin() + 10}},
      {"bytes that are not gzip", {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p'}},
  };
  RingBounds smallSegments = Roomy();
  smallSegments.segmentBytes = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's directory, so each starts by clearing what the one before
    // left.
    std::filesystem::remove_all(directory_);
    std::vector<std::uint64_t> all;
    std::map<std::string, std::uintmax_t> sizes;
    {
      // The inner scope destroys this store before the tail is appended, so the next open finds
      // the files as after a crash.
      auto store = Open({smallSegments, smallSegments});
      ASSERT_TRUE(store);
      for (std::uint64_t ms = 0; ms < 400; ++ms) {
        const std::uint32_t kind = ms % 10 == 0 ? kKvMicrokestromIo : kKvMicrokestromInterrupt;
        KvMicrokestromSample sample = Sample(kEditorPid, kind, ms);
        sample.userFrames.front() += ms * 104729;
        store->add(sample, Images(kEditorPid, 1), kernel_);
        all.push_back(ms);
        if (ms % 8 == 7) {
          ASSERT_TRUE(store->flush().ok());
        }
      }
      ASSERT_TRUE(store->flush().ok());
      // Several segments are needed so that there are whole ones ahead of the torn one.
      ASSERT_GE(store->usage().segments[0], 3u);
      for (const std::string& name : Files())
        sizes[name] = std::filesystem::file_size(directory_ + "/" + name);
    }
    // The collector died writing the newest ordinary segment.
    const std::string newest = std::prev(sizes.end())->first;
    // The map is sorted by name and "ordinary-" sorts after "io-", so its last entry is the
    // ordinary segment with the highest number. This confirms the prefix.
    ASSERT_EQ(newest.rfind("ordinary-", 0), 0u);
    {
      ScopedFd fd(open((directory_ + "/" + newest).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_EQ(write(fd.get(), c.tail.data(), c.tail.size()), static_cast<ssize_t>(c.tail.size()));
    }
    auto store = Open({smallSegments, smallSegments});
    ASSERT_TRUE(store);
    // An exact match rules out both a leftover of the tail and the loss of a good member, and the
    // segments without a tail must be untouched.
    for (const auto& [name, size] : sizes)
      EXPECT_EQ(std::filesystem::file_size(directory_ + "/" + name), size) << name;
    EXPECT_EQ(MsOf(Resolve(Read(*store, {}).records, StreamInfo(0xb0))), all);

    // Recording goes on after the segments kept.
    store->add(Sample(kEditorPid, kKvMicrokestromInterrupt, 500), Images(kEditorPid, 1), kernel_);
    all.push_back(500);
    // Time 500 lies after the last kept sample, 399, so it belongs at the end of the list. It was
    // added but not flushed.
    EXPECT_EQ(MsOf(Resolve(Read(*store, {}).records, StreamInfo(0xb0))), all);
  }
}

TEST_F(CollectorStoreTest, StartKeepsOnlyThisBootsReadableSegments) {
  {
    auto store = Open();
    ASSERT_TRUE(store);
    store->add(Sample(kEditorPid, kKvMicrokestromInterrupt, 10), Images(kEditorPid, 1), kernel_);
    store->add(Sample(kEditorPid, kKvMicrokestromIo, 20), Images(kEditorPid, 1), kernel_);
    ASSERT_TRUE(store->flush().ok());
  }
  const std::vector<std::string> segments = Files();
  // One segment for each ring.
  ASSERT_EQ(segments.size(), 2u);
  // What the store did not write: another program's file, an unreadable
  // segment, a fifo (opening it would wait for a writer), a segment name
  // that links elsewhere.
  testsupport::TempDir outside;
  ASSERT_TRUE(testsupport::WriteFile(outside.file("precious"), "keep me"));
  ASSERT_TRUE(testsupport::WriteFile(directory_ + "/notes.txt", "stray"));
  ASSERT_EQ(mkfifo((directory_ + "/ordinary-00000000000000000002.gz").c_str(), 0600), 0);
  ASSERT_TRUE(testsupport::WriteFile(directory_ + "/ordinary-00000000000000000001.gz", "not gzip"));
  ASSERT_EQ(symlink(outside.file("precious").c_str(), (directory_ + "/io-00000000000000000001.gz").c_str()),
            0);
  {
    auto store = Open();
    ASSERT_TRUE(store);
    // Opening removed all four extra entries, notes.txt among them, and left the store's own two
    // files.
    EXPECT_EQ(Files(), segments);
    EXPECT_EQ(MsOf(Resolve(Read(*store, {}).records, StreamInfo(0xb0))),
              (std::vector<std::uint64_t>{10, 20}));
  }
  // The link itself was removed without touching the file it points to.
  EXPECT_EQ(testsupport::ReadFile(outside.file("precious")), "keep me");

  // After a reboot the monotonic times of the old segments mean nothing.
  auto store = Open({Roomy(), Roomy()}, 0xb1);
  ASSERT_TRUE(store);
  // The old files are gone as soon as the store is open, before anything is read or added.
  EXPECT_TRUE(Files().empty());
  Delivery delivery = Read(*store, {});
  // The stream information of the new boot is the one record delivered when there are no samples.
  ASSERT_EQ(delivery.records.size(), 1u);
  EXPECT_EQ(std::get<KvMicrokestromStreamInfo>(delivery.records.front()), StreamInfo(0xb1));
}

TEST_F(CollectorStoreTest, TheDirectoryIsRootsAloneAndSegmentsArePrivate) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    int error;  // 0: opens
  };
  // A directory that is merely too open is accepted and tightened to 0700, which the mode check
  // below confirms. A link, a directory of another owner or a plain file is refused with EPERM.
  const Case cases[] = {
      {"made by the store", [](const std::string&) {}, 0},
      {"left too open", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, 0},
      {"a link to a good directory",
       [](const std::string& path) {
         ASSERT_EQ(mkdir((path + ".real").c_str(), 0700), 0);
         ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
       },
       EPERM},
      {"another user's",
       [](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
       },
       EPERM},
      {"a file", [](const std::string& path) { ASSERT_TRUE(testsupport::WriteFile(path, "")); }, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir temp;
    const std::string path = temp.file("store");
    c.prepare(path);
    // With a mask of 0 the kernel takes no bits away, so the modes checked below are the ones the
    // store itself set. The mask belongs to the whole process and is put back right after the
    // call.
    const mode_t mask = umask(0);  // the store's modes do not depend on the caller's
    auto store = CollectorStore::open(path, {Roomy(), Roomy()}, StreamInfo(0xb0));
    umask(mask);
    if (c.error != 0) {
      EXPECT_EQ(store.status().error(), c.error) << store.status().describe();
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.status().describe();
    (*store)->add(Sample(kEditorPid, kKvMicrokestromInterrupt, 1), Images(kEditorPid, 1), kernel_);
    (*store)->add(Sample(kEditorPid, kKvMicrokestromIo, 2), Images(kEditorPid, 1), kernel_);
    ASSERT_TRUE((*store)->flush().ok());
    struct stat st {};
    // lstat does not follow links, so this looks at the path itself. The mask 07777 also covers
    // the setuid, setgid and sticky bits.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
      ++files;
    }
    EXPECT_EQ(files, 2u);
  }
}

TEST_F(CollectorStoreTest, AFullDiskLeavesNoPartialMemberBehind) {
  testsupport::ExpectChecksPassInPrivateMounts({}, [&] {
    // A small file system of the test's own, in its own mount namespace.
    ASSERT_EQ(mount("tmpfs", temp_.path().c_str(), "tmpfs", 0, "size=128k,mode=0700"), 0) << strerror(errno);
    RingBounds big = Roomy();
    // Far larger than the 128 KiB file system, so the disk runs full before the segment reaches
    // its limit.
    big.segmentBytes = 64 * kMiB;
    auto store = Open({big, big});
    ASSERT_TRUE(store);
    std::uint64_t flushedUpTo = 0;  // samples [0, flushedUpTo) went to disk
    Status failed;
    std::uint64_t i = 0;
    // Stops at the first failed flush; the 200 rounds are only a ceiling.
    for (std::uint64_t round = 0; round < 200 && failed.ok(); ++round) {
      for (std::uint64_t n = 0; n < 20; ++n, ++i) {
        KvMicrokestromSample sample = Sample(kEditorPid, kKvMicrokestromInterrupt, i);
        // Frames that do not compress, so the disk fills.
        for (std::uint64_t k = 0; k < 64; ++k)
          sample.kernelFrames.push_back(kKernelBase + (i * 64 + k) * 2654435761u);
        store->add(sample, Images(kEditorPid, 1), kernel_);
      }
      failed = store->flush();
      // i is already one past the last sample of the round, so the first good flush sets this to
      // 20. It stays at the last success when a flush fails.
      if (failed.ok()) flushedUpTo = i;
    }
    ASSERT_EQ(failed.error(), ENOSPC) << failed.describe();
    ASSERT_GT(flushedUpTo, 0u);
    // What reached the disk is whole members only, and reads back.
    for (const std::string& name : Files()) {
      SCOPED_TRACE(name);
      ScopedFd fd(open((directory_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      qorrin::SegmentReader reader(fd.get(), std::filesystem::file_size(directory_ + "/" + name));
      qorrin::SegmentReader::Step step;
      // Reads to the first step that is not a record. A torn member at the end would give
      // something other than kEnd.
      while ((step = reader.next()) == qorrin::SegmentReader::Step::kRecord) {
      }
      EXPECT_EQ(step, qorrin::SegmentReader::Step::kEnd);
    }
    std::vector<std::uint64_t> ms = MsOf(Resolve(Read(*store, {}).records, StreamInfo(0xb0)));
    // Exactly the samples of the successful flushes come back, so none of the failed round may
    // show up.
    ASSERT_EQ(ms.size(), flushedUpTo);
    EXPECT_EQ(ms.back(), flushedUpTo - 1);
  });
}

TEST_F(CollectorStoreTest, ReadsRunWhileTheCollectorAddsAndDropsSegments) {
  RingBounds tight = Roomy();
  // Small enough that 4000 samples keep pushing segments out while the readers are going through
  // them.
  tight.maxBytes = 32 * 1024;
  tight.segmentBytes = 4 * 1024;
  auto store = Open({tight, tight});
  ASSERT_TRUE(store);
  std::atomic<bool> done{false};
  std::thread collector([&] {
    for (std::uint64_t i = 0; i < 4000; ++i) {
      const std::uint32_t kind = i % 5 == 0 ? kKvMicrokestromIo : kKvMicrokestromInterrupt;
      // Parity picks the task and every fifth sample is I/O, so both tasks write to both rings.
      KvMicrokestromSample sample = Sample(i % 2 ? kEditorPid : kIndexerPid, kind, i);
      sample.userFrames.front() += i * 7919;
      store->add(sample, Images(sample.pid, 1 + i / 500), kernel_);
      if (i % 16 == 15) {
        EXPECT_TRUE(store->flush().ok());
      }
    }
    // Set after the last add, which lets readers that have done their three reads finish.
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<std::size_t> reads{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // At least a few reads, the rest while the collector still adds.
      for (int n = 0; n < 3 || !done; ++n) {
        Delivery delivery = Read(*store, {});
        EXPECT_TRUE(delivery.status.ok()) << delivery.status.describe();
        std::vector<Resolved> samples = Resolve(delivery.records, StreamInfo(0xb0));
        // A delivery must stay in time order even if segments were dropped during it. How many
        // samples it holds depends on timing, so that is not checked.
        for (std::size_t at = 1; at < samples.size(); ++at)
          EXPECT_LE(samples[at - 1].sample.machAbsTime, samples[at].sample.machAbsTime);
        ++reads;
      }
    });
  }
  collector.join();
  for (std::thread& reader : readers) reader.join();
  // Three readers with at least three reads each make nine.
  EXPECT_GE(reads.load(), 9u);
  const StoreUsage usage = store->usage();
  EXPECT_LE(usage.bytes[0], tight.maxBytes);
  EXPECT_LE(usage.bytes[1], tight.maxBytes);
}

TEST(StoreSegmentName, OnlyTheNamesTheStoreWritesAreItsSegments) {
  struct Case {
    const char* file;
    std::optional<qorrin::SegmentName> parsed;
  };
  // Numbers are exactly 20 digits wide, the length of the largest 64-bit value,
  // 18446744073709551615. Twenty nines have the right width but do not fit, and 19 digits are
  // refused. The "+" case has the right width too, and common number parsers would accept its
  // sign.
  const Case cases[] = {
      {"ordinary-00000000000000000042.gz", qorrin::SegmentName{0, 42}},
      {"io-18446744073709551615.gz", qorrin::SegmentName{1, 18446744073709551615ull}},
      {"io-99999999999999999999.gz", std::nullopt},  // past 64 bits
      {"ordinary-0000000000000000042.gz", std::nullopt},
      {"ordinary-00000000000000000042.gz.tmp", std::nullopt},
      {"ordinary-0000000000000000004x.gz", std::nullopt},
      {"ordinary-+0000000000000000042.gz", std::nullopt},
      {"other-00000000000000000042.gz", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(qorrin::ParseSegmentName(c.file), c.parsed);
    // Names that parse must also format back to the same text, so a number has just one file name.
    if (c.parsed) {
      EXPECT_EQ(qorrin::FormatSegmentName(*c.parsed), c.file);
    }
  }
}

}  // namespace
