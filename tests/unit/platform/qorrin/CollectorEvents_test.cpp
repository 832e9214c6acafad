// The collector's events: records decoded from the bytes the kernel writes,
// and on a live machine, what each event sees of loads of known kinds.
#include "platform/qorrin/CollectorEvents.h"

#include <linux/perf_event.h>
#include <sys/mman.h>

#include <cstring>

#include "tests/support/TestSupport.h"

namespace qorrintest {
namespace {

// Builds a record field by field, its header's size set when taken.
class RecordBytes {
 public:
  RecordBytes(std::uint32_t type, std::uint16_t misc = 0) {
    put(type), put(static_cast<std::uint32_t>(misc));
  }
  template <typename T>
  RecordBytes& put(T value) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof value);
    std::memcpy(bytes_.data() + at, &value, sizeof value);
    return *this;
  }
  RecordBytes& text(const std::string& text, std::size_t room) {
    std::vector<std::uint8_t> padded(room);
    std::memcpy(padded.data(), text.data(), std::min(text.size(), room));
    bytes_.insert(bytes_.end(), padded.begin(), padded.end());
    return *this;
  }
  // The sample_id trailer of every event here: pid/tid, time, cpu, id.
  RecordBytes& trailer(std::uint32_t pid, std::uint32_t tid, std::uint64_t time, std::uint32_t cpu) {
    return put(pid).put(tid).put(time).put(cpu).put(0u).put(std::uint64_t{99});
  }
  std::vector<std::uint8_t> take() const {
    std::vector<std::uint8_t> record = bytes_;
    std::uint16_t size = static_cast<std::uint16_t>(record.size());
    std::memcpy(record.data() + 6, &size, sizeof size);
    return record;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

constexpr std::uint64_t kStackType = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID |
                                     PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD |
                                     PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
constexpr std::uint64_t kCountType =
    PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_RAW;
// Registers 7 and 8 of a three-register mask stand for sp and ip wherever
// the test runs: the decoder takes the values in mask order.
constexpr std::uint64_t kMask = (1u << 6) | (1u << 7) | (1u << 8);
constexpr std::uint64_t kKernelContext = static_cast<std::uint64_t>(PERF_CONTEXT_KERNEL);
constexpr std::uint64_t kUserContext = static_cast<std::uint64_t>(PERF_CONTEXT_USER);

// A stack sample: kernel frames between context markers, three registers,
// a 16-byte stack copy of which the kernel filled 12.
std::vector<std::uint8_t> StackSample(std::uint64_t abi = PERF_SAMPLE_REGS_ABI_64) {
  RecordBytes record(PERF_RECORD_SAMPLE);
  record.put(std::uint64_t{7}).put(std::uint64_t{0xffffffff81000010});  // id, ip
  record.put(41u).put(42u).put(std::uint64_t{123456789}).put(3u).put(0u).put(std::uint64_t{250});
  record.put(std::uint64_t{5}).put(kKernelContext).put(std::uint64_t{0xffffffff81000010});
  record.put(std::uint64_t{0xffffffff81000020}).put(kUserContext).put(std::uint64_t{0x401000});
  record.put(abi);
  if (abi != PERF_SAMPLE_REGS_ABI_NONE) {
    record.put(std::uint64_t{0x1111}).put(std::uint64_t{0x7ffe0000}).put(std::uint64_t{0x401234});
    record.put(std::uint64_t{16});
    for (std::uint8_t i = 0; i < 16; ++i) record.put(i);
    record.put(std::uint64_t{12});
  } else {
    record.put(std::uint64_t{0});
  }
  return record.take();
}

// A counting sample with the writeback raw record: ino at 40, index at 48.
std::vector<std::uint8_t> CountSample() {
  RecordBytes record(PERF_RECORD_SAMPLE);
  record.put(std::uint64_t{9}).put(50u).put(51u).put(std::uint64_t{1000}).put(1u).put(0u);
  record.put(60u);
  std::vector<std::uint8_t> raw(60);
  std::uint64_t inode = 0xabcdef, index = 4096;
  std::memcpy(raw.data() + 40, &inode, 8);
  std::memcpy(raw.data() + 48, &index, 8);
  for (std::uint8_t byte : raw) record.put(byte);
  return record.take();
}

const qorrin::SampleLayout kStackLayout{qorrin::EventSource::kSleep, kStackType, kMask, {}, {}};
const qorrin::SampleLayout kCountLayout{qorrin::EventSource::kWriteCount, kCountType, 0, {40, 8}, {48, 8}};

TEST(CollectorEvents, DecodesStackAndCountingSamples) {
  auto sample = qorrin::DecodeSampleRecord(StackSample(), kStackLayout);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->source, qorrin::EventSource::kSleep);
  EXPECT_EQ(sample->pid, 41);
  EXPECT_EQ(sample->tid, 42);
  EXPECT_EQ(sample->time, 123456789u);
  EXPECT_EQ(sample->cpu, 3);
  EXPECT_EQ(sample->period, 250u);
  EXPECT_EQ(sample->kernelFrames, (std::vector<std::uint64_t>{0xffffffff81000010, 0xffffffff81000020}))
      << "markers and user frames are not kernel frames";
  ASSERT_TRUE(sample->user);
  EXPECT_EQ(sample->user->registerMask, kMask);
  EXPECT_EQ(sample->user->registers, (std::vector<std::uint64_t>{0x1111, 0x7ffe0000, 0x401234}));
  EXPECT_EQ(sample->user->stack, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}))
      << "only the bytes the kernel filled";
