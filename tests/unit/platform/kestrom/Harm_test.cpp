// Capturing a process over and over must not disturb it: no EINTR, no short
// read or write, nothing left stopped or traced.
#include <time.h>

#include <chrono>
#include <thread>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

TEST(Harm, RepeatedCapturesLeaveTheTargetUndisturbed) {
  HV_REQUIRE_ROOT();
  auto fixture = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_harm"), {"3"});
  ASSERT_TRUE(fixture) << "fixture did not start";
  pid_t pid = fixture->pid();

  // Capture every 5 ms for as long as the fixture loops, alternating full
  // and delta captures as the sampling thread does.
  Config config = NewConfig(kFullFlags);
  int captures = 0, withFrames = 0, failures = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  std::uint64_t reference = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)kestrom_config_set_flags(config.get(), captures % 2 ? kDeltaFlags : kFullFlags);
    std::vector<std::uint8_t> bytes;
    int result = CaptureInto(config.get(), pid, &bytes, captures % 2 ? reference : 0);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    reference =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
    ++captures;
    if (result != 0) {
      ++failures;
      continue;
    }
    auto all = telvar::DecodeKestroms(bytes.data(), bytes.size());
    if (!all || all->size() != 1 || all->front().processes.size() != 1) {
      ++failures;
      continue;
    }
    const telvar::Process& process = all->front().processes[0];
    if (process.threads.empty() || process.threads[0].unchanged) continue;
    Symbolizer symbols(process);
    if (HasInOrder(symbols.names(process.threads[0].userStack), {"fixture_harm_loop", "main"})) ++withFrames;
  }

  std::string verdict = fixture->readLine();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(captures, 50);
  // The captures really stopped and unwound it.
  EXPECT_GT(withFrames, captures / 4) << withFrames << " of " << captures;
  long eintr = -1, shortResults = -1, loops = -1;
  ASSERT_EQ(std::sscanf(verdict.c_str(), "eintr %ld short %ld loops %ld", &eintr, &shortResults, &loops), 3)
      << verdict;
  EXPECT_EQ(eintr, 0);
  EXPECT_EQ(shortResults, 0);
  EXPECT_GT(loops, 0);
  EXPECT_EQ(TracerPidOf(pid), 0);
  EXPECT_EQ(ThreadStates(pid).find_first_of("tT"), std::string::npos) << ThreadStates(pid);
}

}  // namespace
}  // namespace kestromtest
