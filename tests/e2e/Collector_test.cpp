// The statistics collector end to end: the built collector started as root
// in private mount and pid namespaces where /run/quennet, /var/db and
// /etc/quennet are the test's own (its settings file is written there), the
// fixtures recorded, and what it keeps read back through the client library
// and the built halvork. In a pid namespace of its own the collector sees
// every other process of the machine as the kernel names tasks outside it
// (pid 0), so another sampler running beside the tests is none of theirs.
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <linux/magic.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/qorrin/QorrinClient.h"
#include "tests/e2e/CollectorSupport.h"

namespace {

using namespace collectortest;

// A segment's name as the store gives them (ring, then its first time stamp).
std::string StaleSegmentName() {
  return "ordinary-00000000000000000001.gz";
}

// A segment a collector wrote before the machine last booted: its stream
// information names another boot.
bool WriteOtherBootSegment(const std::string& path) {
  KvMicrokestromStreamInfo info;
  info.architecture = "x86_64";
  info.hwPageSize = info.vmPageSize = 4096;
  info.bootId.fill(0x5a);
  KvMicrokestromSample sample;
  sample.pid = 77;
  sample.tid = 77;
  sample.machAbsTime = 1;
  sample.wallTime = 1;
  std::vector<std::uint8_t> bytes;
  KvEncodeMicrokestromRecord(info, bytes);
  KvEncodeMicrokestromRecord(sample, bytes);
  gzFile gz = gzopen(path.c_str(), "wb");
  if (!gz) return false;
  bool ok = gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) == static_cast<int>(bytes.size());
  return gzclose(gz) == Z_OK && ok && ::chmod(path.c_str(), 0600) == 0;
}

void InCollectorNamespaces(const std::function<void()>& body) {
  HV_REQUIRE_ROOT();
  if (!CpuWideEventsAllowed())
    HV_SKIP_OR_FAIL("the kernel refuses cpu-wide perf events (perf_event_paranoid)");
  testsupport::SystemLogMessages log =
      servicetest::InServiceNamespaces({"/run/quennet", "/etc/quennet"}, body);
  EXPECT_EQ(log.status, 0) << servicetest::AllOf(log);
}

TEST(CollectorEndToEnd, AProcessGoneBeforeItIsReadIsReportedWithItsWholeChain) {
  InCollectorNamespaces([] {
    RunningCollector collector;
    const std::uint64_t from = UnixNow() - 1;
    std::unique_ptr<FixtureProcess> burner = FixtureProcess::start(FIXTURE_CHAIN, {"--burn", "3"});
    ASSERT_TRUE(burner);
    const pid_t pid = burner->pid();
    EXPECT_EQ(burner->readLine(), "");  // it ended
    burner.reset();

    Fetched fetched = Fetch(from, pid, kKvMicrokestromOrdinaryTypes);
    ASSERT_EQ(fetched.error, 0);
    EXPECT_EQ(fetched.streamInfos, 1u);
    EXPECT_GT(CountOf(fetched, kKvMicrokestromInterrupt, pid), 20u) << collector.log();

    testsupport::WriteFile("/var/db/.halvork_enable_symbolication", "");
    std::string report = servicetest::RunProgram(
        {HALVORK_BINARY, "-microkestroms", "-microkestroms_pid", std::to_string(pid), "-stdout"});
    // The heaviest path of the main thread, outermost first.
    std::size_t at = 0;
    for (const char* frame : {"main", "fixture_outer", "fixture_middle", "fixture_hot_leaf"}) {
      at = report.find(std::string(frame) + " + ", at);
      ASSERT_NE(at, std::string::npos) << frame << " missing or out of order in\n" << report;
    }
  });
}

TEST(CollectorEndToEnd, FileWritesGiveIoRecordsWithTheWritersFramesAndPipesOrSocketsNone) {
  const std::string disk = DiskDirectory();
  if (disk.empty()) HV_SKIP_OR_FAIL("no disk-backed directory to write to");
  InCollectorNamespaces([&disk] {
    RunningCollector collector;
    const std::uint64_t from = UnixNow() - 1;
    const std::string file = disk + "/collector-io-" + std::to_string(::getpid());
    const pid_t fileWriter = RunToEnd(FIXTURE_COLLECTOR, {"write-file", file, "50"});
    const pid_t pipeWriter = RunToEnd(FIXTURE_COLLECTOR, {"write-pipe", "50"});
    const pid_t socketWriter = RunToEnd(FIXTURE_COLLECTOR, {"write-socket", "50"});
    ::unlink(file.c_str());
    // The last crossing may wait for its stack a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(6));

    Fetched io = Fetch(from, 0, kKvMicrokestromIoTypes);
    ASSERT_EQ(io.error, 0);
    const std::size_t records = CountOf(io, kKvMicrokestromIo, fileWriter);
    EXPECT_GE(records, 4u) << collector.log();
    EXPECT_LE(records, 6u);
    EXPECT_EQ(CountOf(io, kKvMicrokestromIo, pipeWriter), 0u);
    EXPECT_EQ(CountOf(io, kKvMicrokestromIo, socketWriter), 0u);
    // Each with frames in the writer's own program.
    const KvMicrokestromImage* fixture = nullptr;
    for (const KvMicrokestromLoadInfos& infos : io.loadInfos) {
      if (infos.pid != fileWriter) continue;
      for (const KvMicrokestromImage& image : infos.images)
        if (image.path.ends_with("hv_fixture_collector")) fixture = &image;
    }
    ASSERT_NE(fixture, nullptr);
    for (const KvMicrokestromSample& s : io.samples) {
      if (s.pid != fileWriter) continue;
      EXPECT_EQ(s.ioBytes, 10u << 20);
      bool inFixture = false;
      for (std::uint64_t pc : s.userFrames)
        inFixture = inFixture || (pc >= fixture->loadAddress && pc < fixture->loadAddress + fixture->size);
      std::string frames;
      for (std::uint64_t pc : s.userFrames) frames += " " + std::to_string(pc);
      EXPECT_TRUE(inFixture) << "an I/O record without the writer's frames:" << frames << " ("
                             << s.kernelFrames.size() << " kernel frames)";
    }
  });
}

