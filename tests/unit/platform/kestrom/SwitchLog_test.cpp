// The switch log: parsing what the kernel writes into a cpu's ring, and on
// a live machine, which tasks it says ran.
#include "platform/kestrom/SwitchLog.h"

#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/kestrom/ProcFs.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

// A ring of the given size, records written from byte `at` on, wrapping.
class FakeRing {
 public:
  FakeRing(std::size_t size, std::uint64_t at) : bytes_(size), head_(at), tail_(at) {}
  void put(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes_[(head_ + i) % bytes_.size()] = from[i];
    head_ += size;
  }
  void putSwitch(std::uint32_t pid, std::uint32_t tid, std::uint32_t otherPid, std::uint32_t otherTid) {
    std::uint32_t words[6] = {PERF_RECORD_SWITCH_CPU_WIDE, 24u << 16, otherPid, otherTid, pid, tid};
    put(words, sizeof words);
  }
  // A record of that size (its header written whole even when it says less).
  void putRecord(std::uint32_t type, std::uint16_t size) {
    std::vector<std::uint8_t> record(std::max<std::size_t>(size, 8));
    std::uint32_t header[2] = {type, static_cast<std::uint32_t>(size) << 16};
    std::memcpy(record.data(), header, std::min<std::size_t>(size, sizeof header));
    put(record.data(), record.size());
  }
  bool read(std::vector<pid_t>* tids, std::vector<pid_t>* pids) const {
    return kestrom::ReadSwitchRecords(bytes_.data(), bytes_.size(), tail_, head_,
                                      [&](const kestrom::SwitchedTask& task) {
                                        tids->push_back(task.tid);
                                        pids->push_back(task.pid);
                                      });
  }
  std::uint64_t head() const { return head_; }
  std::uint64_t tail() const { return tail_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t head_;
  std::uint64_t tail_;
};

TEST(SwitchLog, ReadsRecordsAcrossTheRingsEndAndRefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::uint64_t start;
    void (*fill)(FakeRing&);
    bool expectComplete;
    std::vector<pid_t> expectTids;
  } cases[] = {
      {"two switches",
       0,
       [](FakeRing& ring) {
         ring.putSwitch(10, 11, 20, 20);
         ring.putSwitch(20, 20, 0, 0);
       },
       true,
       {11, 20, 20, 0}},
      {"a record split by the ring's end",
       56,
       [](FakeRing& ring) { ring.putSwitch(30, 31, 40, 42); },
       true,
       {31, 42}},
      {"other records are passed over",
       8,
       [](FakeRing& ring) {
         ring.putRecord(PERF_RECORD_COMM, 32);
         ring.putSwitch(5, 6, 7, 8);
       },
       true,
       {6, 8}},
      {"records lost",
       0,
       [](FakeRing& ring) {
         ring.putSwitch(5, 6, 7, 8);
         ring.putRecord(PERF_RECORD_LOST, 32);
       },
       false,
       {6, 8}},
      {"a record of size zero",
       0,
       [](FakeRing& ring) { ring.putRecord(PERF_RECORD_SWITCH_CPU_WIDE, 0); },
       false,
       {}},
      {"a switch record too short",
       0,
       [](FakeRing& ring) { ring.putRecord(PERF_RECORD_SWITCH_CPU_WIDE, 16); },
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRing ring(64, c.start);
    c.fill(ring);
    std::vector<pid_t> tids, pids;
    EXPECT_EQ(ring.read(&tids, &pids), c.expectComplete);
    EXPECT_EQ(tids, c.expectTids);
  }
  // A head more than a ring ahead of the tail: the kernel overwrote what
  // was not read.
  std::vector<std::uint8_t> ring(64);
  EXPECT_FALSE(
      kestrom::ReadSwitchRecords(ring.data(), ring.size(), 0, 72, [](const kestrom::SwitchedTask&) {}));
  EXPECT_FALSE(
      kestrom::ReadSwitchRecords(ring.data(), ring.size(), 8, 0, [](const kestrom::SwitchedTask&) {}));
}

TEST(SwitchLog, ParseCpuList) {
  struct Case {
    const char* text;
    std::optional<std::vector<int>> expect;
  } cases[] = {
      {"0-3\n", std::vector<int>{0, 1, 2, 3}},
      {"0,2-3,7", std::vector<int>{0, 2, 3, 7}},
      {"5", std::vector<int>{5}},
      {"", std::nullopt},
      {"3-1", std::nullopt},
      {"0-x", std::nullopt},
      {"1,,2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kestrom::ParseCpuList(c.text), c.expect) << c.text;
}

// Waits until tid has been switched in once more than before.
bool SwitchedInSince(pid_t pid, pid_t tid, std::uint64_t before) {
  for (int tries = 0; tries < 500; ++tries) {
    auto sched = kestrom::ReadSchedstat(pid, tid);
    if (sched && sched->timeslices > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Waits until tid has not been switched in for the given time, a second at
// most (what then makes it run is told apart by its switch count).
void WaitUntilQuietFor(pid_t pid, pid_t tid, std::chrono::milliseconds quiet) {
  auto start = std::chrono::steady_clock::now();
  auto last = kestrom::ReadSchedstat(pid, tid);
  auto since = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto now = kestrom::ReadSchedstat(pid, tid);
    if (!now || !last || now->timeslices != last->timeslices) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return;
    }
  }
}

TEST(SwitchLog, NamesTheTasksThatRanAndNoOther) {
  HV_REQUIRE_ROOT();
  RetryWhileStoppedFromOutside([&](OutsideStops& watch) {
    auto log = kestrom::SwitchLog::create();
    if (!log) GTEST_SKIP() << "the kernel refuses cpu-wide perf events here";
    auto fixture = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_chain"), {"--idle"});
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    watch.follow(pid);
    auto tids = kestrom::ListThreads(pid);
    ASSERT_TRUE(tids && tids->size() == 3);
    pid_t woken = (*tids)[1], idle = (*tids)[2];
    // Another sampler of the machine stops a process it has not seen yet;
    // the reader must be past that before the look begins.
    WaitUntilQuietFor(pid, idle, std::chrono::milliseconds(15));
    auto idleBefore = kestrom::ReadSchedstat(pid, idle);

    std::uint64_t before = log->advance();
    EXPECT_TRUE(log->covers(before));
    auto sched = kestrom::ReadSchedstat(pid, woken);
    ASSERT_TRUE(sched);
    ASSERT_EQ(::syscall(SYS_tgkill, pid, woken, SIGUSR2), 0);
    ASSERT_TRUE(SwitchedInSince(pid, woken, sched->timeslices));
    auto late = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_chain"), {"--idle"});
    ASSERT_TRUE(late);
    watch.follow(late->pid());
    std::uint64_t after = log->advance();
    // Nothing here makes the reader run; when it did, someone else stopped it.
    auto idleAfter = kestrom::ReadSchedstat(pid, idle);
    if (!idleBefore || !idleAfter || idleAfter->timeslices != idleBefore->timeslices) watch.note();

    EXPECT_TRUE(log->covers(before));
    EXPECT_TRUE(log->taskRanSince(woken, before));
    EXPECT_TRUE(log->groupRanSince(pid, before));
    EXPECT_TRUE(log->groupRanSince(late->pid(), before)) << "a process started since ran";
    auto groups = log->groupsRanSince(before);
    EXPECT_TRUE(std::binary_search(groups.begin(), groups.end(), late->pid()));
    // Nothing made the reader run (the fixture's chain thread sleeps a
    // second at a time, which may have ended in between; it is not checked).
    EXPECT_FALSE(log->taskRanSince(idle, before));
    EXPECT_FALSE(log->taskRanSince(woken, after)) << "nothing after the last look";
  });
}

}  // namespace
}  // namespace kestromtest
