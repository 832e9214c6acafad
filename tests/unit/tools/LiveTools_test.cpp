// xrk and memgaze run as halvork runs them (an empty environment, nothing
// but the standard descriptors) against hv_fixture_ipc, whose endpoints,
// limits and "transaction" symbol are known.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "tests/support/TestSupport.h"
#include "tools/toolkit/Text.h"

namespace {

using testsupport::BuiltProgram;
using toolkit::Quote;

struct Started {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;  // the write end of its standard input, or -1 when that is /dev/null
};

struct Finished {
  int exitCode = -1;  // 128 + the signal when one ended it
  std::string out;
  std::string err;
};

// Starts a program with an empty environment, its output and errors in
// pipes (or its output into outputPath), and no descriptor of the test's
// beyond them. beforeExec runs in the child; it failing ends the child
// with 125.
Started Start(const std::vector<std::string>& arguments, bool keepInput = false,
              const char* outputPath = nullptr, const std::function<bool()>& beforeExec = nullptr) {
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  if (keepInput && ::pipe2(in, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    int input = keepInput ? in[0] : ::open("/dev/null", O_RDONLY);
    int output = outputPath ? ::open(outputPath, O_WRONLY) : out[1];
    if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(err[1], 2) < 0) {
      ::_exit(126);
    }
    ::close_range(3, ~0u, 0);
    if (beforeExec && !beforeExec()) ::_exit(125);
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (keepInput) ::close(in[0]);
  return Started{pid, out[0], err[0], in[1]};
}

// Ends its input, reads both pipes to their ends, then reaps the program.
Finished Finish(Started& started) {
  if (started.in >= 0) ::close(started.in);
  Finished finished;
  pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
  std::string* texts[2] = {&finished.out, &finished.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  int status = 0;
  if (::waitpid(started.pid, &status, 0) == started.pid) {
    finished.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return finished;
}

Finished RunToEnd(const std::vector<std::string>& arguments) {
  Started started = Start(arguments);
  return Finish(started);
}

// hv_fixture_ipc holding its endpoints until the test ends.
class IpcFixture {
 public:
  explicit IpcFixture(const std::string& dir, const std::string& program = BuiltProgram("hv_fixture_ipc"),
                      const std::function<bool()>& beforeExec = nullptr) {
    started_ = Start({program, dir, "hold"}, true, nullptr, beforeExec);
    std::string line;
    char c;
    while (started_.out >= 0 && ::read(started_.out, &c, 1) == 1 && c != '\n') line += c;
    std::istringstream words(line);
    std::string ready, address;
    words >> ready >> pid_ >> address;
    commitAddress_ = std::strtoull(address.c_str(), nullptr, 16);
  }
  ~IpcFixture() { Finish(started_); }
  bool ready() const { return pid_ > 0 && commitAddress_ != 0; }
  pid_t pid() const { return pid_; }
  std::uint64_t commitAddress() const { return commitAddress_; }

 private:
  Started started_;
  pid_t pid_ = 0;
  std::uint64_t commitAddress_ = 0;
};

class LiveTools : public ::testing::Test {
 protected:
  void SetUp() override {
    xrk_ = BuiltProgram("xrk");
    memgaze_ = BuiltProgram("memgaze");
    ASSERT_FALSE(xrk_.empty() || memgaze_.empty() || BuiltProgram("hv_fixture_ipc").empty());
  }
  std::string Pid(pid_t pid) const { return std::to_string(pid); }
  testsupport::TempDir dir_;
  std::string xrk_;
  std::string memgaze_;
};

// The line of text that starts with prefix, without its newline; empty when
// there is none.
std::string LineOf(const std::string& text, const std::string& prefix) {
  std::size_t at = text.starts_with(prefix) ? 0 : text.find("\n" + prefix);
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  return text.substr(at, text.find('\n', at) - at);
}

std::string HardLimitText() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
}

TEST_F(LiveTools, XrkListsTheSocketPathsPeersPipesAndTotals) {
  IpcFixture fixture(dir_.path());
  ASSERT_TRUE(fixture.ready());
  Finished run = RunToEnd({xrk_, Pid(fixture.pid())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string& out = run.out;
  std::string path = Quote(dir_.file("ipc.sock"));
  std::string self = "pid " + Pid(fixture.pid()) + " \"hv_fixture_ipc\"";

  // The listener, the connected end whose peer is the accepted (named) one,
  // and the accepted end whose peer is the client: each with the other's fd.
  std::smatch listener, client, accepted;
  std::string line3 = LineOf(out, "fd 3: "), line4 = LineOf(out, "fd 4: "), line5 = LineOf(out, "fd 5: ");
  ASSERT_TRUE(
      std::regex_match(line3, listener, std::regex("fd 3: unix stream listening inode [0-9]+ path (.*)")))
      << out;
  EXPECT_EQ(listener[1].str(), path);
  ASSERT_TRUE(std::regex_match(
      line4, client,
      std::regex("fd 4: unix stream connected inode ([0-9]+) peer ([0-9]+) path (.*) \\((.*)\\)")))
      << out;
  EXPECT_EQ(client[3].str(), path);
  EXPECT_EQ(client[4].str(), self + " fd 5");
  ASSERT_TRUE(std::regex_match(
      line5, accepted,
      std::regex("fd 5: unix stream connected inode ([0-9]+) path (.*) peer ([0-9]+) \\((.*)\\)")))
      << out;
  EXPECT_EQ(accepted[1].str(), client[2].str());
  EXPECT_EQ(accepted[2].str(), path);
  EXPECT_EQ(accepted[3].str(), client[1].str());
  EXPECT_EQ(accepted[4].str(), self + " fd 4");

  // The unnamed socket pair and the pipe: the two ends name each other.
  EXPECT_TRUE(std::regex_match(
      LineOf(out, "fd 7: "),
      std::regex("fd 7: unix stream connected inode [0-9]+ peer [0-9]+ \\(" + self + " fd 8\\)")))
      << out;
  std::smatch readEnd, writeEnd;
  std::string line9 = LineOf(out, "fd 9: "), line10 = LineOf(out, "fd 10: ");
  ASSERT_TRUE(std::regex_match(line9, readEnd, std::regex("fd 9: pipe read inode ([0-9]+) \\(also (.*)\\)")))
      << out;
  ASSERT_TRUE(
      std::regex_match(line10, writeEnd, std::regex("fd 10: pipe write inode ([0-9]+) \\(also (.*)\\)")))
      << out;
  EXPECT_EQ(readEnd[1].str(), writeEnd[1].str());
  EXPECT_EQ(readEnd[2].str(), self + " fd 10");
  EXPECT_EQ(writeEnd[2].str(), self + " fd 9");

  for (const std::string& line : std::vector<std::string>{
           "fd 6: fifo read inode ",
           "fd 11: eventfd count 5 semaphore 0\n",
           "fd 12: epoll watching fd 11 events 0x19\n",  // the kernel adds EPOLLERR and EPOLLHUP
           "fd 13: timerfd clockid 1 ticks 0 ",
           "fd 14: signalfd sigmask ",
           std::string("fd 15: pidfd pid ") + Pid(fixture.pid()) + "\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  }
  EXPECT_EQ(out.find("fd 1:"), std::string::npos) << "a file is counted, not listed\n" << out;
  EXPECT_NE(
      out.find(
          "\ntotals: unix 5, socket 0, pipe 4, fifo 1, eventfd 1, signalfd 1, timerfd 1, pidfd 1, epoll 1, "
          "inotify 0, anon 0, other 1\n"
          "descriptors: 16 open, limit 200 soft, " +
          HardLimitText() + " hard\n"),
      std::string::npos)
      << out;
}

TEST_F(LiveTools, MemgazeFindsTheTransactionSymbolWhereTheFixtureHasIt) {
  IpcFixture fixture(dir_.path());
  ASSERT_TRUE(fixture.ready());
  Finished run = RunToEnd({memgaze_, "--addresses=.*transaction.*", Pid(fixture.pid())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string module = std::filesystem::canonical(BuiltProgram("hv_fixture_ipc")).string();

  std::smatch commit;
  ASSERT_TRUE(std::regex_search(
      run.out, commit,
      std::regex("symbol 0x([0-9a-f]+) size ([0-9]+) func \"hv_fixture_transaction_commit\" in (.*)\n")))
      << run.out;
  std::uint64_t address = std::strtoull(commit[1].str().c_str(), nullptr, 16);
  EXPECT_EQ(address, fixture.commitAddress());
  EXPECT_NE(commit[2].str(), "0");
  EXPECT_EQ(commit[3].str(), Quote(module));
  EXPECT_NE(run.out.find(" object \"hv_fixture_transaction_count\" in " + Quote(module) + "\n"),
            std::string::npos)
      << run.out;

  auto maps = kestrom::ReadMaps(fixture.pid());
  ASSERT_TRUE(maps);
  bool inside = false;
  for (const kestrom::MapEntry& entry : *maps) {
    inside |= entry.path == module && entry.executable && address >= entry.start && address < entry.end;
  }
  EXPECT_TRUE(inside) << "0x" << std::hex << address << " lies in no executable mapping of " << module;
  EXPECT_EQ(run.out.find("\nmapping "), std::string::npos) << "no mapped path holds \"transaction\"\n"
                                                           << run.out;
}

// A process in its own mount namespace maps a file the test's namespace does
// not have at that path: memgaze resolves the paths of the maps inside the
// process's root and still finds the symbol.
TEST_F(LiveTools, MemgazeReadsTheFilesOfAProcessInAnotherMountNamespace) {
  HV_REQUIRE_ROOT();
  std::string inside = dir_.file("inside");
  ASSERT_TRUE(std::filesystem::create_directory(inside));
  std::string program = inside + "/hv_fixture_ipc";
  std::string built = BuiltProgram("hv_fixture_ipc");
  IpcFixture fixture(inside, program, [&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    if (::mount("tmpfs", inside.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
    std::error_code error;
    return std::filesystem::copy_file(built, program, error);
  });
  ASSERT_TRUE(fixture.ready());
  ASSERT_FALSE(std::filesystem::exists(program)) << "the copy is only in the fixture's namespace";

  Finished run = RunToEnd({memgaze_, "--addresses=^hv_fixture_transaction_commit$", Pid(fixture.pid())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::smatch commit;
  ASSERT_TRUE(
      std::regex_search(run.out, commit, std::regex("symbol 0x([0-9a-f]+) size [0-9]+ func (.*) in (.*)\n")))
      << run.out;
  EXPECT_EQ(std::strtoull(commit[1].str().c_str(), nullptr, 16), fixture.commitAddress());
  EXPECT_EQ(commit[3].str(), Quote(program));
}

// The fixture's mapping of an unlinked file shows a path that now names a
// FIFO: memgaze ends, says why it did not read it, and reads the rest.
TEST_F(LiveTools, MemgazePassesOverAMappedPathThatIsNotARegularFile) {
  IpcFixture fixture(dir_.path());
  ASSERT_TRUE(fixture.ready());
  Finished run = RunToEnd({memgaze_, "--addresses=mapped|transaction_commit", Pid(fixture.pid())});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string fifo = Quote(dir_.file("mapped (deleted)"));
  EXPECT_NE(run.out.find(" offset 0x0000000000000000 " + fifo + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("not read " + fifo + ": not a regular file\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"hv_fixture_transaction_commit\""), std::string::npos) << run.out;
}

// The fixture exits at once and is reaped while the tool runs; wherever the
// tool is when the process goes, it ends, either with what it read or with
// "no process". The test's TIMEOUT is the bound; nothing here is timed.
TEST_F(LiveTools, BothEndWhenTheProcessExitsWhileTheyRun) {
  for (int round = 0; round < 40; ++round) {
    for (bool useXrk : {true, false}) {
      Started fixture = Start({BuiltProgram("hv_fixture_ipc"), dir_.path(), "exit"});
      ASSERT_GT(fixture.pid, 0);
      std::vector<std::string> tool =
          useXrk ? std::vector<std::string>{xrk_, Pid(fixture.pid)}
                 : std::vector<std::string>{memgaze_, "--addresses=transaction", Pid(fixture.pid)};
      Started started = Start(tool);
      Finish(fixture);
      Finished run = Finish(started);
      SCOPED_TRACE(tool[0] + " round " + std::to_string(round));
      if (run.exitCode == 1) {
        EXPECT_NE(run.err.find("no process " + Pid(fixture.pid)), std::string::npos) << run.err;
        continue;
      }
      ASSERT_EQ(run.exitCode, 0) << run.err;
      std::string last = useXrk ? "\ndescriptors: " : "\ntotals: mappings ";
      EXPECT_NE(run.out.find(last), std::string::npos) << run.out;
    }
  }
}

TEST_F(LiveTools, HelpBadUsageAbsentProcessesAndUnwritableOutput) {
  struct Case {
    std::vector<std::string> arguments;  // after the program
    bool memgaze;
    int exitCode;
    const char* out;    // how standard output starts
    const char* error;  // how standard error starts
    const char* outputPath = nullptr;
  };
  std::string self = Pid(::getpid());
  const Case cases[] = {
      {{"--help"}, false, 0, "usage: xrk PID\nPrints ", ""},
      {{"--help"}, true, 0, "usage: memgaze --addresses=REGEX PID\nPrints ", ""},
      {{}, false, 64, "", "usage: xrk PID\n"},
      {{"12x"}, false, 64, "", "usage: xrk PID\n"},
      {{"-5"}, false, 64, "", "usage: xrk PID\n"},
      {{"1", "2"}, false, 64, "", "usage: xrk PID\n"},
      {{"1"}, true, 64, "", "usage: memgaze --addresses=REGEX PID\n"},
      {{"--addresses=x"}, true, 64, "", "usage: memgaze --addresses=REGEX PID\n"},
      {{"--address=x", "1"}, true, 64, "", "usage: memgaze --addresses=REGEX PID\n"},
      {{"--addresses=(", "1"}, true, 64, "", "memgaze: regcomp \"(\""},
      {{"2147483647"}, false, 1, "", "xrk: no process 2147483647\n"},
      {{"--addresses=x", "2147483647"}, true, 1, "", "memgaze: no process 2147483647\n"},
      {{self}, false, 74, "", "", "/dev/full"},
      {{"--addresses=x", self}, true, 74, "", "", "/dev/full"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{c.memgaze ? memgaze_ : xrk_};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    Started started = Start(arguments, false, c.outputPath);
    Finished run = Finish(started);
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_TRUE(run.err.starts_with(c.error)) << run.err;
    if (*c.out == '\0') {
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace
