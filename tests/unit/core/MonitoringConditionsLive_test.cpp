// The process conditions against real fixture processes: who traces them,
// how they are stopped, which cgroup holds them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/MonitoringConditions.h"
#include "platform/kestrom/ProcFs.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace {

using kestromtest::FixtureProcess;

std::unique_ptr<FixtureProcess> StartFixture() {
  return FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {"nanosleep"});
}

ConditionsPreventingSubmission Check(pid_t pid, std::uint64_t mask, OtherConditions& other) {
  return CheckMonitoringConditions(pid, "test event", mask, other);
}

bool Debugged(pid_t pid) {
  OtherConditions other = 0;
  return (Check(pid, 0, other) & HvConditionBeingDebugged) != 0;
}

bool Suspended(pid_t pid) {
  OtherConditions other = 0;
  return (Check(pid, 0, other) & HvConditionSuspended) != 0;
}

// ---- tracers ----

// A process of another program's standing that seizes the target and holds
// it until it goes: a grandchild (so not a child of this process) or a child
// (a copy of this program, as a halvork child that ptraces its targets is).
class TracerProcess {
 public:
  enum class Kind { kGrandchild, kChild };

  // Nothing when the seize is refused.
  static std::unique_ptr<TracerProcess> start(pid_t target, Kind kind) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    pid_t child = ::fork();
    if (child < 0) return nullptr;
    if (child == 0) {
      ::close(ready[0]);
      if (kind == Kind::kGrandchild && ::fork() != 0) ::_exit(0);
      char result = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &result, 1);
      for (;;) ::pause();  // ended by SIGKILL, which detaches
    }
    ::close(ready[1]);
    if (kind == Kind::kGrandchild) {
      int status = 0;
      ::waitpid(child, &status, 0);
    }
    char result = 'n';
    bool told = ::read(ready[0], &result, 1) == 1;
    ::close(ready[0]);
    std::unique_ptr<TracerProcess> tracer(new TracerProcess());
    tracer->target_ = target;
    tracer->child_ = kind == Kind::kChild ? child : -1;
    if (told && result == 'y') tracer->tracer_ = kestromtest::TracerPidOf(target);
    if (tracer->tracer_ <= 0) return nullptr;
    return tracer;
  }

  ~TracerProcess() {
    if (tracer_ > 0) ::kill(tracer_, SIGKILL);
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
    // The kernel detaches a dead tracer's tracees; wait until it has.
    for (int tries = 0; tries < 2000 && kestromtest::TracerPidOf(target_) != 0; ++tries) ::usleep(1000);
  }

 private:
  TracerProcess() = default;
  pid_t target_ = -1;
  pid_t child_ = -1;
  pid_t tracer_ = -1;
};

// A second thread of this process that seizes the target (and, when asked,
// holds it in a tracing stop) until released; only the tracing thread may
// let it go again.
class TracerThread {
 public:
  TracerThread(pid_t target, bool interrupt) : target_(target) {
    thread_ = std::thread([this, interrupt] { run(interrupt); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::kStarting; });
  }
  ~TracerThread() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return state_ == State::kHolding;
  }

 private:
  enum class State { kStarting, kHolding, kRefused };

  void run(bool interrupt) {
    bool seized = ::ptrace(PTRACE_SEIZE, target_, nullptr, nullptr) == 0;
    bool stopped =
        seized && interrupt && ::ptrace(PTRACE_INTERRUPT, target_, nullptr, nullptr) == 0 && awaitStop();
    {
      std::lock_guard lock(mutex_);
      state_ = seized && (stopped || !interrupt) ? State::kHolding : State::kRefused;
    }
    changed_.notify_all();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
    if (!seized) return;
    // Only a stopped tracee can be detached.
    if (!stopped && (::ptrace(PTRACE_INTERRUPT, target_, nullptr, nullptr) != 0 || !awaitStop())) return;
    ::ptrace(PTRACE_DETACH, target_, nullptr, nullptr);
  }
  bool awaitStop() {
    int status = 0;
    return ::waitpid(target_, &status, __WALL) == target_ && WIFSTOPPED(status);
  }

  pid_t target_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  bool released_ = false;
};