#if defined(__x86_64__)
  EXPECT_EQ(sample->userIp, 0x401234u);
#endif

  auto kernel = qorrin::DecodeSampleRecord(StackSample(PERF_SAMPLE_REGS_ABI_NONE), kStackLayout);
  ASSERT_TRUE(kernel);
  EXPECT_FALSE(kernel->user) << "no registers: nothing to unwind";
  EXPECT_EQ(kernel->userIp, 0u);
  EXPECT_EQ(kernel->kernelFrames.size(), 2u);

  auto count = qorrin::DecodeSampleRecord(CountSample(), kCountLayout);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->source, qorrin::EventSource::kWriteCount);
  EXPECT_EQ(count->tid, 51);
  EXPECT_EQ(count->inode, 0xabcdefu);
  EXPECT_EQ(count->pageIndex, 4096u);
  EXPECT_FALSE(count->user);

  qorrin::SampleLayout unknown = kCountLayout;
  unknown.sampleType |= PERF_SAMPLE_READ;
  EXPECT_FALSE(qorrin::DecodeSampleRecord(CountSample(), unknown)) << "a field it cannot size";
  qorrin::SampleLayout beyond = kCountLayout;
  beyond.indexField = {56, 8};
  EXPECT_EQ(qorrin::DecodeSampleRecord(CountSample(), beyond)->pageIndex, 0u)
      << "a field past the raw record";
}

TEST(CollectorEvents, RefusesEveryShortenedSample) {
  // Each cut of a record ends inside some field; none may be read past.
  for (const auto& [record, layout] :
       {std::pair{StackSample(), kStackLayout}, std::pair{CountSample(), kCountLayout},
        std::pair{StackSample(PERF_SAMPLE_REGS_ABI_NONE), kStackLayout}}) {
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
      std::vector<std::uint8_t> shortened(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(qorrin::DecodeSampleRecord(shortened, layout))
          << cut << " of " << record.size() << " bytes";
    }
  }
  // A callchain that says it holds more than the record does.
  RecordBytes chain(PERF_RECORD_SAMPLE);
  chain.put(std::uint64_t{7}).put(std::uint64_t{1}).put(1u).put(1u).put(std::uint64_t{1}).put(0u).put(0u);
  chain.put(std::uint64_t{1}).put(std::uint64_t{1} << 40).put(kKernelContext);
  EXPECT_FALSE(qorrin::DecodeSampleRecord(chain.take(), kStackLayout));
}

