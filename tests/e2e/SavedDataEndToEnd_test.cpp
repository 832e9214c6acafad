// The built halvork regenerating reports from saved data, run as a user runs
// it: trace files, raw kestrom save files, its own reports, the boot profile,
// and the files it must refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using savedatatest::AsText;
using savedatatest::Kestrom;
using savedatatest::kSecond;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with its standard output and error in files of dir and
// standard input closed, extra environment entries added.
Result RunProgram(const testsupport::TempDir& dir, std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
  static int counter = 0;
  std::string outPath = dir.file("stdout." + std::to_string(++counter));
  std::string errPath = dir.file("stderr." + std::to_string(counter));
  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(120);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result result;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = testsupport::ReadFile(outPath);
  result.err = testsupport::ReadFile(errPath);
  return result;
}

Result Halvork(const testsupport::TempDir& dir, std::vector<std::string> args,
               std::vector<std::string> env = {}) {
  args.insert(args.begin(), HALVORK_BINARY);
  return RunProgram(dir, std::move(args), std::move(env));
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string CommittedTrace() {
  return std::string(HALVORK_SOURCE_FIXTURES) + "/perfdata/perfdata_chain.perf.data";
}

// The heavy tree holds main -> chain_outer -> chain_middle -> chain_hot_leaf,
// each frame one level deeper than its caller, for the process and its
// worker thread; the process's main thread id is its pid.
void ExpectWholeChain(const std::string& report, const std::string& name) {
  EXPECT_TRUE(Contains(report, "Process:            " + name + " [")) << report;
  EXPECT_TRUE(Contains(report, "\"pd_worker\"")) << report;
  std::smatch process;
  ASSERT_TRUE(std::regex_search(report, process, std::regex("Process: +" + name + R"( \[(\d+)\])")));
  char mainThread[64];
  snprintf(mainThread, sizeof mainThread, "Thread 0x%x ",
           static_cast<unsigned>(std::stoul(process[1].str())));
  std::size_t line = report.find(mainThread);
  ASSERT_NE(line, std::string::npos) << mainThread << "\n" << report;
  EXPECT_TRUE(Contains(report.substr(line, report.find('\n', line) - line),
                       "\"" + name.substr(0, 15) + "\"  main thread"));

  std::size_t at = 0;
  std::size_t depth = 0;
  for (const char* frame : {"main + ", "chain_outer + ", "chain_middle + ", "chain_hot_leaf + "}) {
    std::size_t found = report.find(frame, at);
    ASSERT_NE(found, std::string::npos) << frame << "\n" << report;
    std::size_t lineStart = report.rfind('\n', found) + 1;
    std::size_t indent = report.find_first_not_of(" 0123456789*", lineStart) - lineStart;
    EXPECT_GT(indent, depth) << frame;
    depth = indent;
    at = found;
  }
}

// The per-thread trees of a report: each frame line as its depth, count,
// address and what follows the address (state, sample range), so that a
// report symbolicated on the second pass compares equal to the first.
std::string ThreadSections(const std::string& report) {
  std::size_t start = report.find("\nThread ");
  std::size_t end = report.find("\nBinary Images:");
  if (start == std::string::npos || end == std::string::npos || end < start) return {};
  std::string sections = report.substr(start, end - start);
  static const std::regex kFrame(R"(^( +\*?\d+ +)[^\n]*?(\[0x[0-9a-f]+\][^\n]*)$)", std::regex::multiline);
  return std::regex_replace(sections, kFrame, "$1$2");
}

TEST(SavedDataEndToEnd, CommittedTraceGivesTheWholeChain) {
  testsupport::TempDir dir;
  Result result = Halvork(dir, {"-i", CommittedTrace(), "-nofile"});
  ASSERT_EQ(result.status, 0) << result.err;
  ExpectWholeChain(result.out, "perfdata_chain");

  // A perf.data trace records no kestroms: with kestroms only it is refused
  // with its error, and no other reader takes it.
  Result kestromsOnly = Halvork(dir, {"-i", CommittedTrace(), "-nofile", "-kestromsOnly"});
  EXPECT_EQ(kestromsOnly.status, 65);
  EXPECT_TRUE(Contains(kestromsOnly.err, "ERROR trying to create sample store from " + CommittedTrace()))
      << kestromsOnly.err;
}

TEST(SavedDataEndToEnd, RecordedTraceOfTwoEventsGivesTheWholeChain) {
  testsupport::TempDir dir;
  std::string trace = dir.file("perf.data");
  Result recorded =
      RunProgram(dir, {"/usr/bin/perf", "record", "-g", "-e", "cpu-clock,task-clock", "-o", trace, "--",
                       std::string(HALVORK_FIXTURES) + "/hv_fixture_perfdata", "200"});
  if (recorded.status != 0) HV_SKIP_OR_FAIL("perf record is not allowed here: " + recorded.err);
  Result result = Halvork(dir, {"-i", trace, "-nofile"});
  ASSERT_EQ(result.status, 0) << result.err;
  ExpectWholeChain(result.out, "hv_fixture_perfdata");
}

// A trace without a single sample is no report of a quiet run: it fails
// with its own message, and no other reader is tried on it.
TEST(SavedDataEndToEnd, TraceWithoutSamplesFailsWithItsMessage) {
  testsupport::TempDir dir;
  std::string trace = dir.file("perf.data");
  Result recorded = RunProgram(dir, {"/usr/bin/perf", "record", "-e", "cpu-clock", "-c", "1000000000000",
                                     "-o", trace, "--", "/bin/true"});
  if (recorded.status != 0) HV_SKIP_OR_FAIL("perf record is not allowed here: " + recorded.err);
  Result result = Halvork(dir, {"-i", trace, "-nofile"});
  EXPECT_EQ(result.status, 65) << result.err;
  EXPECT_TRUE(Contains(result.err, trace + " holds no samples")) << result.err;
  EXPECT_FALSE(Contains(result.err, "Input file does not contain")) << result.err;
  EXPECT_TRUE(result.out.empty()) << result.out;
}

TEST(SavedDataEndToEnd, OwnReportIsReadBackFromItsBinaryFormat) {
  testsupport::TempDir dir;
  std::string report = dir.file("report.txt");
  ASSERT_EQ(Halvork(dir, {"-i", CommittedTrace(), "-o", report}).status, 0);

  Result again = Halvork(dir, {"-i", report, "-nofile", "-debug", "-debug", "-last", "5samples"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Contains(again.err, "Opened " + report + " via halvork binary format")) << again.err;
  EXPECT_TRUE(Contains(again.out, "Samples:            145-149 of 149")) << again.out;

  // Without its binary format the same report goes the text road, which
  // refuses that option.
  std::string text = testsupport::ReadFile(report);
  std::string textOnly = dir.file("text-only.txt");
  ASSERT_TRUE(testsupport::WriteFile(textOnly, text.substr(0, text.find("\nSummary:"))));
  Result refused = Halvork(dir, {"-i", textOnly, "-nofile", "-last", "5samples"});
  EXPECT_EQ(refused.status, 65);
  EXPECT_TRUE(Contains(refused.err, "-last samples unsupported when parsing text of halvork report"))
      << refused.err;
}

TEST(SavedDataEndToEnd, UnusableInputsAreRefusedWithTheirStatus) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.file("empty"), ""));
  ASSERT_TRUE(testsupport::WriteFile(dir.file("short"), std::string(15, 'x')));
  ASSERT_TRUE(testsupport::WriteFile(dir.file("other"), "just some notes\nwith no report in them\n"));
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> messages;
  } cases[] = {
      {"empty",
       65,
       {"isn't big enough for a telvar header (only 0 bytes)",
        "Input file does not contain a binary format"}},
      {"short",
       65,
       {"isn't big enough for a telvar header (only 15 bytes)",
        "Input file does not contain a binary format"}},
      {"other", 65, {"Input file does not contain a binary format halvork recognizes ("}},
      {"missing", 66, {"Unable to access input file ", ": 2 (No such file or directory)"}},
      {"fifo", 66, {"Unable to access input file "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = Halvork(dir, {"-i", dir.file(c.name), "-nofile"});
    EXPECT_EQ(result.status, c.status) << result.err;
    for (const std::string& message : c.messages) EXPECT_TRUE(Contains(result.err, message)) << result.err;
  }
}

// A live run saving its raw captures, with a timeline report: the raw file
// gives one sample per saved capture with the fixture's frames, and the report
// regenerated as a timeline gives the same per-thread trees.
TEST(SavedDataEndToEnd, LiveRunIsRegeneratedFromItsRawCapturesAndItsReport) {
  HV_REQUIRE_ROOT();
  testsupport::TempDir dir;
  // The machine's debug files hidden: they would give the symbolicated
  // regenerated report inlined frames of the C library that the live one,
  // unsymbolicated, cannot show.
  int status = testsupport::RunInPrivateMounts({"/var/tmp", "/usr/lib/debug"}, [&] {
    int toFixture[2];
    int fromFixture[2];
    if (pipe(toFixture) != 0 || pipe(fromFixture) != 0) return 80;
    pid_t fixture = fork();
    if (fixture == 0) {
      dup2(toFixture[0], 0);
      dup2(fromFixture[1], 1);
      close(toFixture[1]);
      close(fromFixture[0]);
      std::string program = std::string(HALVORK_FIXTURES) + "/hv_fixture_chain";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toFixture[0]);
    close(fromFixture[1]);
    char ready[64] = {};
    if (read(fromFixture[0], ready, sizeof ready - 1) <= 0) return 81;
    std::string pid = std::to_string(fixture);

    std::string live = dir.file("live.txt");
    Result run = Halvork(dir, {pid, "1", "100", "-timeline", "-o", live}, {"HALVORK_SAVE_KESTROMS=1"});
    close(toFixture[1]);
    waitpid(fixture, nullptr, 0);
    if (run.status != 0) {
      fprintf(stderr, "%s", run.err.c_str());
      return 82;
    }
    glob_t found;
    if (glob("/var/tmp/kestroms.*.buf", 0, nullptr, &found) != 0 || found.gl_pathc != 1) return 83;
    std::string raw = found.gl_pathv[0];
    globfree(&found);

    std::string liveReport = testsupport::ReadFile(live);
    std::string rawBytes = testsupport::ReadFile(raw);
    auto captures = telvar::SplitKestroms(rawBytes.data(), rawBytes.size());
    if (!captures || captures->empty()) return 84;
    Result fromRaw = Halvork(dir, {"-i", raw, "-nofile"});
    if (fromRaw.status != 0) return 85;
    std::string count = std::to_string(captures->size());
    std::string all = "Samples:            1-" + count + " of " + count + "\n";
    if (!Contains(fromRaw.out, all)) {
      fprintf(stderr, "wanted %s in\n%s", all.c_str(), fromRaw.out.c_str());
      return 86;
    }
    if (!Contains(fromRaw.out, "fixture_hot_leaf") || !Contains(fromRaw.out, "fixture_middle") ||
        !Contains(fromRaw.out, "fixture_outer")) {
      return 87;
    }

    Result regenerated = Halvork(dir, {"-i", live, "-timeline", "-nofile"});
    if (regenerated.status != 0) return 88;
    std::string before = ThreadSections(liveReport);
    std::string after = ThreadSections(regenerated.out);
    if (before.empty() || before != after) {
      fprintf(stderr, "live:\n%s\nregenerated:\n%s", before.c_str(), after.c_str());
      return 89;
    }
    return 0;
  });
  if (status == -1) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(status, 0);
}

TEST(SavedDataEndToEnd, BootProfileIsReportedAndSavedWhenPresent) {
  HV_REQUIRE_ROOT();
  testsupport::TempDir dir;
  std::string profile = AsText(Kestrom(1 * kSecond, 1, "init")) + AsText(Kestrom(2 * kSecond, 1, "init"));
  enum Setup { kAbsent, kSaved, kPlantedLink };
  for (Setup setup : {kAbsent, kSaved, kPlantedLink}) {
    SCOPED_TRACE(setup);
    int status = testsupport::RunInPrivateMounts({"/var/lib", "/var/tmp"}, [&] {
      if (setup != kAbsent) {
        std::filesystem::create_directories("/var/lib/kestrom");
        if (!testsupport::WriteFile("/var/lib/kestrom/bootprofile", profile, 0644)) return 70;
      }
      if (setup == kPlantedLink && symlink("/var/tmp/elsewhere", "/var/tmp/bootprofile.kestroms.buf") != 0)
        return 71;
      Result result = Halvork(dir, {"-bootProfile", "-nofile"}, {"HALVORK_SAVE_KESTROMS=1"});
      switch (setup) {
        case kAbsent:
          return result.status == 66 && Contains(result.err, "Unable to capture boot profile kestroms") ? 0
                                                                                                        : 72;
        case kSaved: {
          if (result.status != 0 || !Contains(result.out, "Process:            init [1]")) return 73;
          struct stat st;
          if (lstat("/var/tmp/bootprofile.kestroms.buf", &st) != 0 || (st.st_mode & 07777) != 0600) return 74;
          return testsupport::ReadFile("/var/tmp/bootprofile.kestroms.buf") == profile ? 0 : 75;
        }
        case kPlantedLink:
          if (result.status != 0 || !Contains(result.out, "Process:            init [1]")) return 76;
          if (access("/var/tmp/elsewhere", F_OK) == 0) return 77;
          return Contains(result.err, "Unable to open bootprofile kestrom file") ? 0 : 78;
      }
      return 79;
    });
    if (status == -1) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
