// The collector's events: records decoded from the bytes the kernel writes,
// and on a live machine, what each event sees of loads of known kinds.
#include "platform/qorrin/CollectorEvents.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace qorrintest {
namespace {

// Builds a record field by field, its header's size set when taken.
class RecordBytes {
 public:
  // The second 32-bit value covers two 16-bit header fields: misc in the low half and the record's
  // size in the high half, which stays 0 until take() fills it in.
  RecordBytes(std::uint32_t type, std::uint16_t misc = 0) {
    put(type), put(static_cast<std::uint32_t>(misc));
  }
  // Appends exactly sizeof value bytes with no padding, so the argument's type sets the field's
  // width: 41u takes 4 bytes and std::uint64_t{7} takes 8. A wrong type shifts every later field.
  template <typename T>
  RecordBytes& put(T value) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof value);
    std::memcpy(bytes_.data() + at, &value, sizeof value);
    return *this;
  }
  // A fixed-width string field, filled up with zeros. Text as long as the room or longer is cut
  // and has no terminator, so callers leave at least one byte spare.
  RecordBytes& text(const std::string& text, std::size_t room) {
    std::vector<std::uint8_t> padded(room);
    std::memcpy(padded.data(), text.data(), std::min(text.size(), room));
    bytes_.insert(bytes_.end(), padded.begin(), padded.end());
    return *this;
  }
  // The sample_id trailer of every event here: pid/tid, time, cpu, id.
  RecordBytes& trailer(std::uint32_t pid, std::uint32_t tid, std::uint64_t time, std::uint32_t cpu) {
    // These fields add up to 32 bytes, with the reserved word after cpu included. The id, 99,
    // comes last, which is where RecordEventId has to find it in a side record.
    return put(pid).put(tid).put(time).put(cpu).put(0u).put(std::uint64_t{99});
  }
  // Patches a copy, so the builder itself stays as it was. The size sits at byte 6, after the
  // 4-byte type and the 2-byte misc, and being 16 bits wide it holds records below 64 KiB.
  std::vector<std::uint8_t> take() const {
    std::vector<std::uint8_t> record = bytes_;
    std::uint16_t size = static_cast<std::uint16_t>(record.size());
    std::memcpy(record.data() + 6, &size, sizeof size);
    return record;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The kernel writes the fields in a fixed order whatever the order of the bits here: id, ip, pid
// and tid, time, cpu, period, callchain, registers, stack. StackSample must follow that order and
// change together with this mask.
constexpr std::uint64_t kStackType = PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_IP | PERF_SAMPLE_TID |
                                     PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD |
                                     PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
// No ip, period or callchain here, so in CountSample the raw record comes straight after the cpu
// and its reserved word.
constexpr std::uint64_t kCountType =
    PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_RAW;
// Registers 7 and 8 of a three-register mask stand for sp and ip wherever
// the test runs: the decoder takes the values in mask order.
constexpr std::uint64_t kMask = (1u << 6) | (1u << 7) | (1u << 8);
// The context markers are small negative numbers. Cast to 64 bits they become values at the very
// top of the address range, as they stand in a callchain among the real addresses.
constexpr std::uint64_t kKernelContext = static_cast<std::uint64_t>(PERF_CONTEXT_KERNEL);
constexpr std::uint64_t kUserContext = static_cast<std::uint64_t>(PERF_CONTEXT_USER);

// A stack sample: kernel frames between context markers, three registers,
// a 16-byte stack copy of which the kernel filled 12.
std::vector<std::uint8_t> StackSample(std::uint64_t abi = PERF_SAMPLE_REGS_ABI_64) {
  RecordBytes record(PERF_RECORD_SAMPLE);
  record.put(std::uint64_t{7}).put(std::uint64_t{0xffffffff81000010});  // id, ip
  // In order: pid, tid, time, cpu, the reserved word that follows cpu, and the period.
  record.put(41u).put(42u).put(std::uint64_t{123456789}).put(3u).put(0u).put(std::uint64_t{250});
  // The count of 5 includes the two markers: kernel marker, two kernel addresses, user marker, one
  // user address. The decoder should keep just the two kernel addresses.
  record.put(std::uint64_t{5}).put(kKernelContext).put(std::uint64_t{0xffffffff81000010});
  record.put(std::uint64_t{0xffffffff81000020}).put(kUserContext).put(std::uint64_t{0x401000});
  record.put(abi);
  if (abi != PERF_SAMPLE_REGS_ABI_NONE) {
    record.put(std::uint64_t{0x1111}).put(std::uint64_t{0x7ffe0000}).put(std::uint64_t{0x401234});
    // The size of the copy comes before its bytes and the number of bytes really filled comes
    // after them. With 16 and 12, the last four bytes are filler that the decoder has to drop.
    record.put(std::uint64_t{16});
    for (std::uint8_t i = 0; i < 16; ++i) record.put(i);
    record.put(std::uint64_t{12});
  } else {
    // Without registers there is no stack either: the size is 0, and then neither bytes nor a
    // filled count follow it.
    record.put(std::uint64_t{0});
  }
  return record.take();
}

// A counting sample with the writeback raw record: ino at 40, index at 48.
std::vector<std::uint8_t> CountSample() {
  RecordBytes record(PERF_RECORD_SAMPLE);
  record.put(std::uint64_t{9}).put(50u).put(51u).put(std::uint64_t{1000}).put(1u).put(0u);
  // The raw record's length is a 4-byte field, so with its 60 bytes it takes 64 and the sample
  // stays a multiple of 8 long. The inode ends at 48 and the index at 56, which leaves 4 bytes
  // behind them.
  record.put(60u);
  std::vector<std::uint8_t> raw(60);
  std::uint64_t inode = 0xabcdef, index = 4096;
  std::memcpy(raw.data() + 40, &inode, 8);
  std::memcpy(raw.data() + 48, &index, 8);
  for (std::uint8_t byte : raw) record.put(byte);
  return record.take();
}

// The last two members give the offset and width of the inode and the page index inside the raw
// record. A stack sample has no raw record, so they stay empty there.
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
  // On x86-64 the instruction pointer is register 8, the third bit set in kMask, so it is the
  // third value stored. Other machines number their registers differently, hence the condition.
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

  // The size of a READ field depends on the event's read format, which the layout does not carry.
  // Every field after it would be misplaced, so the whole sample has to be refused.
  qorrin::SampleLayout unknown = kCountLayout;
  unknown.sampleType |= PERF_SAMPLE_READ;
  EXPECT_FALSE(qorrin::DecodeSampleRecord(CountSample(), unknown)) << "a field it cannot size";
  // Eight bytes from offset 56 would end at 64, past the 60 bytes of raw data. The sample is still
  // accepted, with the index left at 0.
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
    // Runs from an empty buffer to one byte short of the full record. The header keeps its full
    // size in every cut, so the decoder has to go by the bytes it was really given.
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
      std::vector<std::uint8_t> shortened(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(qorrin::DecodeSampleRecord(shortened, layout))
          << cut << " of " << record.size() << " bytes";
    }
  }
  // A callchain that says it holds more than the record does.
  RecordBytes chain(PERF_RECORD_SAMPLE);
  // All fields up to the period are in place, so the refusal can come only from the callchain. It
  // claims 2^40 entries and holds one; the count must be checked against the bytes left before
  // anything is read or reserved for it.
  chain.put(std::uint64_t{7}).put(std::uint64_t{1}).put(1u).put(1u).put(std::uint64_t{1}).put(0u).put(0u);
  chain.put(std::uint64_t{1}).put(std::uint64_t{1} << 40).put(kKernelContext);
  EXPECT_FALSE(qorrin::DecodeSampleRecord(chain.take(), kStackLayout));
}

