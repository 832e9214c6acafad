// Captures of real processes: the fixture runs as a grandchild of the test.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "platform/kestrom/CaptureEngine.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

std::uint64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// A full capture of one process, judged against its own reference.
kestrom::CaptureRequest FullCaptureOf(pid_t pid, kestrom::DeltaReference& reference) {
  kestrom::CaptureRequest request;
  request.flags = kFullFlags;
  request.pid = pid;
  request.configuration = &reference;
  request.reference = &reference;
  return request;
}

std::unique_ptr<FixtureProcess> StartChain(const std::vector<std::string>& args = {}) {
  return FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_chain"), args);
}

// Checks what a capture must hold about the chain fixture; returns failures
// as text so it also serves a forked child that cannot use gtest.
std::string CheckChainProcess(const telvar::Process& process, pid_t pid, const std::string& program) {
  std::string failures;
  auto fail = [&](const std::string& text) { failures += text + "\n"; };
  if (process.record.name != "hv_fixture_chai") fail("process name " + process.record.name);
  if (process.record.executablePath != program) fail("executable " + process.record.executablePath);
  if (process.threads.size() != 3) fail("thread count " + std::to_string(process.threads.size()));

  bool sawMain = false;
  for (const auto& thread : process.threads) {
    bool isMain = (thread.record.flags & telvar::kThreadIsMain) != 0;
    if (isMain != (thread.record.tid == static_cast<std::uint64_t>(pid)))
      fail("main flag of tid " + std::to_string(thread.record.tid));
    sawMain = sawMain || isMain;
  }
  if (!sawMain) fail("no main thread with tid == pid");

  Symbolizer symbols(process);
  const telvar::Thread* chain = FindThread(process, "hv_chain");
  if (!chain) {
    fail("no hv_chain thread");
  } else {
    auto names = symbols.names(chain->userStack);
    if (!HasInOrder(names, {"fixture_hot_leaf", "fixture_middle", "fixture_middle", "fixture_outer"}))
      fail("hv_chain frames: " + Joined(names));
  }
  const telvar::Thread* reader = FindThread(process, "hv_reader");
  if (!reader) {
    fail("no hv_reader thread");
  } else {
    auto names = symbols.names(reader->userStack);
    if (!HasInOrder(names, {"fixture_blocked_read"})) fail("hv_reader frames: " + Joined(names));
    if (reader->record.state != 'S') fail(std::string("hv_reader state ") + reader->record.state);
    // Just after a capture the thread may still be on its way back into its
    // sleep, when the kernel names no wait channel, and another sampler of
    // the machine may hold it stopped.
    std::string wchan;
    for (int tries = 0; tries < 1000 && (wchan.empty() || wchan == "ptrace_stop"); ++tries) {
      wchan = kestrom::ReadWaitChannel(pid, static_cast<pid_t>(reader->record.tid));
      if (wchan.empty()) ::usleep(1000);
    }
    if (reader->record.waitChannel.empty() || reader->record.waitChannel != wchan)
      fail("hv_reader waits on '" + reader->record.waitChannel + "', wchan says '" + wchan + "'");
    if (reader->kernelStack.empty()) fail("hv_reader has no kernel stack");
  }

  const telvar::ImageRecord* executable = nullptr;
  for (const auto& image : process.images)
    if (image.flags & telvar::kImageIsMainExecutable) executable = &image;
  if (!executable) {
    fail("no main executable image");
  } else {
    std::string id = ReadelfBuildId(program);
    if (!(executable->flags & telvar::kImageHasBuildId) || id.size() < 32 ||
        Hex(executable->uuid, 16) != id.substr(0, 32))
      fail("uuid " + Hex(executable->uuid, 16) + " vs build-id " + id);
  }
  return failures;
}

