// Captures of a process that executes programs while it is captured: first
// itself again, then another program. The fixture runs as a grandchild of
// the test, so it is stopped and unwound like any other process.
#include <signal.h>
#include <time.h>
#include <unistd.h>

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

const telvar::ImageRecord* MainExecutable(const telvar::Process& process) {
  for (const auto& image : process.images)
    if (image.flags & telvar::kImageIsMainExecutable) return &image;
  return nullptr;
}

constexpr int kAttempts = 50;

bool InFunction(const telvar::Process& process, const char* function) {
  return HasInOrder(Symbolizer(process).names(process.threads[0].userStack), {function, "main"});
}

TEST(ExecCapture, EachExecIsCountedAndTheNewProgramsImagesAreRecorded) {
  HV_REQUIRE_ROOT();
  const std::string oldProgram = testsupport::BuiltProgram("hv_fixture_exec_old");
  const std::string newProgram = testsupport::BuiltProgram("hv_fixture_exec_new");
  // It executes itself first (the same file: only its address space tells
  // the exec), then the other program.
  auto fixture = FixtureProcess::start(oldProgram, {oldProgram, newProgram});
  ASSERT_TRUE(fixture) << "fixture did not start";
  const pid_t pid = fixture->pid();
  // It reads no input, so it is ended, whatever the outcome, before the
  // fixture's keeper is waited for.
  struct Ender {
    pid_t pid;
    ~Ender() { ::kill(pid, SIGKILL); }
  } ender{pid};

  struct Step {
    const char* what;
    const char* awaited;  // what the fixture says once it has executed; none: nothing is done
    std::uint64_t flags;
    std::uint32_t execs;  // since the first capture
    const std::string& program;
    const char* function;
  } steps[] = {
      {"first look", nullptr, kFullFlags, 0, oldProgram, "OldProgramFunction"},
      {"nothing happened since", nullptr, kDeltaFlags, 0, oldProgram, "OldProgramFunction"},
      {"executed itself", "ready", kDeltaFlags, 1, oldProgram, "OldProgramFunction"},
      {"executed another program", "new", kDeltaFlags, 2, newProgram, "NewProgramFunction"},
      {"a full capture after them", nullptr, kFullFlags, 2, newProgram, "NewProgramFunction"},
  };
  Config config = NewConfig(kFullFlags);
  std::uint32_t firstCount = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.awaited) {
      ASSERT_EQ(::kill(pid, SIGUSR1), 0);
      std::string line = fixture->readLine();
      ASSERT_EQ(line, std::string(step.awaited) + " " + std::to_string(pid));
    }
    (void)kestrom_config_set_flags(config.get(), step.flags);
    // Its line can arrive while it is still on its way out of the write that
    // sent it; it is captured again until it is in its function (the frames
    // are checked below either way).
    std::optional<telvar::Kestrom> kestrom;
    const telvar::Process* process = nullptr;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) ::usleep(10000);
      std::vector<std::uint8_t> bytes;
      ASSERT_EQ(CaptureInto(config.get(), pid, &bytes, step.flags == kDeltaFlags ? MonotonicNs() : 0), 0);
      kestrom = DecodeOne(bytes);
      ASSERT_TRUE(kestrom);
      process = FindProcess(*kestrom, pid);
      ASSERT_TRUE(process);
      if (process->threads.size() == 1 && InFunction(*process, step.function)) break;
    }
    if (step.execs == 0 && step.flags == kFullFlags) firstCount = process->record.execCount;
    EXPECT_EQ(process->record.execCount, firstCount + step.execs);
    EXPECT_EQ(process->record.executablePath, step.program);
    // The images are this program's, recorded afresh even by a delta capture.
    EXPECT_FALSE(process->record.flags & telvar::kProcessImagesUnchanged);
    const telvar::ImageRecord* executable = MainExecutable(*process);
    ASSERT_TRUE(executable);
    EXPECT_EQ(executable->path, step.program);
    // And its frames are named from them alone.
    ASSERT_EQ(process->threads.size(), 1u);
    const telvar::Thread& thread = process->threads[0];
    auto names = Symbolizer(*process).names(thread.userStack);
    EXPECT_TRUE(HasInOrder(names, {step.function, "main"})) << Joined(names);
  }
}

}  // namespace
}  // namespace kestromtest