TEST(CollectorEvents, DecodesSideRecords) {
  std::vector<std::uint8_t> buildId = {0xde, 0xad, 0xbe, 0xef, 1,  2,  3,  4,  5,  6,
                                       7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
  auto mmap2 = [&](std::uint32_t prot, bool withBuildId) {
    RecordBytes record(PERF_RECORD_MMAP2, withBuildId ? PERF_RECORD_MISC_MMAP_BUILD_ID : 0);
    record.put(70u)
        .put(71u)
        .put(std::uint64_t{0x400000})
        .put(std::uint64_t{0x2000})
        .put(std::uint64_t{0x1000});
    if (withBuildId) {
      record.put(static_cast<std::uint8_t>(20)).put(static_cast<std::uint8_t>(0)).put(std::uint16_t{0});
      for (std::uint8_t byte : buildId) record.put(byte);
    } else {
      record.put(8u).put(1u).put(std::uint64_t{4242}).put(std::uint64_t{0});
    }
    record.put(prot).put(static_cast<std::uint32_t>(MAP_PRIVATE)).text("/usr/bin/load", 16);
    return record.trailer(70, 71, 5000, 2).take();
  };
  auto withId = qorrin::DecodeSideRecord(mmap2(PROT_READ | PROT_EXEC, true));
  ASSERT_TRUE(withId);
  const auto& mapped = std::get<qorrin::EventMmap>(*withId);
  EXPECT_EQ(mapped.pid, 70);
  EXPECT_EQ(mapped.start, 0x400000u);
  EXPECT_EQ(mapped.length, 0x2000u);
  EXPECT_EQ(mapped.pgoff, 0x1000u);
  EXPECT_EQ(mapped.time, 5000u);
  EXPECT_EQ(mapped.buildId, buildId);
  EXPECT_EQ(mapped.path, "/usr/bin/load");
  auto withInode = qorrin::DecodeSideRecord(mmap2(PROT_READ | PROT_EXEC, false));
  ASSERT_TRUE(withInode);
  const auto& identified = std::get<qorrin::EventMmap>(*withInode);
  EXPECT_EQ(identified.major, 8u);
  EXPECT_EQ(identified.minor, 1u);
  EXPECT_EQ(identified.inode, 4242u);
  EXPECT_TRUE(identified.buildId.empty());
  EXPECT_FALSE(qorrin::DecodeSideRecord(mmap2(PROT_READ | PROT_WRITE, false)))
      << "data mappings are left out";

  auto comm = qorrin::DecodeSideRecord(RecordBytes(PERF_RECORD_COMM, PERF_RECORD_MISC_COMM_EXEC)
                                           .put(80u)
                                           .put(81u)
                                           .text("loader", 8)
                                           .trailer(80, 81, 6000, 1)
                                           .take());
  ASSERT_TRUE(comm);
  const auto& named = std::get<qorrin::EventComm>(*comm);
  EXPECT_EQ(named.name, "loader");
  EXPECT_TRUE(named.exec);
  EXPECT_EQ(named.time, 6000u);

  auto exit = qorrin::DecodeSideRecord(RecordBytes(PERF_RECORD_EXIT)
                                           .put(90u)
                                           .put(1u)
                                           .put(91u)
                                           .put(1u)
                                           .put(std::uint64_t{7000})
                                           .trailer(90, 91, 7001, 0)
                                           .take());
  ASSERT_TRUE(exit);
  const auto& ended = std::get<qorrin::EventTask>(*exit);
  EXPECT_TRUE(ended.exit);
  EXPECT_EQ(ended.pid, 90);
  EXPECT_EQ(ended.ppid, 1);
  EXPECT_EQ(ended.tid, 91);
  EXPECT_EQ(ended.time, 7001u);

  auto lost = qorrin::DecodeSideRecord(RecordBytes(PERF_RECORD_LOST)
                                           .put(std::uint64_t{5})
                                           .put(std::uint64_t{17})
                                           .trailer(0, 0, 8000, 6)
                                           .take());
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<qorrin::EventLost>(*lost).count, 17u);
  EXPECT_EQ(std::get<qorrin::EventLost>(*lost).cpu, 6);
  EXPECT_EQ(qorrin::RecordEventId(RecordBytes(PERF_RECORD_LOST)
                                      .put(std::uint64_t{5})
                                      .put(std::uint64_t{17})
                                      .trailer(0, 0, 8000, 6)
                                      .take()),
            std::optional<std::uint64_t>(99));
  EXPECT_EQ(qorrin::RecordEventId(StackSample()), std::optional<std::uint64_t>(7));

  // Cut short, every side record is refused rather than read past its end.
  for (const auto& record : {mmap2(PROT_EXEC, true), mmap2(PROT_EXEC, false)}) {
    for (std::size_t cut = 8; cut < 72 + 32; ++cut) {
      std::vector<std::uint8_t> shortened(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(qorrin::DecodeSideRecord(shortened)) << cut;
    }
  }
}

TEST(CollectorEvents, FiltersLeaveOutTheCollectorsThreads) {
  EXPECT_EQ(qorrin::SleepFilter({}, true), "prev_state & 3");
  EXPECT_EQ(qorrin::SleepFilter({12, 13}, true), "prev_state & 3 && prev_pid != 12 && prev_pid != 13");
  EXPECT_EQ(qorrin::SleepFilter({12}, false), "(prev_state == 1 || prev_state == 2) && prev_pid != 12");
  EXPECT_EQ(qorrin::WriterFilter({}), "");
  EXPECT_EQ(qorrin::WriterFilter({12, 13}), "common_pid != 12 && common_pid != 13");
}

}  // namespace
}  // namespace qorrintest