TEST(LiveCapture, OneProcessHoldsThreadsFramesAndImages) {
  HV_REQUIRE_ROOT();
  RetryWhileStoppedFromOutside([&](OutsideStops& watch) {
    auto fixture = StartChain();
    ASSERT_TRUE(fixture) << "fixture did not start";
    watch.follow(fixture->pid());
    Config config = NewConfig(kFullFlags);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(CaptureInto(config.get(), fixture->pid(), &bytes), 0);
    auto kestrom = DecodeOne(bytes);
    ASSERT_TRUE(kestrom);
    EXPECT_EQ(kestrom->header.requestedPid, fixture->pid());
    EXPECT_EQ(kestrom->header.captureFlags, kFullFlags);
    EXPECT_NE(kestrom->header.machAbsoluteNs, 0u);
    EXPECT_GT(kestrom->header.machContinuousNs, 0u);
    EXPECT_FALSE(kestrom->kernelImages.empty());
    ASSERT_EQ(kestrom->processes.size(), 1u);
    for (const auto& thread : kestrom->processes[0].threads)
      if (thread.userStackStop == telvar::UnwindStop::kTraced) watch.note();  // held by another just then
    EXPECT_EQ(CheckChainProcess(kestrom->processes[0], fixture->pid(),
                                testsupport::BuiltProgram("hv_fixture_chain")),
              "");
    // Its I/O counters, asked for by leaving out the no-I/O flag: it wrote its
    // ready line before the first capture, and the second capture reads them
    // again from the kept-open file.
    Config withIo = NewConfig(kFullFlags & ~KESTROM_FLAG_NO_IO_STATS);
    std::optional<telvar::IoStats> io[2];
    for (auto& counters : io) {
      std::vector<std::uint8_t> captured;
      ASSERT_EQ(CaptureInto(withIo.get(), fixture->pid(), &captured), 0);
      auto decoded = DecodeOne(captured);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(decoded->processes.size(), 1u);
      counters = decoded->processes[0].io;
      ASSERT_TRUE(counters.has_value());
    }
    EXPECT_GT(io[0]->writtenChars, 0u);
    EXPECT_GE(io[1]->writtenChars, io[0]->writtenChars);
    EXPECT_FALSE(kestrom->processes[0].io.has_value()) << "recorded although the flags said not to";

    // Nothing is left stopped or traced.
    EXPECT_EQ(TracerPidOf(fixture->pid()), 0);
    EXPECT_EQ(ThreadStates(fixture->pid()).find_first_of("tT"), std::string::npos);
  });
}

// Said by a check run where gtest cannot note it: another sampler of the
// machine held the fixture traced when it was captured.
constexpr const char* kStoppedFromOutside = "(traced by another just then)\n";

