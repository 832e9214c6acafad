// Live runs of the built halvork on fixture processes: the target found by
// pid or by name, the report file it announces, what the target section
// shows of the fixture's hot function, and the runs that end early or are
// refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/e2e/E2eSupport.h"

namespace {

using e2e::Contains;
using e2e::Fixture;
using e2e::HalvorkRun;
using e2e::UniqueName;

// Starts fixture processes with known names, runs halvork against them and checks three things
// together: exit status, log on standard error, and report. Most tests follow one order: the
// fixture must be ready before the run starts, and the run must have ended before its report path
// is read. Hot-function checks count samples whose lines satisfy a predicate, by symbol name in
// one test and by image offset in another. Further tests cover refused command lines and the
// targets that /proc makes ambiguous: thread ids, zombies and kernel threads.
bool NamesHotLeaf(const std::string& line) {
  return Contains(line, "fixture_hot_leaf + ");
}

// The 10 skips the newline and the nine characters of "Duration:"; strtod then passes over blanks
// and stops at whatever follows the number. A report without the line gives -1, which callers can
// tell from a real duration.
double ReportDuration(const std::string& report) {
  std::size_t at = report.find("\nDuration:");
  return at == std::string::npos ? -1 : std::strtod(report.c_str() + at + 10, nullptr);
}

TEST(LiveRun, ByPidWithSymbolsIntoTheDefaultDirectorySamplingEveryProcess) {
  E2E_REQUIRE_LIVE();
  Fixture target(UniqueName("pid"));
  Fixture other(UniqueName("other"));
  ASSERT_TRUE(target.ready() && other.ready());
  HalvorkRun run({target.pidText(), "2", "10", "-symbolicate"});
  ASSERT_EQ(run.wait(), 0) << run.err();
  std::string path = run.reportPath();
  // Without "-o" the name is built from the target's name and pid under /tmp. Being an ASSERT, it
  // also keeps the removal below from touching a path other than the expected one.
  ASSERT_EQ(path, "/tmp/" + target.name() + "_" + target.pidText() + ".halvork.txt") << run.err();
  std::string report = testsupport::ReadFile(path);
  // The report lies outside any TempDir, so the test deletes it itself once the text is in memory.
  std::filesystem::remove(path);

  EXPECT_TRUE(Contains(run.err(), "Sampling all processes for 2 seconds with 10 milliseconds"));
  EXPECT_TRUE(Contains(run.err(), "Focusing on " + target.name() + " [" + target.pidText() + "]"));
  // A line counts as hot only with both the function name and its source file, so symbols without
  // line information would not pass.
  e2e::HotCount hot = e2e::CountHot(report, target.pid(), "hv_chain", [](const std::string& line) {
    return NamesHotLeaf(line) && Contains(line, "hv_fixture_chain.c:");
  });
  EXPECT_GT(hot.threadSamples, 0) << e2e::ReportText(report);
  // More than half of the samples must be hot, compared without division: of 200 samples, 100 are
  // too few and 101 are enough.
  EXPECT_GT(hot.hotSamples * 2, hot.threadSamples) << e2e::ReportText(report);
  EXPECT_TRUE(e2e::HasProcess(report, other.pid())) << "without -onlyTarget every process is sampled";
}

TEST(LiveRun, ByNameOnlyTheTargetWithImageOffsetsAndASecondRunNumbered) {
  E2E_REQUIRE_LIVE();
  Fixture target(UniqueName("name"));
  Fixture other(UniqueName("bystander"));
  ASSERT_TRUE(target.ready() && other.ready());
  // The function's place is taken from the fixture binary itself, since this run prints image
  // offsets in place of symbol names.
  std::optional<e2e::SymbolRange> hotLeaf = e2e::FindFunction(e2e::kFixtureChain, "fixture_hot_leaf");
  ASSERT_TRUE(hotLeaf);
  testsupport::TempDir dir;

  HalvorkRun first({target.name(), "2", "10", "-onlyTarget", "-o", dir.path()});
  ASSERT_EQ(first.wait(), 0) << first.err();
  std::string base = target.name() + "_" + target.pidText();
  EXPECT_EQ(first.reportPath(), dir.file(base + ".halvork.txt"));
  EXPECT_TRUE(
      Contains(first.err(), "Sampling " + target.name() + " [" + target.pidText() + "] for 2 seconds"));
  // A single process sampled alone needs no focus line; the run with extra processes further down
  // does print one.
  EXPECT_FALSE(Contains(first.err(), "Focusing on"));
  std::string report = testsupport::ReadFile(dir.file(base + ".halvork.txt"));
  e2e::HotCount hot = e2e::CountHot(report, target.pid(), "hv_chain", [&](const std::string& line) {
    std::optional<std::uint64_t> offset = e2e::FrameOffset(line, target.name());
    // The range excludes its end: with start 0x1000 and size 0x20, offset 0x101f counts and 0x1020
    // belongs to whatever comes next.
    return offset && *offset >= hotLeaf->start && *offset < hotLeaf->start + hotLeaf->size;
  });
  EXPECT_GT(hot.threadSamples, 0) << e2e::ReportText(report);
  EXPECT_GT(hot.hotSamples * 2, hot.threadSamples) << e2e::ReportText(report);
  EXPECT_FALSE(Contains(e2e::ReportText(report), "fixture_hot_leaf")) << "symbols only with -symbolicate";
  EXPECT_FALSE(e2e::HasProcess(report, other.pid()));

  // Same target and same directory, so the plain name is already taken; the new report gets ".2"
  // and the first one stays.
  HalvorkRun second({target.name(), "1", "10", "-onlyTarget", "-o", dir.path()});
  ASSERT_EQ(second.wait(), 0) << second.err();
  EXPECT_EQ(second.reportPath(), dir.file(base + ".2.halvork.txt"));
  // The numbered file comes first because the names differ right after the dot, where '2' sorts
  // before 'h'.
  EXPECT_EQ(e2e::FilesIn(dir.path()),
            (std::vector<std::string>{base + ".2.halvork.txt", base + ".halvork.txt"}));
}

TEST(LiveRun, StdoutCarriesTheTextReportWhileTheFileGetsBoth) {
  E2E_REQUIRE_LIVE();
  Fixture target(UniqueName("out"));
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  HalvorkRun run({target.pidText(), "1", "10", "-onlyTarget", "-stdout", "-o", dir.path()});
  ASSERT_EQ(run.wait(), 0) << run.err();
  std::string out = run.out();
  EXPECT_EQ(out.rfind("Report Version:", 0), 0u) << out;
  EXPECT_TRUE(e2e::HasProcess(out, target.pid()));
  EXPECT_FALSE(e2e::HasBinaryFormat(out)) << "standard output holds the text alone";
  std::string file = testsupport::ReadFile(run.reportPath());
  EXPECT_TRUE(e2e::HasProcess(file, target.pid()));
  EXPECT_TRUE(e2e::HasBinaryFormat(file)) << "the file holds the binary format too";
}

TEST(LiveRun, ATargetThatExitsEndsTheRunEarlyAndStillGetsItsReport) {
  E2E_REQUIRE_LIVE();
  Fixture target(UniqueName("exits"));
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  // Thirty seconds are asked for, so that a run ending soon after the target can be told from one
  // that reached its time limit.
  HalvorkRun run({target.pidText(), "30", "10", "-onlyTarget", "-o", dir.path(), "-debug", "-debug"});
  ASSERT_TRUE(run.waitForLog("Sampling ")) << run.err();
  // Some samples of the target first, so the report has something to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Ended only after the log has shown sampling under way; a target gone before that would be
  // refused instead.
  target.end();
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_TRUE(Contains(run.err(), "[" + target.pidText() + "]: exited")) << run.err();
  std::string report = testsupport::ReadFile(run.reportPath());
  EXPECT_TRUE(e2e::HasProcess(report, target.pid()));
  double duration = ReportDuration(report);
  // The lower bound rejects the -1 of a missing line. The upper one leaves a slow machine plenty
  // of room beyond the half second of sampling, yet stays well below the 30 seconds requested.
  EXPECT_GE(duration, 0);
  EXPECT_LT(duration, 20) << "the run stops with the target, not at its end time";
}

TEST(LiveRun, OnlyTargetWithTwoExtraProcessesSamplesTheThree) {
  E2E_REQUIRE_LIVE();
  Fixture a(UniqueName("a"));
  Fixture b(UniqueName("b"));
  Fixture c(UniqueName("c"));
  Fixture bystander(UniqueName("d"));
  ASSERT_TRUE(a.ready() && b.ready() && c.ready() && bystander.ready());
  testsupport::TempDir dir;
  // One extra process is given by pid and the other by name, so both ways of "-p" are covered in a
  // single run.
  HalvorkRun run({a.name(), "1", "10", "-onlyTarget", "-p", b.pidText(), "-p", c.name(), "-o", dir.path()});
  ASSERT_EQ(run.wait(), 0) << run.err();
  std::string expected = "Sampling " + a.name() + " [" + a.pidText() + "], " + b.name() + " [" + b.pidText() +
                         "], and " + c.name() + " [" + c.pidText() + "] for 1 seconds";
  EXPECT_TRUE(Contains(run.err(), expected)) << run.err();
  EXPECT_TRUE(Contains(run.err(), "Focusing on " + a.name() + " [" + a.pidText() + "]"));
  std::string report = testsupport::ReadFile(run.reportPath());
  for (const Fixture* f : {&a, &b, &c}) EXPECT_TRUE(e2e::HasProcess(report, f->pid())) << f->name();
  EXPECT_FALSE(e2e::HasProcess(report, bystander.pid()));
}

TEST(LiveRun, RefusedRunsEndWithTheirStatusAndMessage) {
  // Root is enough here, without the live requirement, because each of these command lines must be
  // turned down before sampling.
  HV_REQUIRE_ROOT();
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string message;
  };
  // No fixture is started under this name, so nothing should match it.
  std::string missing = UniqueName("missing");
  const Case cases[] = {
      {{missing, "1", "10"}, 69, "Cannot find process with pid or partial name " + missing},
      {{"-noTarget", "1", "-onlyTarget", "-p", missing},
       69,
       "Cannot find process with pid or partial name " + missing},
      {{"-onlyTarget", "-sampleWithoutTarget", missing, "1"},
       64,
       "Cannot specify both -onlyTarget and -sampleWithoutTarget with less than two processes"},
      {{"-noTarget", "1", "-wait"}, 64, "Process name required when using -wait"},
      // Too big for a pid: a name, not the kernel (0) or init (1) after a wrap.
      {{"4294967296", "1"}, 69, "Cannot find process with pid or partial name 4294967296"},
      {{"4294967297", "1"}, 69, "Cannot find process with pid or partial name 4294967297"},
  };
  for (const Case& c : cases) {
    HalvorkRun run(c.words);
    EXPECT_EQ(run.wait(), c.status) << run.err();
    EXPECT_TRUE(Contains(run.err(), c.message)) << run.err();
    // An empty path means that the run announced no report.
    EXPECT_TRUE(run.reportPath().empty());
  }
}