TEST(CollectorEndToEnd, SleepersGiveWakeRecordsWithinTheCapAndBusyThreadsNone) {
  InCollectorNamespaces([] {
    RunningCollector collector;
    const std::uint64_t from = UnixNow() - 1;
    const pid_t sleeper = RunToEnd(FIXTURE_COLLECTOR, {"sleep-loop", "2"});
    const pid_t switcher = RunToEnd(FIXTURE_COLLECTOR, {"switch-fast", "2"});
    std::unique_ptr<FixtureProcess> spinner = FixtureProcess::start(FIXTURE_COLLECTOR, {"spin-shared", "2"});
    ASSERT_TRUE(spinner);
    const pid_t spinnerPid = spinner->pid();
    // The second spinning thread never blocks: it spins from its start to its end.
    std::vector<pid_t> spinTids;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(spinnerPid) + "/task"))
      spinTids.push_back(std::stoi(entry.path().filename()));
    EXPECT_EQ(spinner->readLine(), "done");

    Fetched fetched = Fetch(from, 0, 0);
    ASSERT_EQ(fetched.error, 0);
    EXPECT_GE(CountOf(fetched, kKvMicrokestromTimer, sleeper), 5u) << collector.log();
    // Some 10^5 switches in 2 s, rate-bound in the kernel to sleep_hz per
    // cpu (with room for the frequency's first adjustments).
    const std::size_t cpus = static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_LE(CountOf(fetched, kKvMicrokestromTimer, switcher), 4 * 20 * 2 * cpus);
    EXPECT_GT(CountOf(fetched, kKvMicrokestromTimer, switcher), 0u);
    for (pid_t tid : spinTids) {
      if (tid == spinnerPid) continue;
      EXPECT_GT(CountOf(fetched, kKvMicrokestromInterrupt, spinnerPid, tid), 0u);
      EXPECT_EQ(CountOf(fetched, kKvMicrokestromTimer, spinnerPid, tid), 0u)
          << "a preempted thread is no sleeper";
    }
    // The collector leaves itself out.
    for (const KvMicrokestromSample& s : fetched.samples) ASSERT_NE(s.pid, collector.pid());
  });
}

TEST(CollectorEndToEnd, TheStoreIsPrivateBoundedAndServesRootOnly) {
  InCollectorNamespaces([] {
    RunningCollector collector(std::string(kTestSettings) +
                               "cpu_clock_hz = 1000\n"
                               "segment_bytes = 65536\n"
                               "ordinary_max_bytes = 262144\n");
    const double started = static_cast<double>(UnixNow()) - kKvWallTimeEpochOffset;
    // Busy processes at 1000 samples a second each, until more than the
    // bound was recorded: then the oldest segments have gone first.
    std::vector<std::unique_ptr<FixtureProcess>> burners;
    for (int i = 0; i < 3; ++i) burners.push_back(FixtureProcess::start(FIXTURE_CHAIN, {"--burn", "60"}));
    bool oldestDropped = false;
    for (int second = 0; second < 60 && !oldestDropped; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Fetched kept = Fetch(0, 0, 0);  // a read flushes
      ASSERT_EQ(kept.error, 0);
      oldestDropped = !kept.samples.empty() && kept.samples.front().wallTime > started + 1;
    }
    for (auto& burner : burners) {
      ASSERT_TRUE(burner);
      ::kill(burner->pid(), SIGKILL);
    }
    EXPECT_TRUE(oldestDropped) << collector.log();
    struct stat st {};
    ASSERT_EQ(::lstat(kStoreDirectory, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    std::uint64_t total = 0;
    std::size_t segments = 0;
    for (const auto& entry : fs::directory_iterator(kStoreDirectory)) {
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
      total += static_cast<std::uint64_t>(st.st_size);
      ++segments;
    }
    EXPECT_GT(segments, 0u);
    // The ordinary ring's bound, one open segment over it at most, and the I/O ring's few bytes.
    EXPECT_LE(total, 262144u + 2 * 65536u) << collector.log();

    // Anyone but root is refused before any request.
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(qorrin::Library::createForSystem()->present() ? 1 : 0);
    }
    EXPECT_EQ(servicetest::Wait(child), 0);
  });
}

TEST(CollectorEndToEnd, ARestartKeepsWhatWasWrittenAndDropsAnotherBootsSegments) {
  InCollectorNamespaces([] {
    const std::uint64_t from = UnixNow() - 1;
    pid_t sleeper = -1;
    {
      RunningCollector collector;
      sleeper = RunToEnd(FIXTURE_COLLECTOR, {"sleep-loop", "2"});
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past a flush
      collector.stop(SIGKILL);
    }
    // A segment of another boot, left by a collector before a reboot.
    const std::string stale = std::string(kStoreDirectory) + "/" + StaleSegmentName();
    ASSERT_TRUE(WriteOtherBootSegment(stale));

    RunningCollector collector;
    Fetched fetched = Fetch(from, sleeper, 0);
    ASSERT_EQ(fetched.error, 0);
    EXPECT_GT(CountOf(fetched, kKvMicrokestromTimer, sleeper), 0u) << collector.log();
    EXPECT_FALSE(fs::exists(stale));
  });
}

}  // namespace
