/*
 * Checks the start-up decisions in two ways. The first two tests call the argument scanners
 * directly on tables of words. The StartupRespawn tests instead run the separate probe program as
 * a real process, because re-execution, signal forwarding and exit codes can be seen only from
 * outside. Start forks and executes the probe with its output on two pipes, and Finish drains the
 * pipes and collects the status; Run joins the two for tests that need not act while the probe is
 * alive.
 */
#include "cli/Startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

// The pointers refer into the caller's strings, so the words must outlive the result and must not
// be changed while it is in use. The closing null is what execv needs; it is not part of argc.
std::vector<char*> Argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(Startup, DebugWordsLowerTheThresholdDownToZero) {
  struct Case {
    std::vector<std::string> words;
    std::int32_t level;
  };
  // The scan starts at 2 and takes off one for each whole-word match in any letter case, stopping
  // at zero: three words give 0, not -1, while "-debugx" and "-deb" count for nothing.
  std::vector<Case> cases = {
      {{"halvork"}, 2},
      {{"halvork", "-debug"}, 1},
      {{"halvork", "-Debug", "-DEBUG"}, 0},
      {{"halvork", "-debug", "-debug", "-debug"}, 0},
      {{"halvork", "-debugx", "-deb"}, 2},
      {{"-debug", "-o", "-debug"}, 0},  // the program path and option arguments count too
  };
  for (Case& c : cases) {
    auto argv = Argv(c.words);
    EXPECT_EQ(ThresholdAfterDebugScan(static_cast<int>(c.words.size()), argv.data(), 2), c.level)
        << c.words.size();
  }
}

TEST(Startup, RespawnIsAskedByEitherWordUnlessTheVariableIsOne) {
  struct Case {
    std::vector<std::string> words;
    const char* variable;
    bool respawn;
  };
  // Only the exact text "1" stops the respawn; " 1", "0" and "yes" do not. The last row shows that
  // a word standing as the argument of "-o" still asks for it.
  std::vector<Case> cases = {
      {{"halvork", "-noIPC"}, nullptr, true},       {{"halvork", "-NOIPC"}, "0", true},
      {{"halvork", "-nobootstrap"}, "yes", true},   {{"halvork", "-noIPC"}, " 1", true},
      {{"halvork", "-noIPC"}, "1", false},          {{"halvork", "-o", "x"}, nullptr, false},
      {{"halvork", "-o", "-noipc"}, nullptr, true},
  };
  for (Case& c : cases) {
    auto argv = Argv(c.words);
    EXPECT_EQ(WantsRespawn(static_cast<int>(c.words.size()), argv.data(), c.variable), c.respawn)
        << c.words[1] << " / " << (c.variable ? c.variable : "unset");
  }
}

// Runs the probe with the given arguments; answers its exit status and what
// it printed on standard output and standard error.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

class StartupRespawn : public ::testing::Test {
 protected:
  // Re-execution runs only a program the trust rule accepts, and the
  // service-role case runs it as nobody: the probe runs from a copy in a
  // directory made for both, wherever the build tree lies.
  static void SetUpTestSuite() {
    // Without root nothing is placed and probe_ stays empty; SetUp tests for root first, so that
    // case is not reported as a failed placement.
    if (::geteuid() != 0) return;
    dir_ = new testsupport::TrustedTempDir();
    probe_ = testsupport::PlaceProgram(testsupport::ProgramBesideTest("startup_probe"), dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) HV_SKIP_OR_FAIL("re-execution checks that the program is root-owned: needs root");
    ASSERT_FALSE(probe_.empty()) << "the probe could not be placed";
  }