TEST(LiveCapture, AllProcessesHoldTheFixture) {
  HV_REQUIRE_ROOT();
  RetryWhileStoppedFromOutside([&](OutsideStops& watch) {
    // Inside a fresh pid namespace "all processes" are this test's own, so the
    // capture stops nothing outside it.
    std::string program = testsupport::BuiltProgram("hv_fixture_chain");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t outer = ::fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      ::close(fds[0]);
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
      pid_t init = ::fork();
      if (init == 0) {
        auto report = [&](const std::string& text) {
          (void)!::write(fds[1], text.data(), text.size());
          ::_exit(text.empty() ? 0 : 1);
        };
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
          ::_exit(77);
        auto fixture = FixtureProcess::start(program);
        if (!fixture) report("fixture did not start\n");
        Config config = NewConfig(kFullFlags);
        std::vector<std::uint8_t> bytes;
        int result = CaptureInto(config.get(), -1, &bytes);
        if (result != 0) report("capture failed: " + std::to_string(result) + "\n");
        auto all = telvar::DecodeKestroms(bytes.data(), bytes.size());
        if (!all || all->size() != 1)
          report("decode: " + (all ? "not one container" : all.status().describe()) + "\n");
        const telvar::Kestrom& kestrom = all->front();
        std::string failures;
        const telvar::Process* self = FindProcess(kestrom, ::getpid());
        if (!self)
          failures += "the capturing process is missing\n";
        else if (!(self->record.flags & telvar::kProcessNotStopped))
          failures += "the capturing process was stopped\n";
        if (!FindProcess(kestrom, 0)) failures += "no kernel process\n";
        const telvar::Process* process = FindProcess(kestrom, fixture->pid());
        if (!process) {
          failures += "fixture missing\n";
        } else {
          if (process->record.flags & telvar::kProcessTraced) failures += kStoppedFromOutside;
          failures += CheckChainProcess(*process, fixture->pid(), program);
          // Its keeper is a child of the capturing process: recorded, never stopped.
          const telvar::Process* keeper = FindProcess(kestrom, process->record.parentPid);
          if (!keeper || keeper->record.parentPid != ::getpid())
            failures += "keeper missing\n";
          else if (!(keeper->record.flags & telvar::kProcessNotStopped))
            failures += "a child was stopped\n";
          else if (!keeper->threads.empty() && keeper->threads[0].userStackStop != telvar::UnwindStop::kSelf)
            failures += "a child's stack was taken\n";
        }
        fixture.reset();
        report(failures);
      }
      int status = 0;
      ::waitpid(init, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    ::close(fds[1]);
    std::string failures;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
      failures.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(outer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) HV_SKIP_OR_FAIL("no pid namespace");
    if (failures.find(kStoppedFromOutside) != std::string::npos) watch.note();
    EXPECT_EQ(WEXITSTATUS(status), 0) << failures;
    EXPECT_EQ(failures, "");
  });
}

TEST(LiveCapture, KernelIsPidZeroWithKernelStacksOnly) {
  HV_REQUIRE_ROOT();
  Config config = NewConfig(kFullFlags);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(CaptureInto(config.get(), 0, &bytes), 0);
  auto kestrom = DecodeOne(bytes);
  ASSERT_TRUE(kestrom);
  ASSERT_EQ(kestrom->processes.size(), 1u);
  const telvar::Process& kernel = kestrom->processes[0];
  EXPECT_EQ(kernel.record.pid, 0);
  EXPECT_EQ(kernel.record.name, "kernel");
  EXPECT_TRUE(kernel.record.flags & telvar::kProcessIsKernel);
  ASSERT_FALSE(kernel.threads.empty());
  bool anyKernelStack = false;
  for (const auto& thread : kernel.threads) {
    EXPECT_TRUE(thread.record.flags & telvar::kThreadIsKernel) << thread.record.name;
    EXPECT_FALSE(thread.hasUserStack) << thread.record.name;
    anyKernelStack = anyKernelStack || !thread.kernelStack.empty();
  }
  EXPECT_TRUE(anyKernelStack);

  // Delta captures after it: kernel threads that slept are unchanged, and
  // those that ran are recorded in full, with their names.
  bool anyUnchanged = false;
  for (int round = 0; round < 3; ++round) {
    ::usleep(20000);
    (void)kestrom_config_set_flags(config.get(), kDeltaFlags);
    bytes.clear();
    ASSERT_EQ(CaptureInto(config.get(), 0, &bytes, MonotonicNs()), 0);
    auto delta = DecodeOne(bytes);
    ASSERT_TRUE(delta);
    ASSERT_EQ(delta->processes.size(), 1u);
    for (const auto& thread : delta->processes[0].threads) {
      anyUnchanged = anyUnchanged || thread.unchanged;
      if (thread.unchanged) continue;
      EXPECT_TRUE(thread.record.flags & telvar::kThreadIsKernel) << thread.record.tid;
      EXPECT_FALSE(thread.record.name.empty()) << thread.record.tid;
    }
  }
  EXPECT_TRUE(anyUnchanged);
}

TEST(LiveCapture, TracedProcessIsRecordedWithoutUserStacks) {
  HV_REQUIRE_ROOT();
  auto fixture = StartChain({"--idle"});
  ASSERT_TRUE(fixture);
  // A helper child traces the fixture and holds it until told to go.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    char byte = ::ptrace(PTRACE_SEIZE, fixture->pid(), nullptr, nullptr) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);  // the kernel detaches at exit
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  Config config = NewConfig(kFullFlags);
  std::vector<std::uint8_t> bytes;
  int result = CaptureInto(config.get(), fixture->pid(), &bytes);
  // Nothing stops a traced process's threads, so a delta capture soon after
  // finds them unchanged; it is traced all the same.
  std::uint64_t reference = MonotonicNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)kestrom_config_set_flags(config.get(), kDeltaFlags);
  std::vector<std::uint8_t> deltaBytes;
  int deltaResult = CaptureInto(config.get(), fixture->pid(), &deltaBytes, reference);
  (void)!::write(go[1], "x", 1);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);

  ASSERT_EQ(result, 0);
  auto kestrom = DecodeOne(bytes);
  ASSERT_TRUE(kestrom);
  ASSERT_EQ(kestrom->processes.size(), 1u);
  const telvar::Process& process = kestrom->processes[0];
  EXPECT_TRUE(process.record.flags & telvar::kProcessTraced);
  EXPECT_EQ(process.threads.size(), 3u);
  for (const auto& thread : process.threads) {
    EXPECT_EQ(thread.userStackStop, telvar::UnwindStop::kTraced) << thread.record.name;
    EXPECT_TRUE(thread.userStack.empty()) << thread.record.name;
  }
  ASSERT_EQ(deltaResult, 0);
  auto delta = DecodeOne(deltaBytes);
  ASSERT_TRUE(delta && delta->processes.size() == 1u);
  EXPECT_TRUE(delta->processes[0].record.flags & telvar::kProcessTraced);
}

