// The shutdown stall of the built halvork, each run in private mount and pid
// namespaces with their own /proc: the walk over every process meets only
// this test's, and /var/log, /var/ruvane, /var/db and /usr/local/bin (where
// the tools are installed) are fresh, root-owned and the test's own. halvork
// runs as a child of the namespace's first process, as on a real machine.
// Checks made there are reported again in the test itself.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace {

namespace fs = std::filesystem;

constexpr char kCrashLogs[] = "/var/ruvane/Library/Logs/Lorntag";
constexpr char kStallLog[] = "/var/log/shutdown_monitor.log";
constexpr char kTools[] = "/usr/local/bin";

// Watches the fixtures of the run under way for stops from outside the
// namespace (another sampler of the machine), which would cost the run its
// user stacks.
kestromtest::OutsideStops* gOutsideStops = nullptr;

// Runs body as the first process of new pid and mount namespaces, with the
// fixed directories fresh; once more when it failed while another process
// stopped the fixtures.
void InStallNamespaces(const std::function<void()>& body) {
  HV_REQUIRE_ROOT();
  kestromtest::RetryWhileStoppedFromOutside([&](kestromtest::OutsideStops& outside) {
    kestromtest::RunInPrivatePidNamespace(outside, [&](kestromtest::OutsideStops& watch) {
      for (const char* dir : {"/var/log", "/var/ruvane", "/var/db", kTools}) {
        ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir;
      }
      gOutsideStops = &watch;
      body();
      gOutsideStops = nullptr;
    });
  });
}

void Install(const std::string& name, const std::string& from, mode_t mode = 0755) {
  std::string path = std::string(kTools) + "/" + name;
  ASSERT_TRUE(fs::copy_file(from, path, fs::copy_options::overwrite_existing)) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The fixture with a socket at DIR/ipc.sock and a "transaction" symbol; it
// holds until the object goes.
class IpcFixture {
 public:
  IpcFixture() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(FIXTURE_IPC, FIXTURE_IPC, dir_.path().c_str(), "hold", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    control_ = in[1];
    child_ = child;
    char line[128] = {};
    std::size_t got = 0;
    while (got < sizeof line - 1 && ::read(out[0], line + got, 1) == 1 && line[got] != '\n') ++got;
    ::close(out[0]);
    int reported = -1;
    if (std::sscanf(line, "ready %d", &reported) == 1 && reported == child) pid_ = child;
  }
  ~IpcFixture() {
    if (control_ >= 0) ::close(control_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::string socketPath() const { return dir_.file("ipc.sock"); }

 private:
  testsupport::TempDir dir_;
  int control_ = -1;
  pid_t child_ = -1;
  pid_t pid_ = -1;
};

// What one stall run left behind.
struct StallOutcome {
  int exitStatus = -1;
  std::string log;                           // the shutdown monitor log
  std::map<std::string, std::string> files;  // the crash-log directory
};

StallOutcome RunStall(const std::vector<std::string>& words) {
  ::umask(0);
  e2e::HalvorkRun run(words);
  StallOutcome outcome;
  outcome.exitStatus = run.wait();
  outcome.log = testsupport::ReadFile(kStallLog);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kCrashLogs, error)) {
    outcome.files[entry.path().filename()] = testsupport::ReadFile(entry.path());
  }
  return outcome;
}

// A limit of 26 s leaves one second of sampling and 25 for the tools and
// the save.
const std::vector<std::string> kStallWords = {"-shutdownstall", "0", "-timelimit", "26", "-symbolicate"};

// A stall run beside both fixtures, memgaze installed and xrk as
// installXrk leaves it; body checks what it left while the fixtures live.
void StallBesideFixtures(
    const std::function<void()>& installXrk,
    const std::function<void(const StallOutcome&, const IpcFixture&, const e2e::Fixture&)>& body,
    const std::vector<std::string>& words = kStallWords) {
  Install("memgaze", MEMGAZE_BINARY);
  installXrk();
  IpcFixture ipc;
  e2e::Fixture chain;
  ASSERT_GT(ipc.pid(), 0);
  ASSERT_TRUE(chain.ready());
  if (gOutsideStops) {
    gOutsideStops->follow(ipc.pid());
    gOutsideStops->follow(chain.pid());
  }
  body(RunStall(words), ipc, chain);
}

TEST(ShutdownStall, FilesTheSampledReportWithWhatTheToolsSaw) {
  InStallNamespaces([] {
    StallBesideFixtures(
        [] { Install("xrk", XRK_BINARY); },
        [](const StallOutcome& outcome, const IpcFixture& ipc, const e2e::Fixture& chain) {
          EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
          EXPECT_NE(outcome.log.find("Saved shutdown report"), std::string::npos) << outcome.log;
          ASSERT_EQ(outcome.files.size(), 1u);
          const auto& [name, report] = *outcome.files.begin();
          EXPECT_TRUE(name.starts_with("ShutdownStall-") && name.ends_with(".txt")) << name;
          struct stat st {};
          ASSERT_EQ(::stat((std::string(kCrashLogs) + "/" + name).c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0644u) << "under umask 0";
          EXPECT_NE(report.find("fixture_hot_leaf"), std::string::npos) << "the sampled stacks, symbolicated";
          EXPECT_NE(report.find("memgaze --addresses=.*transaction.* " + std::to_string(ipc.pid())),
                    std::string::npos);
          EXPECT_NE(report.find("hv_fixture_transaction_commit"), std::string::npos) << "memgaze's finding";
          EXPECT_NE(report.find("xrk " + std::to_string(ipc.pid())), std::string::npos);
          EXPECT_NE(report.find(ipc.socketPath()), std::string::npos) << "xrk's finding";
          EXPECT_EQ(report.find("Unable to spawn"), std::string::npos);
          EXPECT_NE(report.find("shutdown stall"), std::string::npos) << "the event";
          EXPECT_NE(report.find("(sampling started after 3 seconds)"), std::string::npos) << "the delay";
          // The fixture started later has the higher pid: its tools ran first.
          ASSERT_GT(chain.pid(), ipc.pid());
          std::size_t chainAt = report.find(" xrk " + std::to_string(chain.pid()) + "\n");
          ASSERT_NE(chainAt, std::string::npos);
          EXPECT_LT(chainAt, report.find(" xrk " + std::to_string(ipc.pid()) + "\n"));
        },
        {"-shutdownstall", "3", "-timelimit", "26", "-symbolicate"});
  });
}

TEST(ShutdownStall, AnXrkThatCannotStartIsNotedForEveryProcess) {
  struct Case {
    const char* name;
    std::function<void()> install;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [] {}, ": 2 No such file or directory"},
      {"group-writable", [] { Install("xrk", XRK_BINARY, 0775); }, ": 1 Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InStallNamespaces([&] {
      StallBesideFixtures(
          c.install, [&](const StallOutcome& outcome, const IpcFixture& ipc, const e2e::Fixture& chain) {
            EXPECT_EQ(outcome.exitStatus, 0) << outcome.log;
            ASSERT_EQ(outcome.files.size(), 1u) << "still filed";
            const std::string& report = outcome.files.begin()->second;
            for (pid_t pid : {ipc.pid(), chain.pid()}) {
              EXPECT_NE(report.find("Unable to spawn xrk for " + std::to_string(pid) + c.error),
                        std::string::npos)
                  << pid;
            }
            EXPECT_NE(report.find("hv_fixture_transaction_commit"), std::string::npos)
                << "memgaze ran all the same";
          });
    });
  }
}

