// Live runs on real processes through StartSamplingProcess. The targets are
// started detached (grandchildren), since the capture layer never traces the
// sampler's own children.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>

#include "core/StartSampling.h"
#include "platform/calyxon/KvMachTime.h"
#include "tests/support/TestSupport.h"

namespace {

struct Target {
  pid_t pid = -1;
  int control = -1;  // closing it ends a spinning target
  ~Target() {
    if (control >= 0) close(control);
  }
};

bool StartDetached(const std::string& mode, int milliseconds, Target* target) {
  std::string program = testsupport::BuiltProgram("hv_sampling_target");
  if (program.empty()) return false;
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
  std::string ms = std::to_string(milliseconds);
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(program.c_str(), program.c_str(), mode.c_str(), ms.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(in[0]);
  close(out[1]);
  target->control = in[1];
  char line[64] = {};
  std::size_t got = 0;
  while (got < sizeof line - 1) {
    ssize_t n = read(out[0], line + got, 1);
    if (n <= 0 || line[got] == '\n') break;
    ++got;
  }
  close(out[0]);
  return sscanf(line, "ready %d", &target->pid) == 1;
}

// Why ptrace would be refused here, or empty when it is permitted.
std::string PtraceRefusal() {
  if (geteuid() != 0) {
    std::string scope = testsupport::ReadFile("/proc/sys/kernel/yama/ptrace_scope");
    if (!scope.empty() && scope[0] != '0')
      return "ptrace of non-children refused (yama ptrace_scope " + scope + ")";
  }
  std::string scope = testsupport::ReadFile("/proc/sys/kernel/yama/ptrace_scope");
  if (!scope.empty() && scope[0] == '3') return "ptrace disabled (yama ptrace_scope 3)";
  return {};
}

struct Outcome {
  std::shared_ptr<HvSampledProcess> process;
  DoneMonitoringReason reason{};
};

// Samples the target at 10 ms until the deadline and waits for the end.
std::optional<Outcome> Sample(pid_t pid, double seconds) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto process = StartSamplingProcess(
      pid, 10000, 2, kHvSamplingModeListedProcesses, std::nullopt, 0xb,
      dispatch::Queue::Global(dispatch::Qos::kUserInitiated),
      [done](const std::shared_ptr<HvSampledProcess>& process, DoneMonitoringReason reason) {
        done->set_value({process, reason});
      },
      KvMachAbsTimeSecondsGetCurrent() + seconds);
  if (!process) return std::nullopt;
  auto future = done->get_future();
  // A bound against a hang only; nothing is measured.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

#define REQUIRE_PTRACE()                            \
  do {                                              \
    std::string refusal = PtraceRefusal();          \
    if (!refusal.empty()) HV_SKIP_OR_FAIL(refusal); \
  } while (0)

TEST(LiveSampling, ATimedRunReportsTheTargetsHotFunctionInMostSamples) {
  REQUIRE_PTRACE();
  Target target;
  ASSERT_TRUE(StartDetached("spin", 0, &target));
  std::optional<Outcome> outcome = Sample(target.pid, 1.0);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, kDoneMonitoringTimerExpired);
  HvSampledProcess& process = *outcome->process;
  ASSERT_GE(process.numSamples(), 1);

  auto options = KvSamplePrintOptions::create();
  options->setPrintHeavyStacks(true);
  process.setPrintOptions(options);
  process.setShouldSymbolicate(true);
  testsupport::TempDir dir;
  FILE* stream = fopen(dir.file("report").c_str(), "w");
  ASSERT_TRUE(process.saveReportToStream(stream));
  fclose(stream);
  std::string report = testsupport::ReadFile(dir.file("report"));

  // The hot function is the leaf of its thread (never nested in itself), so
  // the counts of the heavy-tree lines naming it add up to the samples that
  // caught it there.
  std::istringstream lines(report);
  std::string line;
  long inHotLeaf = 0;
  while (std::getline(lines, line)) {
    if (line.find("sampling_target_hot_leaf") == std::string::npos) continue;
    inHotLeaf += std::strtol(line.c_str() + line.find_first_not_of(" +!:|*"), nullptr, 10);
  }
  EXPECT_GT(inHotLeaf * 2, process.numSamples()) << report;
  EXPECT_FALSE(process.holdsTransaction());
}

TEST(LiveSampling, TheRunEndsWhenTheTargetExitsOrExecs) {
  REQUIRE_PTRACE();
  for (const char* mode : {"exit", "exec"}) {
    Target target;
    ASSERT_TRUE(StartDetached(mode, 300, &target)) << mode;
    std::optional<Outcome> outcome = Sample(target.pid, 20.0);
    ASSERT_TRUE(outcome) << mode;
    EXPECT_EQ(outcome->reason, kDoneMonitoringProcessExited) << mode;
    if (std::string(mode) == "exec") kill(target.pid, SIGKILL);
  }
}

TEST(LiveSampling, AnExitWatchOnAGoneProcessFiresAtOnce) {
  Target target;
  ASSERT_TRUE(StartDetached("exit", 0, &target));
  // Gone (or a zombie of init) before the watch is made.
  for (int i = 0;
       i < 2000 && testsupport::ReadFile("/proc/" + std::to_string(target.pid) + "/exe").size() > 0; ++i) {
    usleep(1000);
  }
  std::promise<void> fired;
  auto watch = HvProcessWatch::create(target.pid, dispatch::Queue::Global(dispatch::Qos::kDefault),
                                      std::chrono::milliseconds(10), [&] { fired.set_value(); });
  ASSERT_TRUE(watch);
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  watch->cancel();
}

}  // namespace
