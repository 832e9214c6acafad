// Signals and the time limit of a live run: an interrupt stops sampling and
// the report is still written; a repeated interrupt more than a second after
// the first ends the run with 75, one within the second does not; the time
// limit ends a long run with 75; "-siginfo" holds the report until SIGUSR1.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/E2eSupport.h"

namespace {

using e2e::Contains;
using e2e::Fixture;
using e2e::HalvorkRun;

TEST(Interrupts, AnInterruptStopsSamplingAndTheReportIsStillWritten) {
  E2E_REQUIRE_LIVE();
  Fixture target;
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  HalvorkRun run({target.pidText(), "60", "10", "-onlyTarget", "-o", dir.path()});
  ASSERT_TRUE(run.waitForLog("Sampling ")) << run.err();
  // Some samples of the target first, so the report has something to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(Contains(run.err(), "Interrupted by signal 2")) << run.err();
  EXPECT_TRUE(e2e::HasProcess(testsupport::ReadFile(run.reportPath()), target.pid())) << run.err();
}

TEST(Interrupts, ASecondInterruptEndsTheRunOnlyMoreThanASecondAfterTheFirst) {
  E2E_REQUIRE_LIVE();
  Fixture target;
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  // "-siginfo" keeps the report back, so the run is still there for the
  // later interrupts whatever the speed of the machine.
  HalvorkRun run({target.pidText(), "60", "10", "-onlyTarget", "-siginfo", "-o", dir.path()});
  ASSERT_TRUE(run.waitForLog("Sampling ")) << run.err();
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitForLog("Interrupted by signal 2")) << run.err();
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitForLog("by signal 2, not exiting")) << run.err();
  EXPECT_TRUE(Contains(run.err(), "Interrupted again after 0.")) << run.err();
  EXPECT_TRUE(run.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 75) << run.err();
  EXPECT_TRUE(Contains(run.err(), "Interrupted again by signal 2, exiting")) << run.err();
  EXPECT_TRUE(e2e::FilesIn(dir.path()).empty());
}

TEST(Interrupts, TheTimeLimitEndsALongRunBeforeAnyReport) {
  E2E_REQUIRE_LIVE();
  Fixture target;
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  HalvorkRun run({target.pidText(), "60", "10", "-onlyTarget", "-timelimit", "1", "-o", dir.path()});
  EXPECT_EQ(run.wait(), 75) << run.err();
  EXPECT_TRUE(Contains(run.err(), "Timed out, exiting")) << run.err();
  EXPECT_TRUE(e2e::FilesIn(dir.path()).empty());
}

TEST(Interrupts, SiginfoHoldsTheReportUntilSigusr1) {
  E2E_REQUIRE_LIVE();
  Fixture target;
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  HalvorkRun run({target.pidText(), "1", "10", "-onlyTarget", "-siginfo", "-o", dir.path()});
  ASSERT_TRUE(run.waitForLog("Sampling completed, waiting for SIGINFO...")) << run.err();
  EXPECT_TRUE(e2e::FilesIn(dir.path()).empty());
  EXPECT_TRUE(run.running());
  run.signal(SIGUSR1);
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(Contains(run.err(), "SIGINFO received, generating report...")) << run.err();
  EXPECT_TRUE(e2e::HasProcess(testsupport::ReadFile(run.reportPath()), target.pid()));
}

}  // namespace
