// Resource-limit events end to end: the built service started by the
// socket-activation launcher and the built statistics collector, both in
// the test's private mount and pid namespaces, a CPU-resource event sent by
// root with zelq-send for a fixture that burns CPU. The service is left to
// end by itself, so every report's telemetry has been sent by then.
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/CollectorSupport.h"
#include "tests/e2e/ServiceSupport.h"

namespace {

using namespace servicetest;
using namespace collectortest;

// The thread of the chain fixture that spins in fixture_hot_leaf.
pid_t ChainThread(pid_t pid) {
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (testsupport::ReadFile(entry.path().string() + "/comm") == "hv_chain\n")
      return std::stoi(entry.path().filename());
  }
  return -1;
}

// A CPU-resource event over the last `seconds` of the fixture's thread.
void SendCpuResource(const Programs& programs, pid_t pid, pid_t tid, double seconds) {
  const double now = static_cast<double>(UnixNow()) - kKvWallTimeEpochOffset;
  int status = -1;
  RunProgram({programs.send, "--socket", kSocket, "message=int64:3", "pid=int64:" + std::to_string(pid),
              "tid=uint64:" + std::to_string(tid), "cpu=double:" + std::to_string(seconds * 0.9),
              "duration=double:" + std::to_string(seconds), "endtime=double:" + std::to_string(now + 1),
              "cpu_limit=double:1", "duration_limit=double:" + std::to_string(seconds), "flags=uint64:0",
              "action=string:reported"},
             &status);
  EXPECT_EQ(status, 0);
}

// Holds a process as its debugger (seized: it goes on running) until it
// goes; lets it go before the process is waited for, which a traced
// process's parent could not do.
class Debugger {
 public:
  explicit Debugger(pid_t pid) : pid_(pid), attached_(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0) {}
  ~Debugger() {
    if (!attached_) return;
    // A seized tracee is detached from a stop only.
    ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
    int stopped = 0;
    ::waitpid(pid_, &stopped, __WALL);
    ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
  }
  bool attached() const { return attached_; }

 private:
  pid_t pid_;
  bool attached_;
};

std::size_t Count(const testsupport::SystemLogMessages& log, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : log.lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST(ResourceEventsEndToEnd, ACpuHogIsReportedWithItsHotFunctionAndADebuggedOneIsNot) {
  HV_REQUIRE_ROOT();
  if (!CpuWideEventsAllowed())
    HV_SKIP_OR_FAIL("the kernel refuses cpu-wide perf events (perf_event_paranoid)");
  Programs programs;
  testsupport::SystemLogMessages log = InServiceNamespaces({"/run/quennet", "/etc/quennet"}, [&] {
    RunningCollector collector;
    Service service(programs);
    std::unique_ptr<FixtureProcess> hog = FixtureProcess::start(FIXTURE_CHAIN, {"--lifetime", "120"});
    std::unique_ptr<FixtureProcess> debugged = FixtureProcess::start(FIXTURE_CHAIN, {"--lifetime", "120"});
    ASSERT_TRUE(hog && debugged);
    Debugger debugger(debugged->pid());
    ASSERT_TRUE(debugger.attached());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // microkestroms of the window

    SendCpuResource(programs, hog->pid(), ChainThread(hog->pid()), 3);
    SendCpuResource(programs, debugged->pid(), ChainThread(debugged->pid()), 3);
    std::string line;
    do {
      line = service.nextLine();
    } while (line.rfind("exited ", 0) != 0 && line != "(launcher ended)");
    EXPECT_EQ(line, "exited 0");

    std::vector<std::string> reports = ReportFiles();
    ASSERT_EQ(reports.size(), 1u) << "one report, of the hog only";
    const std::string text = testsupport::ReadFile(std::string(kCrashLogs) + "/" + reports[0]);
    EXPECT_NE(text.find("[" + std::to_string(hog->pid()) + "]"), std::string::npos) << text.substr(0, 3000);
    EXPECT_NE(text.find("fixture_hot_leaf"), std::string::npos) << text.substr(0, 6000);
    EXPECT_NE(text.find("reported"), std::string::npos);
    // Signed by the hog's heaviest stack, and read back by halvork itself.
    EXPECT_NE(text.find("Spin signature stack:"), std::string::npos) << text.substr(0, 6000);
    int status = -1;
    const std::string reparsed =
        RunProgram({e2e::kHalvork, "-i", std::string(kCrashLogs) + "/" + reports[0], "-stdout"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(reparsed.find("fixture_hot_leaf"), std::string::npos) << reparsed.substr(0, 6000);
  });
  ASSERT_EQ(log.status, 0) << AllOf(log);
  // Telemetry once per event: the hog's reported, the debugged one's with its bit.
  EXPECT_EQ(Count(log, "conditionsPreventingSubmission=0 "), 1u) << AllOf(log);
  EXPECT_EQ(Count(log, "conditionsPreventingSubmission=0x10 "), 1u) << AllOf(log);
}

}  // namespace