// A process that traces the capturing one would be stopped while this one
// waits for it; the signal the stop brings this process then waits for the
// stopped tracer, and neither goes on. The capture leaves it running.
TEST(LiveCapture, TheCapturingProcessesTracerIsNotStopped) {
  HV_REQUIRE_ROOT();
  int traced[2], verdict[2];
  ASSERT_EQ(::pipe(traced), 0);
  ASSERT_EQ(::pipe(verdict), 0);
  pid_t capturer = ::fork();
  ASSERT_GE(capturer, 0);
  if (capturer == 0) {
    pid_t tracer = 0;
    if (::read(traced[0], &tracer, sizeof tracer) != sizeof tracer) ::_exit(1);
    Config config = NewConfig(kFullFlags);
    std::vector<std::uint8_t> bytes;
    char answer = 'n';
    if (CaptureInto(config.get(), tracer, &bytes) == 0) {
      auto kestrom = DecodeOne(bytes);
      const telvar::Process* process = kestrom ? FindProcess(*kestrom, tracer) : nullptr;
      answer = process && !process->threads.empty() ? 'y' : 'n';
      for (const auto& thread : process ? process->threads : std::vector<telvar::Thread>{})
        if (thread.userStackStop != telvar::UnwindStop::kSelf) answer = 's';
    }
    (void)!::write(verdict[1], &answer, 1);
    ::_exit(0);
  }
  pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    // Lets every stop of the capturer go on, passing its signals on, until it ends.
    if (::ptrace(PTRACE_SEIZE, capturer, nullptr, nullptr) != 0) ::_exit(1);
    pid_t self = ::getpid();
    (void)!::write(traced[1], &self, sizeof self);
    int status = 0;
    while (::waitpid(capturer, &status, __WALL) == capturer && WIFSTOPPED(status)) {
      int signal = (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, capturer, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    ::_exit(0);
  }
  pollfd wait{verdict[0], POLLIN, 0};
  char answer = 0;
  bool answered = ::poll(&wait, 1, 30000) == 1 && ::read(verdict[0], &answer, 1) == 1;
  if (!answered) {
    ::kill(capturer, SIGKILL);
    ::kill(tracer, SIGKILL);
  }
  for (pid_t child : {capturer, tracer}) ::waitpid(child, nullptr, 0);
  for (int fd : {traced[0], traced[1], verdict[0], verdict[1]}) ::close(fd);
  ASSERT_TRUE(answered) << "the capture of its own tracer never ended";
  EXPECT_EQ(answer, 'y') << "n: no capture of the tracer; s: a thread of it was not refused as the tracer";
}

kestrom::SchedStat SchedOf(pid_t pid, pid_t tid) {
  auto sched = kestrom::ReadSchedstat(pid, tid);
  return sched ? *sched : kestrom::SchedStat{};
}

// Times each thread of pid was switched in so far.
std::map<std::uint64_t, std::uint64_t> SwitchIns(pid_t pid) {
  std::map<std::uint64_t, std::uint64_t> counts;
  if (auto tids = kestrom::ListThreads(pid)) {
    for (pid_t tid : *tids)
      if (auto sched = kestrom::ReadSchedstat(pid, tid))
        counts[static_cast<std::uint64_t>(tid)] = sched->timeslices;
  }
  return counts;
}

// Which threads a delta capture records as unchanged, after what happened
// since the configuration's previous capture.
TEST(LiveCapture, DeltaCaptureSkipsOnlyThreadsThatHaveNotRunSinceItsOwnCapture) {
  HV_REQUIRE_ROOT();
  auto fixture = StartChain();
  ASSERT_TRUE(fixture);
  pid_t pid = fixture->pid();
  struct Case {
    const char* name;
    int between;  // 0 nothing, 1 another configuration captures, 2 this one fails
    bool expectUnchanged;
  } cases[] = {
      {"idle pause", 0, true},
      {"another configuration in between", 1, false},
      {"failed capture in between", 2, false},
  };
  // One round: a capture, the pause, perhaps something in between, a delta
  // capture. Answers how many threads it recorded as unchanged, and sets
  // disturbed when an idle thread was made to run in the pause by someone
  // else (another test capturing the whole machine stops every process).
  auto round = [&](const Case& c, std::string* seen, bool* disturbed) -> std::size_t {
    Config config = NewConfig(kFullFlags);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(CaptureInto(config.get(), pid, &bytes), 0);
    std::uint64_t reference = MonotonicNs();
    auto before = SwitchIns(pid);
    // Short, so that a sampler of the whole machine running beside the test
    // leaves some rounds alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (c.between == 1) {
      Config other = NewConfig(kFullFlags);
      std::vector<std::uint8_t> ignored;
      EXPECT_EQ(CaptureInto(other.get(), pid, &ignored), 0);
    } else if (c.between == 2) {
      std::vector<std::uint8_t> ignored;
      EXPECT_EQ(CaptureInto(config.get(), 999999999, &ignored), ENOENT);
    }
    auto after = SwitchIns(pid);
    (void)kestrom_config_set_flags(config.get(), kDeltaFlags);
    EXPECT_EQ(CaptureInto(config.get(), pid, &bytes, reference), 0);
    auto kestrom = DecodeOne(bytes);
    if (!kestrom || kestrom->processes.size() != 1 || kestrom->processes[0].threads.size() != 3) {
      ADD_FAILURE() << "not one process of three threads";
      return 0;
    }
    const telvar::Process& process = kestrom->processes[0];
    std::size_t unchanged = 0;
    *disturbed = false;
    for (const auto& thread : process.threads) {
      *seen += std::to_string(thread.record.tid) +
               (thread.unchanged ? " unchanged, " : " " + thread.record.name + " in full, ");
      if (thread.unchanged) ++unchanged;
      // Switched in twice more than the reference capture left it: it ran
      // after the reference whatever that capture did to it, so it is never
      // unchanged. (Once more can still be the way back from that capture's stop.)
      std::uint64_t ran = after[thread.record.tid] - before[thread.record.tid];
      if (ran >= kestrom::kSwitchesPerStop) {
        EXPECT_FALSE(thread.unchanged) << "tid " << thread.record.tid << " ran";
      }
      if (ran != 0 && thread.record.name != "hv_chain") *disturbed = true;
    }
    // The busy thread is recorded in full; without its user stack only when
    // someone else held it stopped just then.
    const telvar::Thread* chain = FindThread(process, "hv_chain");
    EXPECT_TRUE(chain && !chain->unchanged) << "the busy thread is recorded in full";
    if (chain && chain->userStack.empty()) {
      EXPECT_NE(chain->userStackStop, telvar::UnwindStop::kComplete) << "a complete stack without frames";
      *disturbed = true;
    }
    return unchanged;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    bool disturbed = false;
    std::size_t unchanged = round(c, &seen, &disturbed);
    // A thread that did not get back to sleep before the reference capture
    // ended and was preempted on the way is recorded in full, the safe side,
    // and so is one someone else made to run; the idle case then takes
    // another round. Nothing may ever be unchanged where it must not.
    for (int retry = 0; c.expectUnchanged && unchanged != 2 && retry < 30; ++retry) {
      seen += disturbed ? "(disturbed) | " : "| ";
      unchanged = round(c, &seen, &disturbed);
    }
    EXPECT_EQ(unchanged, c.expectUnchanged ? 2u : 0u) << seen;
  }
}

