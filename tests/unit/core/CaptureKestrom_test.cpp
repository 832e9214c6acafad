// CaptureKestrom over a replayed capture backend, and the raw save file.
#include "core/CaptureKestrom.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "core/Log.h"
#include "platform/kestrom/ReplayBackend.h"
#include "platform/kestrom/Telvar.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"

namespace {

using kestrom::ReplayBackend;

struct LogCapture : testsupport::LogCapture {
  LogCapture() : testsupport::LogCapture(Levels::kEvery) {}
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty text gives 0.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A small container naming one process.
std::vector<std::uint8_t> ContainerOf(int pid) {
  std::vector<std::uint8_t> bytes;
  telvar::Writer writer(bytes);
  telvar::CaptureHeader header;
  header.requestedPid = pid;
  writer.beginKestrom(header);
  telvar::ProcessRecord process;
  process.pid = pid;
  process.name = "p" + std::to_string(pid);
  writer.addProcess(process);
  writer.endKestrom();
  return bytes;
}

// Installs a replay backend for one test and restores the previous one.
class ReplayScope {
 public:
  // The order of the members matters: replay_ is declared first, so it already exists when the
  // initializer of previous_ installs it and keeps the backend that was there before.
  ReplayScope()
      : replay_(std::make_shared<ReplayBackend>()), previous_(kestrom::SetKestromBackend(replay_)) {}
  ~ReplayScope() { kestrom::SetKestromBackend(previous_); }
  ReplayBackend& operator*() { return *replay_; }
  ReplayBackend* operator->() { return replay_.get(); }

 private:
  std::shared_ptr<ReplayBackend> replay_;
  std::shared_ptr<kestrom::KestromBackend> previous_;
};

struct ConfigDeleter {
  void operator()(kestrom_config* config) const { (void)kestrom_config_dealloc(config); }
};
using Config = std::unique_ptr<kestrom_config, ConfigDeleter>;

Config NewConfig() {
  Config config(kestrom_config_create());
  (void)kestrom_config_set_flags(config.get(), kKestromFlagsFullCapture);
  return config;
}

// Runs body in a forked child (fresh once-guards); its exit status.
int InChild(const std::function<int()>& body) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_t child = ::fork();
  // Leaving through _exit keeps the child from going on with the remaining tests and from running
  // the parent's exit handlers.
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // Death by a signal maps above the small codes the bodies return: SIGABRT, 6, gives 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CaptureKestrom, EmptyPidSetMakesNoCapture) {
  ReplayScope replay;
  Config config = NewConfig();
  std::set<pid_t> pids;
  EXPECT_EQ(CaptureKestrom(config.get(), &pids), nullptr);
  // The null result alone could also come from a failed capture. The empty request list shows that
  // the backend was not asked at all.
  EXPECT_TRUE(replay->requests().empty());
}

TEST(CaptureKestrom, PidSetJoinsTheLiveOnesAndDropsTheGone) {
  ReplayScope replay;
  LogCapture log;
  replay->setFallback(101, {0, ContainerOf(101), 0});
  replay->setFallback(303, {0, ContainerOf(303), 0});
  // ENOENT is the answer that marks a pid as gone. It costs the capture only that pid, while
  // another error such as EPERM fails the call, as a later test shows.
  replay->setFallback(202, {ENOENT, {}, 0});
  Config config = NewConfig();
  std::set<pid_t> pids = {101, 202, 303};

  auto data = CaptureKestrom(config.get(), &pids);
  ASSERT_NE(data, nullptr);
  std::vector<std::uint8_t> expected = ContainerOf(101);
  auto second = ContainerOf(303);
  // The containers are joined back to back without a separator, in the ascending order in which
  // the set is walked: 101, then 303.
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(std::vector<std::uint8_t>(data->bytes(), data->bytes() + data->size()), expected);
  // The set is both input and output: on return it holds just the pids that were captured, here
  // without 202.
  EXPECT_EQ(pids, (std::set<pid_t>{101, 303}));
  EXPECT_EQ(Count(log.printed(), "pid 202 doesn't exist"), 1u) << log.printed();

  // Asked in the set's order, and the result owns its bytes: the
  // configuration is free for the next capture.
  auto requests = replay->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].pid, 101);
  EXPECT_EQ(requests[1].pid, 202);
  EXPECT_EQ(requests[2].pid, 303);
  EXPECT_EQ(kestrom_config_get_kestrom_buffer(config.get()), nullptr);

  // When every pid has gone nothing comes back.
  std::set<pid_t> gone = {202};
  EXPECT_EQ(CaptureKestrom(config.get(), &gone), nullptr);
  EXPECT_TRUE(gone.empty());
}