TEST(LiveRun, AThreadIdIsNotTakenForItsProcess) {
  HV_REQUIRE_ROOT();
  Fixture target;
  ASSERT_TRUE(target.ready());
  std::string thread;
  // The task directory has one entry per thread, and the main thread's id equals the pid. Any
  // other entry is a thread id that is no process; the last one seen is kept.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + target.pidText() + "/task")) {
    if (entry.path().filename() != target.pidText()) thread = entry.path().filename();
  }
  // The fixture must have at least a second thread for this test to mean anything.
  ASSERT_FALSE(thread.empty());
  // Linux opens /proc/<tid> and accepts a signal to a thread id even though the /proc listing
  // leaves it out, so a plain existence check would take this id for a process.
  HalvorkRun run({thread, "1", "10"});
  EXPECT_EQ(run.wait(), 69) << run.err();
  EXPECT_TRUE(Contains(run.err(), "Cannot find process with pid or partial name " + thread)) << run.err();
}

// A zombie has ended, though it still answers a signal: as a target it is
// gone, unless the machine is to be sampled without it.
TEST(LiveRun, AZombieTargetIsGone) {
  E2E_REQUIRE_LIVE();
  pid_t zombie = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  // The fork returns before the child has necessarily ended, so its state is polled until it reads
  // Z. The child is not reaped until the end of the test, which keeps its pid from being reused
  // during the runs.
  std::string stat = "/proc/" + std::to_string(zombie) + "/stat";
  while (testsupport::ReadFile(stat).find(") Z ") == std::string::npos) ::usleep(1000);
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{std::to_string(zombie), "1", "10"}, 69, "no sampled process: 2 (No such file or directory)"},
      {{std::to_string(zombie), "1", "10", "-sampleWithoutTarget", "-o", dir.path()},
       0,
       "Sampling all processes"},
  };
  for (const Case& c : cases) {
    // The word count tells the cases apart in a failure: 3 for the refused run, 6 for the one
    // without a target.
    SCOPED_TRACE(c.words.size());
    HalvorkRun run(c.words);
    EXPECT_EQ(run.wait(), c.status) << run.err();
    EXPECT_TRUE(Contains(run.err(), c.message)) << run.err();
    if (c.status == 0) {
      // The test process itself must be in the report, which shows that other processes were
      // sampled although the target was gone.
      EXPECT_TRUE(e2e::HasProcess(testsupport::ReadFile(run.reportPath()), ::getpid())) << run.err();
    } else {
      EXPECT_TRUE(run.reportPath().empty());
    }
  }
  ::waitpid(zombie, nullptr, 0);
}