// Waits until no thread of pid is running and none was switched in over a
// few milliseconds; false when that does not happen within a few seconds.
bool WaitUntilAsleep(pid_t pid) {
  auto last = SwitchIns(pid);
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto now = SwitchIns(pid);
    bool asleep = !now.empty() && now == last;
    if (auto tids = kestrom::ListThreads(pid)) {
      for (pid_t tid : *tids) {
        auto stat = kestrom::ReadStat(pid, tid);
        asleep = asleep && stat && stat->state != 'R' && stat->state != 't';
      }
    }
    if (asleep) return true;
    last = now;
  }
  return false;
}

// A thread the reference capture resumed: it counts as unchanged exactly
// when it was switched in only for that stop.
TEST(LiveCapture, ThreadResumedByTheReferenceIsJudgedBySwitchCount) {
  HV_REQUIRE_ROOT();
  RetryWhileStoppedFromOutside([&](OutsideStops& watch) {
    auto fixture = StartChain({"--idle"});
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    watch.follow(pid);
    kestrom::CaptureEngine engine;
    kestrom::DeltaReference reference;
    kestrom::CaptureRequest request = FullCaptureOf(pid, reference);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(engine.capture(request, &bytes), 0);

    auto tids = kestrom::ListThreads(pid);
    ASSERT_TRUE(tids && tids->size() == 3);
    pid_t main = (*tids)[0], second = (*tids)[1], third = (*tids)[2];
    // The capture does not wait for the threads it stopped to sleep again;
    // the marks below are of threads back in their sleep.
    ASSERT_TRUE(WaitUntilAsleep(pid)) << "the fixture's threads never settled";
    auto& marks = reference.marks[pid];
    struct Case {
      pid_t tid;
      std::uint64_t extraSwitches;
      bool expectUnchanged;
    } cases[] = {{main, kestrom::kSwitchesPerStop, true}, {second, kestrom::kSwitchesPerStop + 1, false}};
    std::uint64_t mainSwitches = 0;
    for (const Case& c : cases) {
      auto now = kestrom::ReadSchedstat(pid, c.tid);
      ASSERT_TRUE(now);
      if (c.tid == main) mainSwitches = now->timeslices;
      kestrom::ThreadMark mark{*now, true};
      mark.sched.timeslices -= c.extraSwitches;
      mark.sched.runNs -= 1000;  // the run time of a resumed thread is not compared
      marks[{pid, c.tid}] = mark;
    }
    marks.erase({pid, third});  // never seen: recorded in full

    request.flags = kDeltaFlags;
    request.deltaTimestamp = 1;
    bytes.clear();
    ASSERT_EQ(engine.capture(request, &bytes), 0);
    // The capture stops the main thread at most once; more switches than
    // that stop explains are another's.
    if (SchedOf(pid, main).timeslices > mainSwitches + kestrom::kSwitchesPerStop) watch.note();
    auto kestrom = DecodeOne(bytes);
    ASSERT_TRUE(kestrom);
    std::map<std::uint64_t, bool> unchanged;
    for (const auto& thread : kestrom->processes.at(0).threads)
      unchanged[thread.record.tid] = thread.unchanged;
    EXPECT_TRUE(unchanged.at(static_cast<std::uint64_t>(main)));
    EXPECT_FALSE(unchanged.at(static_cast<std::uint64_t>(second)));
    EXPECT_FALSE(unchanged.at(static_cast<std::uint64_t>(third)));
  });
}