TEST(CaptureKestrom, LivePidSetSkipsAnExitedProcess) {
  HV_REQUIRE_ROOT();
  std::string program = testsupport::BuiltProgram("hv_fixture_chain");
  auto a = kestromtest::FixtureProcess::start(program, {"--idle"});
  auto b = kestromtest::FixtureProcess::start(program, {"--idle"});
  auto c = kestromtest::FixtureProcess::start(program, {"--idle"});
  ASSERT_TRUE(a && b && c) << "fixtures did not start";
  pid_t gone = b->pid();
  b.reset();  // ends it and waits for its keeper, which reaps it
  // A process that has exited but was not yet reaped keeps its /proc entry, so this proves that
  // the pid is really gone before the capture asks for it.
  ASSERT_NE(::access(("/proc/" + std::to_string(gone)).c_str(), F_OK), 0);

  LogCapture log;
  Config config = NewConfig();
  std::set<pid_t> pids = {a->pid(), gone, c->pid()};
  auto data = CaptureKestrom(config.get(), &pids);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(pids, (std::set<pid_t>{a->pid(), c->pid()}));
  EXPECT_EQ(Count(log.printed(), "pid " + std::to_string(gone) + " doesn't exist"), 1u) << log.printed();
  auto kestroms = telvar::DecodeKestroms(data->bytes(), data->size());
  ASSERT_TRUE(kestroms) << kestroms.status().describe();
  // Each live pid yields a container of its own, so three pids with one gone decode to two
  // kestroms with one process apiece.
  ASSERT_EQ(kestroms->size(), 2u);
  std::set<pid_t> captured;
  for (const auto& kestrom : *kestroms) {
    ASSERT_EQ(kestrom.processes.size(), 1u);
    captured.insert(kestrom.processes[0].record.pid);
  }
  EXPECT_EQ(captured, pids);
}

TEST(CaptureKestrom, AllProcessCaptureViewsTheConfigurationsBuffer) {
  ReplayScope replay;
  // A null set becomes one request for pid -1, which stands for all processes.
  replay->setFallback(-1, {0, ContainerOf(7), 0});
  Config config = NewConfig();
  auto data = CaptureKestrom(config.get(), nullptr);
  ASSERT_NE(data, nullptr);
  // Equal pointers mean that nothing was copied, unlike the result for a pid set. The view depends
  // on the configuration's buffer, so data is declared after config and is destroyed before it.
  EXPECT_EQ(data->bytes(), kestrom_config_get_kestrom_buffer(config.get()));
  EXPECT_EQ(data->size(), kestrom_config_get_kestrom_size(config.get()));
  EXPECT_EQ(replay->requests().at(0).pid, -1);
  EXPECT_EQ(replay->requests().at(0).flags, kKestromFlagsFullCapture);
}