TEST(MonitoringConditionsLive, OnlyATracerOutsideThisProcessAndItsChildrenIsADebugger) {
  struct Case {
    const char* name;
    std::optional<TracerProcess::Kind> process;  // else a thread of this process
    bool debugged;
  };
  const Case kCases[] = {
      {"traced by another process", TracerProcess::Kind::kGrandchild, true},
      {"traced by a child running this program", TracerProcess::Kind::kChild, false},
      {"seized by a thread of this process while it asks", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fixture = StartFixture();
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    EXPECT_FALSE(Debugged(pid));
    std::unique_ptr<TracerProcess> process;
    std::unique_ptr<TracerThread> thread;
    if (c.process) {
      process = TracerProcess::start(pid, *c.process);
      if (!process) GTEST_SKIP() << "ptrace refused";
    } else {
      thread = std::make_unique<TracerThread>(pid, false);
      if (!thread->holding()) GTEST_SKIP() << "ptrace refused";
    }
    EXPECT_EQ(Debugged(pid), c.debugged);
  }
}

TEST(MonitoringConditionsLive, ADebuggedProcessIsOnlyRecordedForAnExhaustionEvent) {
  auto fixture = StartFixture();
  ASSERT_TRUE(fixture);
  auto tracer = TracerProcess::start(fixture->pid(), TracerProcess::Kind::kGrandchild);
  if (!tracer) GTEST_SKIP() << "ptrace refused";
  OtherConditions other = 0;
  EXPECT_EQ(Check(fixture->pid(), kResourceEventIgnoreMask, other), HvConditionBeingDebugged);
  EXPECT_EQ(other & HvConditionBeingDebugged, 0u);
  EXPECT_EQ(Check(fixture->pid(), kExhaustionEventIgnoreMask, other), 0u);
  EXPECT_NE(other & HvConditionBeingDebugged, 0u);
}

// ---- stops ----

// Lets a stopped fixture go again however the test ends, so it can end.
struct ContinueAtEnd {
  pid_t pid;
  ~ContinueAtEnd() { ::kill(pid, SIGCONT); }
};

TEST(MonitoringConditionsLive, AJobControlStopIsASuspensionATracingStopIsNot) {
  auto fixture = StartFixture();
  ASSERT_TRUE(fixture);
  pid_t pid = fixture->pid();
  EXPECT_FALSE(Suspended(pid));
  {
    TracerThread tracer(pid, true);
    if (!tracer.holding()) GTEST_SKIP() << "ptrace refused";
    ASSERT_EQ(kestrom::ReadStat(pid, 0)->state, 't');
    EXPECT_FALSE(Suspended(pid)) << "in a tracing stop";
  }
  ContinueAtEnd continueAtEnd{pid};
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(kestromtest::AwaitState(pid, pid, "T"));
  EXPECT_TRUE(Suspended(pid)) << "stopped by SIGSTOP";
}

TEST(MonitoringConditionsLive, HalvorkIgnoreSuspensionHidesAStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process that reads the variable afresh
  auto fixture = StartFixture();
  ASSERT_TRUE(fixture);
  pid_t pid = fixture->pid();
  ContinueAtEnd continueAtEnd{pid};
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(kestromtest::AwaitState(pid, pid, "T"));
  // The child that asks is this test run again up to here, with a fixture of
  // its own, which it must let go before it exits.
  EXPECT_EXIT(
      {
        ::setenv("HALVORK_IGNORE_SUSPENSION", "", 1);
        bool suspended = Suspended(pid);
        ::kill(pid, SIGCONT);
        std::exit(suspended ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- cgroups ----

// Writes a cgroup's control file as it stands (no creating, no mode change).
bool WriteCgroupFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A cgroup of the test's own in one hierarchy, holding one process until it
// goes, when the process returns to the cgroup it came from.
class TestCgroup {
 public:
  struct Hierarchy {
    const char* name;
    const char* mount;
    bool v2;
  };

  // Nothing, with the reason, when the hierarchy is not there or refuses.
  static std::unique_ptr<TestCgroup> create(const Hierarchy& hierarchy, pid_t pid, std::string* why) {
    std::string root = hierarchy.mount;
    if (::access((root + (hierarchy.v2 ? "/cgroup.controllers" : "/tasks")).c_str(), F_OK) != 0) {
      *why = "no hierarchy mounted at " + root;
      return nullptr;
    }
    std::optional<std::string> from = CgroupPath(hierarchy, pid);
    if (!from) {
      *why = "the process is in no cgroup of " + root;
      return nullptr;
    }
    std::unique_ptr<TestCgroup> cgroup(new TestCgroup());
    cgroup->hierarchy_ = hierarchy;
    cgroup->pid_ = pid;
    cgroup->from_ = root + *from;
    cgroup->dir_ =
        root + "/halvork_conditions_test_" + std::to_string(::getpid()) + "_" + std::to_string(pid);
    if (::mkdir(cgroup->dir_.c_str(), 0755) != 0) {
      *why = "mkdir " + cgroup->dir_ + ": " + std::strerror(errno);
      cgroup->dir_.clear();
      return nullptr;
    }
    if (!WriteCgroupFile(cgroup->dir_ + "/cgroup.procs", std::to_string(pid))) {
      *why = "the cgroup at " + cgroup->dir_ + " does not take the process";
      return nullptr;
    }
    return cgroup;
  }

  ~TestCgroup() {
    if (dir_.empty()) return;
    thaw();
    (void)WriteCgroupFile(from_ + "/cgroup.procs", std::to_string(pid_));
    for (int tries = 0; tries < 2000 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++tries) ::usleep(1000);
  }

  const std::string& dir() const { return dir_; }

  // Freezes the cgroup and waits until the kernel says it is frozen.
  bool freeze() {
    if (!WriteCgroupFile(stateFile(), hierarchy_.v2 ? "1" : "FROZEN")) return false;
    for (int tries = 0; tries < 2000; ++tries) {
      std::string state = testsupport::ReadFile(hierarchy_.v2 ? dir_ + "/cgroup.events" : stateFile());
      if (hierarchy_.v2 ? state.find("frozen 1") != std::string::npos : state.rfind("FROZEN", 0) == 0)
        return true;
      ::usleep(1000);
    }
    return false;
  }
  void thaw() { (void)WriteCgroupFile(stateFile(), hierarchy_.v2 ? "0" : "THAWED"); }

 private:
  TestCgroup() = default;

  static std::optional<std::string> CgroupPath(const Hierarchy& hierarchy, pid_t pid) {
    std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cgroup");
    std::string key = hierarchy.v2 ? "0::" : ":freezer:";
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      std::size_t found = line.find(key);
      if (found != std::string::npos && (hierarchy.v2 ? found == 0 : true)) {
        std::string path = line.substr(found + key.size());
        return path == "/" ? std::string() : path;
      }
      at = end + 1;
    }
    return std::nullopt;
  }
  std::string stateFile() const { return dir_ + (hierarchy_.v2 ? "/cgroup.freeze" : "/freezer.state"); }

  Hierarchy hierarchy_{};
  pid_t pid_ = -1;
  std::string from_;
  std::string dir_;
};

// Where the capture engine and the conditions look for cgroups.
const TestCgroup::Hierarchy kHierarchies[] = {
    {"cgroup v2", "/sys/fs/cgroup", true},
    {"cgroup v2 beside v1", "/sys/fs/cgroup/unified", true},
    {"cgroup v1 freezer", "/sys/fs/cgroup/freezer", false},
};

TEST(MonitoringConditionsLive, AProcessInAFrozenCgroupIsSuspended) {
  std::string reasons;
  int frozen = 0;
  for (const TestCgroup::Hierarchy& hierarchy : kHierarchies) {
    SCOPED_TRACE(hierarchy.name);
    auto fixture = StartFixture();
    ASSERT_TRUE(fixture);
    std::string why;
    auto cgroup = TestCgroup::create(hierarchy, fixture->pid(), &why);
    if (!cgroup) {
      reasons += std::string(hierarchy.name) + ": " + why + "; ";
      continue;
    }
    EXPECT_FALSE(Suspended(fixture->pid())) << "before freezing";
    if (!cgroup->freeze()) {
      reasons += std::string(hierarchy.name) + ": does not freeze; ";
      continue;
    }
    ++frozen;
    EXPECT_TRUE(Suspended(fixture->pid()));
    cgroup->thaw();
  }
  if (frozen == 0) GTEST_SKIP() << "cgroup freezing is not available here: " << reasons;
}

TEST(MonitoringConditionsLive, TheCoalitionIdIsTheCgroupIdACaptureRecords) {
  auto fixture = StartFixture();
  ASSERT_TRUE(fixture);
  pid_t pid = fixture->pid();
  // In a v2 cgroup of its own where one can be made, so the id is no
  // hierarchy's root and no other process's.
  std::unique_ptr<TestCgroup> cgroup;
  std::string why;
  for (const TestCgroup::Hierarchy& hierarchy : kHierarchies) {
    if (hierarchy.v2 && !cgroup) cgroup = TestCgroup::create(hierarchy, pid, &why);
  }
  auto config = kestromtest::NewConfig(kestromtest::kFullFlags | KESTROM_FLAG_COALITION);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(kestromtest::CaptureInto(config.get(), pid, &bytes), 0);
  auto kestrom = kestromtest::DecodeOne(bytes);
  ASSERT_TRUE(kestrom);
  const telvar::Process* process = kestromtest::FindProcess(*kestrom, pid);
  ASSERT_TRUE(process);
  EXPECT_EQ(CoalitionIDForPid(pid), process->record.coalitionId);
  if (cgroup) {
    struct stat st {};
    ASSERT_EQ(::stat(cgroup->dir().c_str(), &st), 0);
    EXPECT_EQ(CoalitionIDForPid(pid), st.st_ino);
  }
}

}  // namespace