// Kernel threads are threads of the kernel here: one as the target reads as
// pid 0 with that thread as the target thread.
TEST(LiveRun, AKernelThreadTargetIsTheKernelWithThatThread) {
  E2E_REQUIRE_LIVE();
  std::string kernelThread;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Entries of /proc that are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testsupport::ReadFile(entry.path().string() + "/stat");
    // The command name is in parentheses and may itself hold spaces or parentheses, so fields are
    // counted from the last one. A process that ended after being listed gives no text and is
    // skipped.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Leaves the seventh field after the name, the flags. For "123 (kworker/0:1) I 2 0 0 0 -1
    // 69238880" that is 69238880, which has the tested bit set, as kernel threads do.
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    if (!field.empty() && (std::stoull(field) & 0x00200000) != 0) {
      kernelThread = name;
      break;
    }
  }
  // Containers with their own pid namespace commonly show none.
  if (kernelThread.empty()) GTEST_SKIP() << "no kernel thread is visible here";

  // Two directories, so that neither run finds the name taken and adds a number; the file names
  // can then be compared directly.
  testsupport::TempDir byThread, byKernel;
  HalvorkRun a({kernelThread, "1", "10", "-onlyTarget", "-o", byThread.path()});
  ASSERT_EQ(a.wait(), 0) << a.err();
  // Spells out what the first run has to work out from the thread id alone.
  HalvorkRun b({"0", "1", "10", "-onlyTarget", "-targetThreadID", kernelThread, "-o", byKernel.path()});
  ASSERT_EQ(b.wait(), 0) << b.err();
  const std::string announcement = "Sampling 0 [0] for 1 seconds with 10 milliseconds";
  EXPECT_TRUE(Contains(a.err(), announcement)) << a.err();
  EXPECT_TRUE(Contains(b.err(), announcement)) << b.err();
  EXPECT_EQ(std::filesystem::path(a.reportPath()).filename(),
            std::filesystem::path(b.reportPath()).filename());
  // The target thread leads the kernel's threads in both.
  char threadLine[64];
  // Reports print thread ids in hexadecimal: thread 26 gives "Thread 0x1a ". The trailing space
  // keeps it from matching 0x1ab.
  std::snprintf(threadLine, sizeof threadLine, "\nThread 0x%llx ", std::stoull(kernelThread));
  for (HalvorkRun* run : {&a, &b}) {
    std::string report = testsupport::ReadFile(run->reportPath());
    std::size_t kernel = report.find("\nProcess:            kernel [0]");
    ASSERT_NE(kernel, std::string::npos) << report;
    // Both searches start at the kernel's section, so equal positions mean that the first thread
    // listed is the target thread.
    EXPECT_EQ(report.find("\nThread 0x", kernel), report.find(threadLine, kernel)) << report;
  }
}

}  // namespace