TEST(CaptureKestrom, EachFailureKindIsLoggedOnce) {
  // The once-guards last as long as the process. In this process an earlier test could already
  // have used them up, and the counts below would be wrong.
  int status = InChild([] {
    ReplayScope replay;
    LogCapture log;
    replay->setFallback(-1, {EIO, {}, 0});
    replay->setFallback(5, {EPERM, {}, 0});
    Config config = NewConfig();
    bool allNull =
        CaptureKestrom(config.get(), nullptr) == nullptr && CaptureKestrom(config.get(), nullptr) == nullptr;
    // The log text is cumulative, so it is copied at this point to judge the two calls for all
    // processes apart from the two for pid 5.
    std::string afterAll = log.printed();
    std::set<pid_t> pids = {5};
    allNull = allNull && CaptureKestrom(config.get(), &pids) == nullptr &&
              CaptureKestrom(config.get(), &pids) == nullptr;
    std::string afterPid = log.printed();
    if (!allNull) return 1;
    if (Count(afterAll, "Kestrom failed: " + std::to_string(EIO)) != 1) return 2;
    if (Count(afterPid, "Kestrom failed: " + std::to_string(EPERM)) != 1) return 3;
    // Four calls failed but two lines are expected in total: one for EIO from the first pair and
    // one for EPERM from the second.
    if (Count(afterPid, "Kestrom failed:") != 2) return 4;
    if (pids != std::set<pid_t>{5}) return 5;  // a failure is not a vanished pid
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Builds the name that the save file would get if opened at the given second. It contains the
// caller's pid, so it must be called in the process that opens the file.
std::string SaveFilePath(time_t when) {
  char date[64];
  struct tm local {};
  ::localtime_r(&when, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d-%T", &local);
  return std::string("/var/tmp/kestroms.") + date + "." + std::to_string(::getpid()) + ".buf";
}

// Files in /var/tmp whose names start with "kestroms.".
std::vector<std::string> SavedFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/var/tmp"))
    if (entry.path().filename().string().rfind("kestroms.", 0) == 0) names.push_back(entry.path().string());
  return names;
}

TEST(CaptureKestrom, SaveFileFollowsTheEnvironment) {
  HV_REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool plantLink;
    bool expectSaved;
  } cases[] = {
      {"unset", nullptr, false, false},
      {"zero", "0", false, false},
      {"one", "1", false, true},
      {"planted link", "1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a child with its own /var/tmp. The environment, the once-per-process open
    // and the files left behind therefore start afresh, and the numbers returned below tell which
    // check failed.
    int status = testsupport::RunInPrivateMounts({"/var/tmp"}, [&] {
      LogCapture log;
      if (c.value)
        ::setenv("HALVORK_SAVE_KESTROMS", c.value, 1);
      else
        ::unsetenv("HALVORK_SAVE_KESTROMS");
      std::string target = "/var/tmp/victim";
      if (c.plantLink) {
        testsupport::WriteFile(target, "untouched");
        time_t now = ::time(nullptr);
        // The file name contains the second at which it is opened. Links are planted for the
        // current second and the next two, so the open still meets one if the clock ticks on in
        // between.
        for (int second = 0; second < 3; ++second)
          (void)::symlink(target.c_str(), SaveFilePath(now + second).c_str());
      }
      OpenKestromSaveFile();
      OpenKestromSaveFile();  // once per process
      auto first = ContainerOf(1), second = ContainerOf(2);
      // The appends run in the cases without an open file as well, where they must leave nothing
      // behind.
      AppendKestromToSaveFile(first.data(), first.size());
      AppendKestromToSaveFile(second.data(), second.size());
      std::string printed = log.printed();
      if (KestromSaveFileIsOpen() != c.expectSaved) return 10;
      auto files = SavedFiles();
      if (c.plantLink) {
        if (testsupport::ReadFile(target) != "untouched") return 11;
        // One message is expected although the open was asked for twice: a failed attempt is not
        // repeated either.
        if (Count(printed, "Unable to open /var/tmp/kestroms.") != 1) return 12;
        return 0;
      }
      if (!c.expectSaved) return files.empty() ? 0 : 13;
      if (files.size() != 1 || Count(printed, "Saving kestroms to " + files[0]) != 1) return 14;
      struct stat st {};
      if (::stat(files[0].c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) return 15;
      std::string expected(first.begin(), first.end());
      expected.append(second.begin(), second.end());
      // The file holds the raw containers in the order of the appends, with nothing before,
      // between or after them.
      if (testsupport::ReadFile(files[0]) != expected) return 16;
      // The name: the prefix, the local date and time, the pid.
      std::string name = files[0];
      std::string suffix = "." + std::to_string(::getpid()) + ".buf";
      // The pattern serves only for its length, 37 characters. With pid 4242 the suffix
      // ".4242.buf" adds 9, so the whole name must have 46.
      if (name.size() != std::string("/var/tmp/kestroms.YYYY-MM-DD-HH:MM:SS").size() + suffix.size())
        return 17;
      if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return 18;
      return 0;
    });
    if (status == -1) HV_SKIP_OR_FAIL("no private mount namespace");
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
