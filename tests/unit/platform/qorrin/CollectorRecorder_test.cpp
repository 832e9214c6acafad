/*
 * Feeds hand-made events to a CollectorRecorder and checks the records that come out. The harness
 * gives the recorder a sink that keeps each record with its task and kernel image sets, and a hook
 * that notes the threads it asks to arm. Event times are numbers picked by the tests, so byte
 * credit, waiting and order follow from the input. The order of the calls is part of each case: a
 * stack sent before the writes is there when ten mebibytes are reached, and one sent after them
 * has to be waited for.
 */
#include "platform/qorrin/CollectorRecorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qorrin {
namespace {

// Pids above the kernel's largest pid_max (2^22): never a live process, so
// the recorder learns about them only from the events it is given.
constexpr pid_t kWriter = 5'000'001;
constexpr pid_t kParent = 5'000'002;
constexpr pid_t kChild = 5'000'003;

struct Recorded {
  KvMicrokestromSample sample;
  TaskImages task;
  TaskImages kernel;
};

struct Harness {
  std::vector<Recorded> records;
  std::vector<pid_t> armed;
  // The callbacks hold this, so a Harness must not be copied or moved. The two vectors come first
  // so that they exist before the recorder does and are destroyed after it.
  CollectorRecorder recorder{
      RecorderClock{[](std::uint64_t t) { return t + 7; }, [](std::uint64_t t) { return double(t) / 1e9; }},
      [this](const KvMicrokestromSample& s, const TaskImages& t, const TaskImages& k) {
        records.push_back({s, t, k});
      },
      RecorderHooks{[this](pid_t tid) {
                      armed.push_back(tid);
                      return true;
                    },
                    [] { return KvPowerSource::kAC; }}};

  std::vector<Recorded> ofKind(std::uint32_t kind) const {
    std::vector<Recorded> out;
    for (const Recorded& r : records)
      if (r.sample.kind == kind) out.push_back(r);
    return out;
  }
};

// No byte count is set, just a page index. With folios of 16 pages a run is 0, 16, 32 and so on,
// and the recorder has to work out the size from the steps.
EventSample Write(pid_t pid, std::uint64_t time, std::uint64_t inode, std::uint64_t index) {
  EventSample e;
  e.source = EventSource::kWriteCount;
  e.pid = e.tid = pid;
  e.time = time;
  e.inode = inode;
  e.pageIndex = index;
  return e;
}

EventSample Stacked(EventSource source, pid_t pid, std::uint64_t time, std::uint64_t leaf) {
  EventSample e;
  e.source = source;
  e.pid = e.tid = pid;
  e.time = time;
  e.kernelFrames = {0xffffffff81000010, 0xffffffff81000020};
  e.userIp = leaf;
  return e;
}

TEST(CollectorRecorder, FiftyMebibytesWrittenGiveFiveIoRecordsWithTheWritersStacksWhateverTheFolioSize) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (std::uint64_t folioPages : {std::uint64_t{1}, std::uint64_t{16}, std::uint64_t{256}}) {
    SCOPED_TRACE(folioPages);
    Harness h;
    h.recorder.handle(Stacked(EventSource::kWriteStack, kWriter, 1, 0x401000));
    // With 4 KiB pages this is 12800, 800 or 50 writes for folios of 1, 16 and 256 pages, each
    // time 50 MiB in total.
    std::uint64_t folios = (50ull << 20) / (folioPages * page);
    for (std::uint64_t i = 0; i < folios; ++i) h.recorder.handle(Write(kWriter, 2 + i, 77, i * folioPages));
    // The last folio of a run is credited by the step before it, so the sum is exact.
    EXPECT_EQ(h.recorder.counters().bytesWritten, 50ull << 20);
    std::vector<Recorded> io = h.ofKind(kKvMicrokestromIo);
    ASSERT_EQ(io.size(), 5u);
    for (const Recorded& r : io) {
      EXPECT_EQ(r.sample.ioBytes, 10ull << 20);
      EXPECT_EQ(r.sample.pid, kWriter);
      EXPECT_EQ(r.sample.userFrames, std::vector<std::uint64_t>{0x401000});
      EXPECT_EQ(r.sample.kernelFrames.size(), 2u);
      EXPECT_EQ(r.sample.powerSource, KvPowerSource::kAC);
    }
  }
}

