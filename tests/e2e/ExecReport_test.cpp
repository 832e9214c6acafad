// A process that executes another program while every process is sampled,
// as the built halvork reports it: live, from its report's binary format and
// from its raw captures. Runs in private pid and mount namespaces, so the run
// samples only this test's processes and saves its captures to a private
// /var/tmp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

const std::string kFixtures = HALVORK_FIXTURES;
const std::string kOldProgram = "hv_fixture_exec_old";
const std::string kNewProgram = "hv_fixture_exec_new";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Starts a program with standard input closed and standard output and error
// in the files named; answers its pid.
pid_t Start(std::vector<std::string> args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}) {
  pid_t child = ::fork();
  if (child != 0) return child;
  int in = ::open("/dev/null", O_RDONLY);
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || outFd < 0 || errFd < 0) ::_exit(120);
  ::dup2(in, 0);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  for (const std::string& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int Wait(pid_t child) {
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The standard output of halvork on the arguments, or what went wrong.
std::string Halvork(const testsupport::TempDir& dir, const std::vector<std::string>& args,
                    std::string* failures) {
  std::vector<std::string> words = {HALVORK_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  static int counter = 0;
  std::string out = dir.file("out." + std::to_string(++counter));
  std::string err = dir.file("err." + std::to_string(counter));
  if (Wait(Start(words, out, err)) != 0)
    *failures += "halvork -i failed: " + testsupport::ReadFile(err) + "\n";
  return testsupport::ReadFile(out);
}

// The section of one process of a report: from its "Process:" line to the next.
std::string Section(const std::string& report, const std::string& program, pid_t pid) {
  std::string heading = "\nProcess:            " + program + " [" + std::to_string(pid) + "]\n";
  std::size_t start = report.find(heading);
  if (start == std::string::npos) return {};
  std::size_t end = report.find("\nProcess:", start + heading.size());
  return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The process is two tasks: the program it ran before the exec, with its
// function and image only, and the one it ran after it, likewise.
std::string CheckReport(const std::string& what, const std::string& report, pid_t pid) {
  std::string failures;
  auto fail = [&](const std::string& text) { failures += what + ": " + text + "\n"; };
  std::size_t sections = 0;
  for (std::size_t at = report.find("\nProcess:"); at != std::string::npos;
       at = report.find("\nProcess:", at + 1)) {
    std::string line = report.substr(at + 1, report.find('\n', at + 1) - at - 1);
    if (line.ends_with(" [" + std::to_string(pid) + "]")) ++sections;
  }
  if (sections != 2) fail(std::to_string(sections) + " sections of pid " + std::to_string(pid));
  struct Side {
    const std::string& program;
    const char* function;
    const std::string& other;
    const char* otherFunction;
  } sides[] = {
      {kOldProgram, "OldProgramFunction + ", kNewProgram, "NewProgramFunction"},
      {kNewProgram, "NewProgramFunction + ", kOldProgram, "OldProgramFunction"},
  };
  for (const Side& side : sides) {
    std::string section = Section(report, side.program, pid);
    if (section.empty()) {
      fail("no section of " + side.program);
      continue;
    }
    std::size_t imagesAt = section.find("\nBinary Images:");
    std::string images = imagesAt == std::string::npos ? std::string() : section.substr(imagesAt);
    if (!Contains(section.substr(0, imagesAt), side.function)) fail(side.program + " lacks " + side.function);
    if (Contains(section, side.otherFunction)) fail(side.program + " holds " + side.otherFunction);
    if (!Contains(images, "/" + side.program + "\n")) fail(side.program + " lacks its image");
    if (Contains(images, side.other)) fail(side.program + " lists the image of " + side.other);
  }
  return failures;
}

// The number a line of the fixture gives after the word; 0 at its end.
int SaidNumber(FILE* said, const char* word) {
  char line[64];
  int number = 0;
  if (!std::fgets(line, sizeof line, said)) return 0;
  std::string format = std::string(word) + " %d";
  return std::sscanf(line, format.c_str(), &number) == 1 ? number : 0;
}

bool WaitForText(const std::string& path, const std::string& text) {
  // A bound for a run that never starts, not a measure of anything.
  for (int tries = 0; tries < 6000; ++tries) {
    if (Contains(testsupport::ReadFile(path), text)) return true;
    ::usleep(10000);
  }
  return false;
}

// In the namespaces' first process: the run, then its three reports checked.
std::string SampleAnExec(const testsupport::TempDir& dir) {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return "mount /proc\n";
  int lines[2];
  if (::pipe(lines) != 0) return "pipe\n";
  pid_t fixture = ::fork();
  if (fixture == 0) {
    ::dup2(lines[1], 1);
    std::string program = kFixtures + "/" + kOldProgram;
    std::string next = kFixtures + "/" + kNewProgram;
    ::execl(program.c_str(), program.c_str(), "--fork", next.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(lines[1]);
  FILE* said = ::fdopen(lines[0], "r");
  pid_t child = SaidNumber(said, "ready");
  if (child <= 0) return "the fixture did not start\n";

  std::string live = dir.file("live.txt");
  std::string errors = dir.file("run.err");
  pid_t run = Start({HALVORK_BINARY, "-noTarget", "4", "10", "-symbolicate", "-o", live}, dir.file("run.out"),
                    errors, {"HALVORK_SAVE_KESTROMS=1"});
  std::string failures;
  if (WaitForText(errors, "Sampling all processes")) {
    // Sampled as the program it is, then as the one it becomes.
    ::sleep(1);
    if (::kill(child, SIGUSR1) != 0 || SaidNumber(said, "new") != child)
      failures += "the fixture did not execute its next program\n";
    ::sleep(1);
  } else {
    failures += "the run did not start sampling\n";
  }
  int status = Wait(run);
  ::kill(child, SIGKILL);
  Wait(fixture);
  std::fclose(said);
  if (status != 0) return failures + "halvork: " + testsupport::ReadFile(errors) + "\n";
  if (!failures.empty()) return failures;

  glob_t found;
  if (::glob("/var/tmp/kestroms.*.buf", 0, nullptr, &found) != 0 || found.gl_pathc != 1)
    return "no raw captures\n";
  std::string raw = found.gl_pathv[0];
  ::globfree(&found);
  failures += CheckReport("live report", testsupport::ReadFile(live), child);
  failures += CheckReport("its binary format", Halvork(dir, {"-i", live, "-nofile"}, &failures), child);
  failures += CheckReport("its raw captures", Halvork(dir, {"-i", raw, "-nofile"}, &failures), child);
  return failures;
}

TEST(ExecReport, AnExecSplitsTheProcessIntoTheProgramBeforeAndTheOneAfterOnEveryRoad) {
  HV_REQUIRE_ROOT();
  testsupport::TempDir dir;
  std::string failuresFile = dir.file("failures");
  int status = testsupport::RunInPrivateMounts({"/var/tmp"}, [&] {
    if (::unshare(CLONE_NEWPID) != 0) return 77;
    pid_t init = ::fork();
    if (init == 0) {
      std::string failures = SampleAnExec(dir);
      ::_exit(testsupport::WriteFile(failuresFile, failures) && failures.empty() ? 0 : 1);
    }
    return Wait(init);
  });
  if (status == -1 || status == 77) HV_SKIP_OR_FAIL("no private pid and mount namespaces");
  EXPECT_EQ(status, 0) << testsupport::ReadFile(failuresFile);
}

}  // namespace