TEST(CollectorEvents, DecodesSideRecords) {
  std::vector<std::uint8_t> buildId = {0xde, 0xad, 0xbe, 0xef, 1,  2,  3,  4,  5,  6,
                                       7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
  // The 24 bytes after pgoff have two readings, chosen by the misc bit: a build id with its
  // length, or device numbers, inode and generation. Both forms are the same size, so the
  // protection and the path stay at the same offsets.
  auto mmap2 = [&](std::uint32_t prot, bool withBuildId) {
    RecordBytes record(PERF_RECORD_MMAP2, withBuildId ? PERF_RECORD_MISC_MMAP_BUILD_ID : 0);
    record.put(70u)
        .put(71u)
        .put(std::uint64_t{0x400000})
        .put(std::uint64_t{0x2000})
        .put(std::uint64_t{0x1000});
    if (withBuildId) {
      // The length byte, then three reserved bytes, so the build id starts 4 bytes into the shared
      // area and its 20 bytes fill the rest.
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
  // std::get throws if the record was decoded as another kind, so this checks the kind too. The
  // reference points into withId, which has to stay alive while it is used.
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

  // The exec bit in misc tells a name set by an exec from one a thread gave itself.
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

  // The fields are pid, parent pid, tid, parent tid and time. The time in the body, 7000, differs
  // from the trailer's 7001 on purpose, to show which of them is taken.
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

  // The body holds an event id, 5, and then the number of records lost, 17. The cpu is known only
  // from the trailer.
  auto lost = qorrin::DecodeSideRecord(RecordBytes(PERF_RECORD_LOST)
                                           .put(std::uint64_t{5})
                                           .put(std::uint64_t{17})
                                           .trailer(0, 0, 8000, 6)
                                           .take());
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<qorrin::EventLost>(*lost).count, 17u);
  EXPECT_EQ(std::get<qorrin::EventLost>(*lost).cpu, 6);
  // The id comes from the end of the trailer, 99, and not from the 5 in the body.
  EXPECT_EQ(qorrin::RecordEventId(RecordBytes(PERF_RECORD_LOST)
                                      .put(std::uint64_t{5})
                                      .put(std::uint64_t{17})
                                      .trailer(0, 0, 8000, 6)
                                      .take()),
            std::optional<std::uint64_t>(99));
  // A sample has no trailer. Its id is the first field after the header, put there by
  // PERF_SAMPLE_IDENTIFIER.
  EXPECT_EQ(qorrin::RecordEventId(StackSample()), std::optional<std::uint64_t>(7));

  // Cut short, every side record is refused rather than read past its end.
  for (const auto& record : {mmap2(PROT_EXEC, true), mmap2(PROT_EXEC, false)}) {
    // The fields before the path take 72 bytes: header 8, pid and tid 8, addresses 24, identity
    // 24, protection and flags 8. The trailer takes 32 more, so each of these cuts leaves less
    // than the two need together. The mappings are executable, so a refusal cannot come from the
    // rule on data mappings.
    for (std::size_t cut = 8; cut < 72 + 32; ++cut) {
      std::vector<std::uint8_t> shortened(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(qorrin::DecodeSideRecord(shortened)) << cut;
    }
  }
}

TEST(CollectorEvents, FiltersLeaveOutTheCollectorsThreads) {
  // The flag picks between two forms of the same test. The mask 3 covers states 1 and 2, the
  // interruptible and uninterruptible sleeps.
  EXPECT_EQ(qorrin::SleepFilter({}, true), "prev_state & 3");
  EXPECT_EQ(qorrin::SleepFilter({12, 13}, true), "prev_state & 3 && prev_pid != 12 && prev_pid != 13");
  // The parentheses are needed because && binds tighter than ||. Without them, thread 12 would
  // still pass whenever its state is 1.
  EXPECT_EQ(qorrin::SleepFilter({12}, false), "(prev_state == 1 || prev_state == 2) && prev_pid != 12");
  EXPECT_EQ(qorrin::WriterFilter({}), "");
  EXPECT_EQ(qorrin::WriterFilter({12, 13}), "common_pid != 12 && common_pid != 13");
}

TEST(CollectorEvents, ARefusalSaysWhy) {
  HV_REQUIRE_ROOT();
  // The kernel refuses cpu-wide events to an unprivileged caller under the
  // paranoid setting; the tracepoints' files are copied where it may read them.
  testsupport::ExpectChecksPassInPrivateMounts({}, [] {
    auto root = qorrin::EnsureTracefs();
    ASSERT_TRUE(root) << root.status().describe();
    // The copy keeps the events/group/name layout, so its path can be given to open in place of
    // the tracefs root. The mode set next lets the unprivileged child enter it.
    testsupport::TempDir copy;
    ASSERT_EQ(::chmod(copy.path().c_str(), 0755), 0);
    for (const char* event : {"sched/sched_switch", "writeback/writeback_dirty_folio"}) {
      std::string dir = copy.path() + "/events/" + event;
      std::filesystem::create_directories(dir);
      for (const char* file : {"id", "format"})
        ASSERT_TRUE(testsupport::WriteFile(dir + "/" + file,
                                           testsupport::ReadFile(*root + "/events/" + event + "/" + file)));
    }
    std::string paranoid = testsupport::ReadFile("/proc/sys/kernel/perf_event_paranoid");
    // The child is a separate process, where a failed expectation would not count for this test.
    // It sends its outcome through the pipe as text, and the parent judges it.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
      std::string said = "opened";
      // The group goes first, because after setuid the process may no longer change it. If either
      // call fails, the message matches neither the skip nor an expected error, so the test fails
      // rather than passing as root.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) said = "no unprivileged user";
      auto opened = qorrin::CollectorEvents::open(qorrin::EventSettings{}, copy.path(), {});
      if (!opened) said = std::to_string(opened.status().error()) + " " + opened.status().describe();
      (void)!::write(pipe[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipe[1]);
    char buffer[512] = {};
    // One read is enough: a single write this short reaches the pipe whole. If the child dies
    // without writing, this returns 0 and the empty text fails the checks below.
    ssize_t got = ::read(pipe[0], buffer, sizeof buffer - 1);
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    std::string said(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (said == "opened")
      GTEST_SKIP() << "perf_event_paranoid " << paranoid << " lets anyone sample every cpu";
    // The space after the number keeps EPERM, 1, from matching a longer number such as 13.
    EXPECT_TRUE(said.starts_with(std::to_string(EACCES) + " ") ||
                said.starts_with(std::to_string(EPERM) + " "))
        << said;
    // The setting is read with its newline, which is cut off here so that the text can match in
    // the middle of a message.
    EXPECT_NE(said.find("perf_event_paranoid " + paranoid.substr(0, paranoid.find('\n'))), std::string::npos)
        << said;
  });
}

// A load: the fixture started as a grandchild of the test, which tells its
// end by the pid going away.
struct Load {
  explicit Load(const std::vector<std::string>& args)
      : process(kestromtest::FixtureProcess::launch(testsupport::BuiltProgram("hv_fixture_load"), args)) {}
  pid_t pid() const { return process ? process->pid() : -1; }
  // Signal 0 only asks whether the pid exists. A zombie still answers, so this turns true only
  // once the fixture has been reaped. A load that never started counts as ended, so waiting on it
  // cannot hang.
  bool ended() const { return !process || (::kill(process->pid(), 0) != 0 && errno == ESRCH); }
  std::unique_ptr<kestromtest::FixtureProcess> process;
};

// A directory on a file system with a page cache of its own (tmpfs has
// none that writeback sees), or empty.
std::string DiskDirectory() {
  // Two candidates in order; the first whose file system can be queried and is not tmpfs is used.
  std::string beside = std::filesystem::path(testsupport::ProgramBesideTest("")).parent_path().string();
  for (const std::string& dir : {beside, std::string("/var/tmp")}) {
    struct statfs info {};
    if (!dir.empty() && ::statfs(dir.c_str(), &info) == 0 && info.f_type != TMPFS_MAGIC) return dir;
  }
  return {};
}

// The same clock as the time in the events, since CheckLoads compares the two directly.
std::uint64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// The first cpu the test may run on.
int SomeCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return -1;
}

// Pages the writer dirtied: a folio spans from its index to the next one of
// the same file, the last one as far as the one before it.
std::uint64_t DirtiedPages(std::vector<std::uint64_t> indexes) {
  // For indexes 0, 16 and 32 the span from first to last is 32 pages, and the last folio is taken
  // to be 16 like the one before it, giving 48. Repeats are dropped first: a doubled last index
  // would make that final folio count as nothing.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  if (indexes.size() < 2) return indexes.size();
  return indexes.back() - indexes.front() + (indexes.back() - indexes[indexes.size() - 2]);
}

// Starts a thread that stands for the collector's own, opens the events, runs the five loads while
// draining, and then checks what was seen of each. The thread has to exist before the open, which
// is told whom to leave out.
void CheckLoads(const std::string& disk) {
  auto root = qorrin::EnsureTracefs();
  ASSERT_TRUE(root) << root.status().describe();
  // One of the collector's own threads: it sleeps and writes all along.
  std::atomic<bool> stop{false};
  // Set by the thread itself, as its kernel id is known only there. The wait below holds the open
  // back until it is no longer 0.
  std::atomic<pid_t> ownTid{0};
  std::string scratch = disk + "/hv-events-XXXXXX";
  // mkdtemp writes the final name into the string it is given, so the paths built from scratch
  // must come after this.
  ASSERT_TRUE(::mkdtemp(scratch.data())) << scratch;
  std::string ownFile = scratch + "/own";
  std::thread own([&] {
    ownTid = static_cast<pid_t>(::syscall(SYS_gettid));
    // Each round writes 16 chunks of 64 KiB, 1 MiB in all, and then sleeps. Truncating at each
    // open keeps the file from growing however long the loads take.
    std::vector<char> chunk(1 << 16, 'o');
    while (!stop) {
      int fd = ::open(ownFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      for (int i = 0; fd >= 0 && i < 16; ++i) (void)!::write(fd, chunk.data(), chunk.size());
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (ownTid == 0) std::this_thread::yield();
  std::vector<pid_t> ownThreads{static_cast<pid_t>(::syscall(SYS_gettid)), ownTid};

  qorrin::EventSettings settings;
  settings.cpuClockHz = 100;
  settings.sleepHz = 1000;
  settings.userStackBytes = 4096;
  settings.countRingBytesPerCpu = 4 << 20;
  auto opened = qorrin::CollectorEvents::open(settings, *root, ownThreads);
  // The thread has to be joined before the assertion returns from this function, because
  // destroying a joinable std::thread ends the whole program.
  if (!opened) {
    stop = true;
    own.join();
    ASSERT_TRUE(opened) << opened.status().describe();
  }
  auto& events = *opened;

  std::vector<qorrin::CollectorEvent> seen;
  // Keeps a copy of each event, so that all the drains together can be checked once the loads are
  // over.
  auto collect = [&](const qorrin::CollectorEvent& event) { seen.push_back(event); };
  std::string file = scratch + "/written";
  int cpu = SomeCpu();
  // Both burners share one cpu and so keep preempting each other. That gives many switches away
  // from a thread that is still runnable, which must not show up as sleeps.
  Load first({"burn", "1000", std::to_string(cpu)}), second({"burn", "1000", std::to_string(cpu)});
  Load sleeper({"sleep", "300"}), writer({"write", file, "20"}), piper({"pipe", "20"});
  for (Load* load : {&first, &second, &sleeper, &writer, &piper}) ASSERT_TRUE(load->process);
  ASSERT_EQ(first.process->readLine(), "ready");
  ASSERT_EQ(second.process->readLine(), "ready");
  // Taken after both burners report ready, so that sleeps during their start-up are not held
  // against them.
  std::uint64_t burning = MonotonicNs();
  // The writer's next write gives its stacks; the sleeper never writes, and
  // its event goes when it ends.
  ASSERT_TRUE(events->armWriteStack(writer.pid()));
  ASSERT_TRUE(events->armWriteStack(sleeper.pid()));
  EXPECT_EQ(events->armedThreads(), 2u);
  // Sent only after arming, so that the writes which follow cannot come before the event is in
  // place.
  ASSERT_TRUE(writer.process->send("g"));
  std::vector<Load*> loads{&first, &second, &sleeper, &writer, &piper};
  // Draining while the loads run keeps the rings from filling up. The wait is bounded, so their
  // end is noticed even when no event arrives.
  while (!std::all_of(loads.begin(), loads.end(), [](Load* load) { return load->ended(); })) {
    events->wait(std::chrono::milliseconds(50));
    events->drain(collect);
  }
  // Every record of the loads is in a ring once they have ended; a drain
  // that begins well after that hands them all on.
  std::uint64_t ended = MonotonicNs();
  while (MonotonicNs() < ended + 5000000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  events->drain(collect);
  stop = true;
  own.join();
  struct stat written {};
  struct statfs where {};
  // Inode and file system type have to be read before the scratch directory is removed below.
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  ASSERT_EQ(::statfs(file.c_str(), &where), 0);
  std::filesystem::remove_all(scratch);
  // What a load printed stays in its pipe after it has ended. The word tells a load that finished
  // its work from one that died early.
  for (Load* load : loads) EXPECT_EQ(load->process->readLine(), "done") << "load " << load->pid();

  // Counts by process and source. Looking up a pair that was never seen gives 0, which the check
  // on the pipe load relies on.
  std::map<pid_t, std::map<qorrin::EventSource, int>> samples;
  std::size_t burnsWithStacks = 0, sleepsWithStacks = 0, armed = 0, outOfOrder = 0, lateSleeps = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> writerFolios;  // inode, index
  std::set<pid_t> execs, mapped;
  std::uint64_t last = 0;
  for (const qorrin::CollectorEvent& event : seen) {
    // The list joins all drains, so this also catches an event that was handed on one drain too
    // late. Equal times are allowed.
    if (qorrin::EventTime(event) < last) ++outOfOrder;
    last = qorrin::EventTime(event);
    if (const auto* comm = std::get_if<qorrin::EventComm>(&event)) {
      // The name is exactly 15 characters, the most the kernel keeps, so it can be compared whole.
      if (comm->exec && comm->name == "hv_fixture_load") execs.insert(comm->pid);
    }
    if (const auto* mmap = std::get_if<qorrin::EventMmap>(&event)) {
      if (mmap->path.ends_with("/hv_fixture_load")) mapped.insert(mmap->pid);
    }
    const auto* sample = std::get_if<qorrin::EventSample>(&event);
    if (!sample) continue;
    EXPECT_NE(sample->pid, ::getpid()) << "the collector's own samples are dropped";
    EXPECT_TRUE(sample->pid != 0 || sample->tid != 0) << "the idle task is left out";
    ++samples[sample->pid][sample->source];
    // Unwinding needs all three: registers, a piece of the stack and an address to start from.
    bool withStack = sample->user && !sample->user->registers.empty() && !sample->user->stack.empty() &&
                     sample->userIp != 0;
    bool burner = sample->pid == first.pid() || sample->pid == second.pid();
    if (burner && sample->source == qorrin::EventSource::kCpuClock && withStack) ++burnsWithStacks;
    if (burner && sample->source == qorrin::EventSource::kSleep && sample->time > burning) ++lateSleeps;
    if (sample->pid == sleeper.pid() && sample->source == qorrin::EventSource::kSleep && withStack)
      ++sleepsWithStacks;
    if (sample->pid == writer.pid() && sample->source == qorrin::EventSource::kWriteCount) {
      writerFolios.emplace_back(sample->inode, sample->pageIndex);
    }
    if (sample->armed) {
      ++armed;
      // The thread armed was the writer's main one, whose tid equals its pid. The sleeper was
      // armed as well but never writes, so no sample may come from it.
      EXPECT_EQ(sample->tid, writer.pid());
      EXPECT_EQ(sample->source, qorrin::EventSource::kWriteStack);
      EXPECT_TRUE(withStack) << "the armed write has the writer's stacks";
    }
  }
  EXPECT_EQ(outOfOrder, 0u) << "events in time order across drains";
  EXPECT_GT(burnsWithStacks, 0u) << "cpu-clock samples of the burners with user stacks";
  EXPECT_EQ(lateSleeps, 0u) << "a preempted busy thread is not going to sleep";
  EXPECT_GT(sleepsWithStacks, 0u) << "sleep samples of the sleeper";
  EXPECT_EQ(armed, 1u) << "the armed thread gives one sample";
  EXPECT_EQ(events->armedThreads(), 0u) << "armed events close once they gave a sample or their thread ended";
  // The file's folios; the file system's own metadata may show as another
  // inode (the block device's). Beneath an overlay the inode is the upper one.
  std::map<std::uint64_t, std::vector<std::uint64_t>> byInode;
  for (const auto& [inode, index] : writerFolios) byInode[inode].push_back(index);
  std::uint64_t fileInode = written.st_ino;
  // On an overlay, stat may report another inode than the one writeback sees. The inode with the
  // most samples is taken instead, since the written file should far outnumber any metadata.
  if (where.f_type == OVERLAYFS_SUPER_MAGIC && !byInode.empty()) {
    fileInode = std::max_element(byInode.begin(), byInode.end(), [](const auto& a, const auto& b) {
                  return a.second.size() < b.second.size();
                })->first;
  }
  // Indexes count pages of 4096 bytes. If the file's inode was never seen, the lookup gives an
  // empty list and 0 bytes, which fails the lower bound.
  std::uint64_t bytes = DirtiedPages(byInode[fileInode]) * 4096;
  // The bounds are 4608 and 5632 pages, around the 5120 that make 20 MiB. The slack is there
  // because the size of the last folio is only estimated.
  EXPECT_GE(bytes, 18u << 20) << byInode[fileInode].size() << " folios";
  EXPECT_LE(bytes, 22u << 20) << byInode[fileInode].size() << " folios";
  EXPECT_EQ(samples[piper.pid()][qorrin::EventSource::kWriteCount], 0) << "a pipe has no page cache";
  // Each load must show both its exec and its executable mapping, the short-lived ones too.
  for (Load* load : loads) {
    EXPECT_TRUE(execs.count(load->pid())) << "the exec of " << load->pid();
    EXPECT_TRUE(mapped.count(load->pid())) << "the mapping of " << load->pid();
  }
}

TEST(CollectorEvents, SeesEachLoadAsItsOwnEventAndNothingOfItself) {
  HV_REQUIRE_ROOT();
  // Looked for before anything is started, so a machine without such a directory leaves the test
  // early.
  std::string disk = DiskDirectory();
  if (disk.empty()) HV_SKIP_OR_FAIL("no directory on a disk file system to write to");
  // Every process is sampled: only those of a pid namespace of the test's
  // own show in it, and tracefs is mounted in its own mount namespace.
  kestromtest::OutsideStops watch;
  kestromtest::RunInPrivatePidNamespace(watch, [&](kestromtest::OutsideStops&) { CheckLoads(disk); });
}

}  // namespace
}  // namespace qorrintest