TEST(CollectorRecorder, ACrossingWithoutAStackWaitsForOneAndRecordsAreInTimeOrder) {
  Harness h;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Exactly enough for one crossing: 2560 writes with 4 KiB pages.
  const std::uint64_t folios = (10ull << 20) / page;
  for (std::uint64_t i = 0; i < folios; ++i) h.recorder.handle(Write(kWriter, 100 + i, 5, i));
  // Close to the crossing the thread's next write was asked for, once.
  ASSERT_EQ(h.armed, std::vector<pid_t>{kWriter});
  EXPECT_TRUE(h.ofKind(kKvMicrokestromIo).empty());
  // A clock sample has a stack of the same thread too, but the io record must wait for the one
  // taken at a write.
  h.recorder.handle(Stacked(EventSource::kCpuClock, kWriter, 100 + folios, 0x500000));
  h.recorder.handle(Stacked(EventSource::kWriteStack, kWriter, 200 + folios, 0x402000));
  std::vector<Recorded> io = h.ofKind(kKvMicrokestromIo);
  ASSERT_EQ(io.size(), 1u);
  EXPECT_EQ(io[0].sample.userFrames, std::vector<std::uint64_t>{0x402000});
  // The record takes the time of the stack, not of the crossing. With 2560 folios the last write
  // is at 2659 and the record at 2760, and the harness clock adds 7 to give 2767.
  EXPECT_EQ(io[0].sample.machAbsTime, 200 + folios);
  EXPECT_EQ(io[0].sample.machContTime, 207 + folios);
  for (std::size_t i = 1; i < h.records.size(); ++i)
    EXPECT_LE(h.records[i - 1].sample.machAbsTime, h.records[i].sample.machAbsTime);

  // A crossing whose stack never comes is recorded as it is once the wait is over.
  for (std::uint64_t i = 0; i < folios; ++i) h.recorder.handle(Write(kWriter, 3'000'000'000 + i, 6, i));
  // This event lies about 7 seconds of event time after the second crossing, so the wait is over
  // when tick() runs.
  h.recorder.handle(Stacked(EventSource::kCpuClock, kWriter, 10'000'000'000, 0x500000));
  h.recorder.tick();
  EXPECT_EQ(h.ofKind(kKvMicrokestromIo).size(), 2u);
}

TEST(CollectorRecorder, TasksFollowForkAndExecAndKernelThreadsBelongToPidZero) {
  Harness h;
  struct stat st {};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string path(self, static_cast<std::size_t>(n));
  ASSERT_EQ(stat(path.c_str(), &st), 0);

  h.recorder.handle(EventComm{kParent, kParent, 1, "parent", true});
  EventMmap mapping;
  mapping.pid = mapping.tid = kParent;
  mapping.time = 2;
  mapping.start = 0x555500000000;
  mapping.length = 0x10000;
  mapping.major = major(st.st_dev);
  mapping.minor = minor(st.st_dev);
  mapping.inode = st.st_ino;
  mapping.path = path;
  h.recorder.handle(mapping);
  // The child gets no mapping event of its own: its name and image at time 4 must come from the
  // parent.
  h.recorder.handle(EventTask{false, kChild, kParent, kChild, kParent, 3});
  h.recorder.handle(Stacked(EventSource::kCpuClock, kChild, 4, 0x555500001000));
  // An exec drops what the fork handed down, so the sample at time 6 has a new name, a new
  // generation and no images.
  h.recorder.handle(EventComm{kChild, kChild, 5, "child", true});
  h.recorder.handle(Stacked(EventSource::kSleep, kChild, 6, 0x7f0000001000));
  EventSample kthread = Stacked(EventSource::kCpuClock, 5'000'009, 7, 0);
  kthread.kernelThread = true;
  h.recorder.handle(kthread);

  ASSERT_EQ(h.records.size(), 3u);
  const Recorded& forked = h.records[0];
  EXPECT_EQ(forked.sample.processName, "parent");
  ASSERT_EQ(forked.task.infos->images.size(), 1u);
  EXPECT_EQ(forked.task.infos->images[0].path, path);
  EXPECT_EQ(forked.task.infos->pid, kChild);
  const Recorded& execed = h.records[1];
  EXPECT_EQ(execed.sample.kind, kKvMicrokestromTimer);
  EXPECT_EQ(execed.sample.processName, "child");
  EXPECT_NE(execed.sample.execGeneration, forked.sample.execGeneration);
  EXPECT_EQ(execed.task.infos->execGeneration, execed.sample.execGeneration);
  EXPECT_TRUE(execed.task.infos->images.empty());
  const Recorded& kernel = h.records[2];
  EXPECT_EQ(kernel.sample.pid, 0);
  EXPECT_EQ(kernel.sample.execGeneration, 0u);
  EXPECT_EQ(kernel.sample.tid, 5'000'009u);
  EXPECT_TRUE(kernel.sample.userFrames.empty());
  // For a kernel thread both sets are one shared object, compared here by pointer.
  EXPECT_EQ(kernel.task.infos, kernel.kernel.infos);
}

}  // namespace
}  // namespace qorrin