TEST(ShutdownStall, AnXrkThatNeverEndsHoldsNothingBack) {
  InStallNamespaces([] {
    Install("memgaze", MEMGAZE_BINARY);
    Install("xrk", NEVER_ENDING_TOOL);
    IpcFixture ipc;
    ASSERT_GT(ipc.pid(), 0);
    StallOutcome outcome = RunStall(kStallWords);
    EXPECT_EQ(outcome.exitStatus, 0) << "filed before the time limit: " << outcome.log;
    ASSERT_EQ(outcome.files.size(), 1u);
    const std::string& report = outcome.files.begin()->second;
    EXPECT_NE(report.find("tool began for " + std::to_string(ipc.pid())), std::string::npos)
        << "what it wrote is kept";
    EXPECT_NE(report.find("for " + std::to_string(ipc.pid()) + " did not end within"), std::string::npos);
  });
}

TEST(ShutdownStall, AFileOfTheSameNameIsNeverReplaced) {
  InStallNamespaces([] {
    Install("memgaze", MEMGAZE_BINARY);
    Install("xrk", XRK_BINARY);
    // A name for every second the run may save in.
    ASSERT_TRUE(fs::create_directories(kCrashLogs));
    std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 2; t < now + 60; ++t) {
      struct tm local {};
      char date[32];
      ::localtime_r(&t, &local);
      std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &local);
      ASSERT_TRUE(
          testsupport::WriteFile(std::string(kCrashLogs) + "/ShutdownStall-" + date + ".txt", "planted"));
    }
    StallOutcome outcome = RunStall(kStallWords);
    EXPECT_EQ(outcome.exitStatus, 69);
    EXPECT_NE(
        outcome.log.find("Unable to create stream from /var/ruvane/Library/Logs/Lorntag/ShutdownStall-"),
        std::string::npos)
        << outcome.log;
    EXPECT_NE(outcome.log.find(": 17 (File exists)"), std::string::npos) << outcome.log;
    EXPECT_NE(outcome.log.find("Failed to save shutdown report"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.files.size(), 62u) << "nothing added";
    for (const auto& [name, text] : outcome.files) EXPECT_EQ(text, "planted") << name;
  });
}

TEST(ShutdownStall, ALimitTheDelayUsedUpEndsTheRunAtOnce) {
  InStallNamespaces([] {
    StallOutcome outcome = RunStall({"-shutdownstall", "40", "-timelimit", "20"});
    EXPECT_EQ(outcome.exitStatus, 75);
    EXPECT_NE(outcome.log.find("Timed out, exiting"), std::string::npos) << outcome.log;
    EXPECT_TRUE(outcome.files.empty());
  });
}

}  // namespace