  // The caller gets the two read ends and must close them, which Finish does through ReadAll.
  // Close-on-exec drops the child's spare pipe ends at execv, while the dup2 copies on 1 and 2
  // stay open. The parent closes its write ends, or ReadAll would never see the end of the stream.
  pid_t Start(const std::vector<std::string>& args, int* outFd, int* errFd,
              const std::function<void()>& inChild = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::unsetenv("ZELQ_NULL_BOOTSTRAP");
      // The hook runs after the redirection and the unsetenv but before execv, which keeps the
      // process id, so a pid it puts in the environment still fits the probe.
      if (inChild) inChild();
      std::vector<std::string> words = {probe_};
      words.insert(words.end(), args.begin(), args.end());
      auto argv = Argv(words);
      ::execv(probe_.c_str(), argv.data());
      ::_exit(126);
    }
    ::close(out[1]);
    ::close(err[1]);
    *outFd = out[0];
    *errFd = err[0];
    return pid;
  }

  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

  // Reads single bytes so that nothing after the newline is consumed; what follows is left in the
  // pipe for Finish.
  static std::string ReadLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  ProbeRun Finish(pid_t pid, int outFd, int errFd) {
    ProbeRun run;
    run.out = ReadAll(outFd);
    run.err = ReadAll(errFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal death becomes 128 plus the signal, so a process killed by 9 gives 137 and cannot be
    // mistaken for one that exits with 69.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  ProbeRun Run(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) {
    int out, err;
    pid_t pid = Start(args, &out, &err, inChild);
    return Finish(pid, out, err);
  }

  static inline testsupport::TrustedTempDir* dir_ = nullptr;
  static inline std::string probe_;
};

TEST_F(StartupRespawn, ChildRunsWithoutServicesAndItsStatusIsPassedOn) {
  ProbeRun run = Run({"-noIPC", "-debug", "exit", "3"});
  EXPECT_EQ(run.status, 3);
  // Start removed the variable, so the value 1 can only have been set on the way to the child.
  EXPECT_NE(run.out.find("bootstrap=1"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Re-spawning to avoid IPC"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("child halvork exited abnormally: 3"), std::string::npos) << run.err;
}

TEST_F(StartupRespawn, WithoutTheWordThereIsNoChild) {
  ProbeRun run = Run({"exit", "0"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("bootstrap=(unset)"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Re-spawning"), std::string::npos) << run.err;
}

TEST_F(StartupRespawn, AChildKilledByASignalGives69) {
  ProbeRun run = Run({"-nobootstrap", "kill", "9"});
  EXPECT_EQ(run.status, 69);
  EXPECT_NE(run.err.find("child halvork exited due to signal 9"), std::string::npos) << run.err;
}

TEST_F(StartupRespawn, TerminationSignalsAreForwardedToTheChild) {
  int out, err;
  pid_t parent = Start({"-noIPC", "wait"}, &out, &err);
  std::string first = ReadLine(out);
  ASSERT_NE(first.find("bootstrap=1"), std::string::npos) << first;
  // Waiting for "ready" makes sure the child is running before the signal is sent; otherwise
  // SIGTERM could arrive before there is a child to forward it to.
  ASSERT_EQ(ReadLine(out), "ready");
  ASSERT_EQ(::kill(parent, SIGTERM), 0);
  ProbeRun run = Finish(parent, out, err);
  // The parent survived the signal, the child died of it.
  EXPECT_EQ(run.status, 69);
  EXPECT_NE(run.err.find("child halvork exited due to signal 15"), std::string::npos) << run.err;
}

// As the service manager starts it: no arguments, socket-activation
// variables naming the process itself.
void AsManagedJob() {
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "0", 1);
}

TEST_F(StartupRespawn, ServiceRoleWithoutRootExits77Silently) {
  ProbeRun run = Run({}, [] {
    AsManagedJob();
    // Without root a niced start-up says it could not raise its priority;
    // silence is asked of the role, not of a test run under nice.
    if (::setpriority(PRIO_PROCESS, 0, 0) != 0) ::_exit(124);
    // The group goes first, since setgid would be refused once the user id is no longer root. The
    // exit codes 124 and 125 keep a failed set-up apart from the expected 77.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
  });
  EXPECT_EQ(run.status, 77);
  EXPECT_EQ(run.err, "");
  // ProbeRole prints a line as soon as it is entered, so empty output also shows that the
  // command-line role was not taken.
  EXPECT_EQ(run.out, "");
}

TEST_F(StartupRespawn, ManagedJobWithArgumentsTakesTheCommandLineRole) {
  ProbeRun run = Run({"exit", "4"}, AsManagedJob);
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.out.find("bootstrap=(unset)"), std::string::npos) << run.out;
}

}  // namespace
