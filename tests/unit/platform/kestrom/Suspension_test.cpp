// What counts as a suspended process: a job-control stop or a frozen cgroup,
// never a tracer's stop (another sampler's interrupt, a debugger holding it),
// which is a brief look at a process that is otherwise running.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

// Holds every thread of a process in ptrace-stop, as another sampler or a
// debugger would, and lets them go when it goes.
class TestTracer {
 public:
  ~TestTracer() {
    for (pid_t tid : tids_) {
      if (::ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0) continue;
      // Seized but not stopped (the hold gave up half way): only a stopped
      // tracee can be let go, and one left traced could not be reaped.
      ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      if (awaitStop(tid)) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
  }
  // Seizes every thread; false when one is refused (traced by someone else).
  bool seize(pid_t pid) {
    auto tids = kestrom::ListThreads(pid);
    if (!tids) return false;
    for (pid_t tid : *tids) {
      if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
      tids_.push_back(tid);
    }
    return true;
  }
  bool interrupt() {
    for (pid_t tid : tids_)
      if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || !awaitStop(tid)) return false;
    return true;
  }
  // Lets a SIGSTOP sent to the process take every thread into group-stop.
  bool groupStop(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    for (pid_t tid : tids_) {
      int signal = 0;
      if (!awaitStop(tid, &signal)) return false;
      // The thread the signal went to stops to deliver it first.
      if (signal == SIGSTOP && (::ptrace(PTRACE_CONT, tid, nullptr, SIGSTOP) != 0 || !awaitStop(tid)))
        return false;
    }
    return true;
  }

 private:
  // Answers the signal of a signal-delivery stop (0 for the others).
  static bool awaitStop(pid_t tid, int* deliveredSignal = nullptr) {
    int status = 0;
    if (::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) return false;
    if (deliveredSignal) *deliveredSignal = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
    return true;
  }
  std::vector<pid_t> tids_;
};

struct Hold {
  const char* name;
  bool (*hold)(TestTracer& tracer, pid_t pid);
  bool traced;
  bool suspended;
};

const Hold kHolds[] = {
    {"held by a tracer's interrupt",
     [](TestTracer& tracer, pid_t pid) { return tracer.seize(pid) && tracer.interrupt(); }, true, false},
    {"a seized process in group-stop",
     [](TestTracer& tracer, pid_t pid) { return tracer.seize(pid) && tracer.groupStop(pid); }, true, false},
    {"stopped by SIGSTOP",
     [](TestTracer&, pid_t pid) {
       if (::kill(pid, SIGSTOP) != 0) return false;
       for (pid_t tid : kestrom::ListThreads(pid).value_or(std::vector<pid_t>{}))
         if (!AwaitState(pid, tid, "T")) return false;
       return true;
     },
     false, true},
};

// A sampler running outside this test may hold the fixture just then; the
// case is made again with a new one.
constexpr int kAttempts = 3;

enum class Outcome { kDone, kDisturbed };

Outcome CaptureHeld(const Hold& hold, std::string* failures) {
  auto fixture = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {"spin"});
  if (!fixture) {
    *failures = "fixture did not start";
    return Outcome::kDone;
  }
  pid_t pid = fixture->pid();
  std::optional<telvar::Kestrom> kestrom;
  {
    TestTracer tracer;
    if (!hold.hold(tracer, pid)) return Outcome::kDisturbed;
    Config config = NewConfig(kFullFlags);
    std::vector<std::uint8_t> bytes;
    if (CaptureInto(config.get(), pid, &bytes) != 0) {
      *failures = "capture failed";
      return Outcome::kDone;
    }
    kestrom = DecodeOne(bytes);
  }
  ::kill(pid, SIGCONT);
  const telvar::Process* process = kestrom ? FindProcess(*kestrom, pid) : nullptr;
  if (!process) {
    *failures = "fixture missing from the capture";
    return Outcome::kDone;
  }
  bool traced = (process->record.flags & telvar::kProcessTraced) != 0;
  if (traced != hold.traced) return Outcome::kDisturbed;
  if (((process->record.flags & telvar::kProcessSuspended) != 0) != hold.suspended)
    *failures += "process suspended flag\n";
  if (process->threads.size() != 2)
    *failures += "thread count " + std::to_string(process->threads.size()) + "\n";
  for (const auto& thread : process->threads) {
    if (((thread.record.flags & telvar::kThreadSuspended) != 0) != hold.suspended)
      *failures += "suspended flag of " + thread.record.name + " in state " + thread.record.state + "\n";
  }
  return Outcome::kDone;
}

TEST(Suspension, OnlyJobControlStopsAreSuspensions) {
  HV_REQUIRE_ROOT();
  for (const Hold& hold : kHolds) {
    SCOPED_TRACE(hold.name);
    Outcome run = Outcome::kDisturbed;
    std::string failures;
    for (int attempt = 0; attempt < kAttempts && run == Outcome::kDisturbed; ++attempt) {
      failures.clear();
      run = CaptureHeld(hold, &failures);
    }
    EXPECT_EQ(run, Outcome::kDone) << "disturbed by another tracer in every attempt";
    EXPECT_EQ(failures, "");
  }
}

}  // namespace
}  // namespace kestromtest