// Whether each thread of pid in a capture was recorded as unchanged, by tid.
std::map<std::uint64_t, bool> UnchangedThreads(const telvar::Kestrom& kestrom, pid_t pid) {
  std::map<std::uint64_t, bool> unchanged;
  if (const telvar::Process* process = FindProcess(kestrom, pid)) {
    for (const auto& thread : process->threads) unchanged[thread.record.tid] = thread.unchanged;
  }
  return unchanged;
}

// A delta capture of every process that the switch log covers lists nothing
// from /proc: what ran, what started and what ended since its reference
// must all show all the same, and so must a process whose parent exited.
// Every process is the test's own, in a pid namespace of its own.
TEST(LiveCapture, DeltaThroughTheSwitchLogSeesWhatRanStartedAndEnded) {
  HV_REQUIRE_ROOT();
  RetryWhileStoppedFromOutside(
      [&](OutsideStops& outside) {
        RunInPrivatePidNamespace(outside, [&](OutsideStops& watch) {
          auto idle = StartChain({"--idle"});
          auto ending = StartChain({"--idle"});
          auto orphaned = StartChain({"--idle"});
          ASSERT_TRUE(idle && ending && orphaned);
          // A busy process started after them: a sampler of the whole machine
          // beside the test stops it on each of its passes, after the others.
          auto beacon = StartChain();
          ASSERT_TRUE(beacon);
          // Waits, for a while at most, until such a pass has just ended, so the
          // steps below fit before its next pass, which would stop what the
          // captures here stopped.
          auto afterOutsidePass = [&] {
            bool stopped = false;
            for (int tries = 0; tries < 500; ++tries) {
              bool now = ThreadStates(beacon->pid()).find('t') != std::string::npos;
              if (stopped && !now) return;
              stopped = stopped || now;
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
          };
          auto tids = kestrom::ListThreads(idle->pid());
          ASSERT_TRUE(tids && tids->size() == 3);
          pid_t main = (*tids)[0], reader = (*tids)[2];

          kestrom::CaptureEngine engine;
          kestrom::DeltaReference reference;
          kestrom::CaptureRequest request;
          request.pid = -1;
          request.configuration = &reference;
          request.reference = &reference;
          auto capture = [&](bool delta) -> std::optional<telvar::Kestrom> {
            request.flags = delta ? kDeltaFlags : kFullFlags;
            request.deltaTimestamp = delta ? MonotonicNs() : 0;
            std::vector<std::uint8_t> bytes;
            if (engine.capture(request, &bytes) != 0) return std::nullopt;
            return DecodeOne(bytes);
          };
          ASSERT_TRUE(capture(false));
          // Until a delta through the log finds the fixture's blocked threads
          // unchanged: the captures before stopped them, which makes them run.
          // No pause between them: a sampler of the whole machine running beside
          // the test stops the threads soon after a capture here stopped them.
          bool settled = false;
          for (int round = 0; round < 50 && !settled; ++round) {
            afterOutsidePass();
            ASSERT_TRUE(capture(true));
            auto kestrom = capture(true);
            ASSERT_TRUE(kestrom);
            auto unchanged = UnchangedThreads(*kestrom, idle->pid());
            settled = engine.lastDeltaUsedSwitchLog() && unchanged[static_cast<std::uint64_t>(main)] &&
                      unchanged[static_cast<std::uint64_t>(reader)];
          }
          if (!engine.lastDeltaUsedSwitchLog())
            GTEST_SKIP() << "the kernel refuses cpu-wide perf events here";
          ASSERT_TRUE(settled) << "the fixture's blocked threads never came out unchanged";
          std::uint64_t mainSwitches = SchedOf(idle->pid(), main).timeslices;

          // Since that reference: one process starts, one ends, one loses its
          // parent and one thread runs. All at once, then waited for, so that it
          // fits before another sampler's next pass.
          auto started = FixtureProcess::launch(testsupport::BuiltProgram("hv_fixture_chain"), {"--idle"});
          ASSERT_TRUE(started);
          pid_t endingPid = ending->pid();
          ending->finish();
          auto keeper = kestrom::ReadStat(orphaned->pid(), 0);
          ASSERT_TRUE(keeper);
          ASSERT_EQ(::kill(keeper->parentPid, SIGKILL), 0);
          std::uint64_t readerSwitches = SchedOf(idle->pid(), reader).timeslices;
          ASSERT_EQ(::syscall(SYS_tgkill, idle->pid(), reader, SIGUSR2), 0);

          ending.reset();  // reaps its keeper, which reaps it
          std::optional<kestrom::StatInfo> adopted;
          for (int tries = 0; tries < 20000; ++tries) {
            adopted = kestrom::ReadStat(orphaned->pid(), 0);
            if (adopted && adopted->parentPid != keeper->parentPid) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          ASSERT_TRUE(adopted && adopted->parentPid != keeper->parentPid);
          for (int tries = 0; tries < 20000 && SchedOf(idle->pid(), reader).timeslices == readerSwitches;
               ++tries)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          ASSERT_TRUE(BackAsleep(idle->pid(), reader));
          for (int tries = 0; tries < 20000; ++tries) {
            auto startedTids = kestrom::ListThreads(started->pid());
            if (startedTids && startedTids->size() == 3) break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          if (SchedOf(idle->pid(), main).timeslices != mainSwitches) watch.note();  // nothing here woke it

          auto kestrom = capture(true);
          ASSERT_TRUE(kestrom);
          EXPECT_TRUE(engine.lastDeltaUsedSwitchLog());
          auto unchanged = UnchangedThreads(*kestrom, idle->pid());
          EXPECT_TRUE(unchanged.at(static_cast<std::uint64_t>(main)));
          EXPECT_FALSE(unchanged.at(static_cast<std::uint64_t>(reader))) << "it ran";
          EXPECT_EQ(FindProcess(*kestrom, endingPid), nullptr) << "it ended";
          const telvar::Process* fresh = FindProcess(*kestrom, started->pid());
          ASSERT_NE(fresh, nullptr) << "it started";
          EXPECT_EQ(fresh->threads.size(), 3u);
          for (const auto& thread : fresh->threads) EXPECT_FALSE(thread.unchanged);
          const telvar::Process* orphan = FindProcess(*kestrom, orphaned->pid());
          ASSERT_NE(orphan, nullptr);
          EXPECT_EQ(orphan->record.parentPid, adopted->parentPid);
          // This process ran, but its user stacks are never taken: its images stand
          // as the reference had them.
          const telvar::Process* self = FindProcess(*kestrom, ::getpid());
          ASSERT_NE(self, nullptr);
          EXPECT_TRUE(self->images.empty());
          EXPECT_TRUE(self->record.flags & telvar::kProcessImagesUnchanged);
        });
      },
      // Its steps from reference to check are many: another sampler's next
      // pass falls among them more often than in the tests above.
      2 * kOutsideStopAttempts);
}

TEST(LiveCapture, ConfigurationOwnsItsBufferUntilFreed) {
  HV_REQUIRE_ROOT();
  auto fixture = StartChain({"--idle"});
  ASSERT_TRUE(fixture);
  Config config = NewConfig(kFullFlags);
  ASSERT_EQ(kestrom_config_set_pid(config.get(), fixture->pid()), 0);
  ASSERT_EQ(kestrom_capture_with_config(config.get()), 0);
  EXPECT_NE(kestrom_config_get_kestrom_buffer(config.get()), nullptr);
  std::uint32_t size = kestrom_config_get_kestrom_size(config.get());
  EXPECT_GT(size, telvar::kItemHeaderSize);
  // A second capture would lose the buffer the caller may still read.
  EXPECT_EQ(kestrom_capture_with_config(config.get()), EBUSY);
  EXPECT_EQ(kestrom_config_get_kestrom_size(config.get()), size);
  ASSERT_EQ(kestrom_config_dealloc_buffer(config.get()), 0);
  EXPECT_EQ(kestrom_config_get_kestrom_buffer(config.get()), nullptr);
  EXPECT_EQ(kestrom_capture_with_config(config.get()), 0);

  // A pid that is a thread, not a process, and one that does not exist.
  ASSERT_EQ(kestrom_config_dealloc_buffer(config.get()), 0);
  std::vector<std::uint8_t> bytes;
  auto tids = kestrom::ListThreads(fixture->pid());
  ASSERT_TRUE(tids && tids->size() == 3);
  EXPECT_EQ(CaptureInto(config.get(), tids->back(), &bytes), ENOENT);
  EXPECT_EQ(CaptureInto(config.get(), 999999999, &bytes), ENOENT);
  EXPECT_EQ(kestrom_capture_with_config(nullptr), EINVAL);
}

// The user frames of the chain fixture's "hv_chain" thread in one capture
// by engine, by name; none when the capture failed.
std::vector<std::string> ChainFrames(kestrom::CaptureEngine& engine, const kestrom::CaptureRequest& request,
                                     OutsideStops& watch) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(engine.capture(request, &bytes), 0);
  auto kestrom = DecodeOne(bytes);
  const telvar::Thread* chain = kestrom ? FindThread(kestrom->processes.at(0), "hv_chain") : nullptr;
  if (!chain) {
    ADD_FAILURE() << "no chain thread captured";
    return {};
  }
  if (chain->userStackStop == telvar::UnwindStop::kTraced) watch.note();  // held by another just then
  return Symbolizer(kestrom->processes[0]).names(chain->userStack);
}

// One warm session serves capture after capture. A running thread is held
// only while its stack is copied, and walked once let go: a stack deeper
// than the first copy reaches (a few hundred kilobyte-sized frames) is still
// unwound to its outermost frame, as the copies learn how far up the walks
// read.
TEST(LiveCapture, WarmSessionIsReusedAcrossCapturesAndUnwindsWhole) {
  HV_REQUIRE_ROOT();
  const struct {
    std::vector<std::string> args;
    int deepFrames;
  } kChains[] = {{{"--idle"}, 0}, {{"--depth", "300"}, 300}};
  for (const auto& chain : kChains) {
    SCOPED_TRACE(Joined(chain.args));
    RetryWhileStoppedFromOutside([&](OutsideStops& watch) {
      auto fixture = StartChain(chain.args);
      ASSERT_TRUE(fixture);
      watch.follow(fixture->pid());
      kestrom::CaptureEngine engine;
      kestrom::DeltaReference reference;
      kestrom::CaptureRequest request = FullCaptureOf(fixture->pid(), reference);
      for (int i = 0; i < 3; ++i) {
        std::vector<std::string> names = ChainFrames(engine, request, watch);
        EXPECT_TRUE(HasInOrder(names, {"fixture_hot_leaf", "fixture_middle", "fixture_outer"}))
            << Joined(names);
        EXPECT_EQ(std::count(names.begin(), names.end(), "fixture_deep"), chain.deepFrames)
            << "capture " << i;
        EXPECT_EQ(engine.warmSessions(), 1u);
      }
      EXPECT_EQ(ThreadStates(fixture->pid()).find_first_of("tT"), std::string::npos);
    });
  }
}

// A full capture takes the user stack of a thread that has not run since the
// engine last stopped it from that unwind, without stopping it again; one
// that ran is stopped and unwound afresh.
TEST(LiveCapture, ThreadAtRestKeepsItsFramesWithoutAStop) {
  HV_REQUIRE_ROOT();
  RetryWhileStoppedFromOutside([&](OutsideStops& watch) {
    auto fixture = StartChain({"--idle"});
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    watch.follow(pid);
    kestrom::CaptureEngine engine;
    kestrom::DeltaReference reference;
    kestrom::CaptureRequest request = FullCaptureOf(pid, reference);
    auto capture = [&]() {
      std::vector<std::uint8_t> bytes;
      EXPECT_EQ(engine.capture(request, &bytes), 0);
      auto kestrom = DecodeOne(bytes);
      return kestrom ? kestrom->processes.at(0) : telvar::Process{};
    };
    auto atRest = [](const telvar::Thread* thread) {
      return thread && (thread->record.flags & telvar::kThreadUserStackAtRest) != 0;
    };

    telvar::Process first = capture();
    const telvar::Thread* reader = FindThread(first, "hv_reader");
    ASSERT_TRUE(reader);
    EXPECT_FALSE(atRest(reader));
    std::vector<std::uint64_t> readerFrames = reader->userStack;
    pid_t readerTid = static_cast<pid_t>(reader->record.tid);
    ASSERT_TRUE(BackAsleep(pid, readerTid));
    std::uint64_t last = SchedOf(pid, readerTid).timeslices;
    for (int round = 0; round < 2; ++round) {
      kestrom::SchedStat before = SchedOf(pid, readerTid);
      if (before.timeslices != last) watch.note();  // nothing of this test made it run
      telvar::Process again = capture();
      const telvar::Thread* same = FindThread(again, "hv_reader");
      EXPECT_TRUE(atRest(same)) << "round " << round;
      if (same) {
        EXPECT_EQ(same->userStack, readerFrames);
      }
      last = SchedOf(pid, readerTid).timeslices;
      EXPECT_EQ(last, before.timeslices) << "the capture stopped it";
    }

    // The main thread reads its input: woken, it is stopped and unwound again.
    telvar::Process quiet = capture();
    auto mainOf = [pid](const telvar::Process& process) -> const telvar::Thread* {
      for (const telvar::Thread& thread : process.threads)
        if (thread.record.tid == static_cast<std::uint64_t>(pid)) return &thread;
      return nullptr;
    };
    ASSERT_TRUE(mainOf(quiet));
    ASSERT_TRUE(fixture->send("x"));
    ::usleep(50000);
    telvar::Process woken = capture();
    const telvar::Thread* main = mainOf(woken);
    ASSERT_TRUE(main);
    EXPECT_FALSE(atRest(main));
    Symbolizer symbols(woken);
    EXPECT_TRUE(HasInOrder(symbols.names(main->userStack), {"main"}))
        << Joined(symbols.names(main->userStack));
  });
}

}  // namespace
}  // namespace kestromtest
