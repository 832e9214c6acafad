// The request service end to end: the built halvork started by the
// socket-activation launcher as the service manager would start it, as
// root, from /usr/sbin/halvork; zelq-send as its clients; the system log
// captured. Each case runs in private mount and pid namespaces (requests
// without flag 0x20 stop every process there is), with the fixed
// directories fresh and the symbolication marker planted.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zelq/Connection.h"
#include "tests/e2e/E2eSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr char kCrashLogs[] = "/var/ruvane/Library/Logs/Lorntag";
constexpr char kSocket[] = "/run/zelq/com.quennet.halvork";
constexpr char kInstalled[] = "/usr/sbin/halvork";
constexpr uid_t kStranger = 4040;

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; answers its standard output.
std::string RunProgram(const std::vector<std::string>& words, int* status = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[1024];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int exitStatus = Wait(child);
  if (status != nullptr) *status = exitStatus;
  return output;
}

// The programs, placed where a client of another uid can run them.
struct Programs {
  testsupport::TrustedTempDir dir;
  std::string send = testsupport::PlaceProgram(ZELQ_SEND, dir.path());
};

struct Reply {
  std::string errnoValue;  // "" when no reply was printed
  std::string path;
};

Reply ParseReply(const std::string& output) {
  Reply reply;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("errno=int64:", 0) == 0) reply.errnoValue = line.substr(12);
    if (line.rfind("path=string:", 0) == 0) reply.path = line.substr(12);
  }
  return reply;
}

// One message-9 request with a reply; extra words are KEY=TYPE:VALUE.
Reply Request(const Programs& programs, const std::vector<std::string>& words, uid_t uid = 0) {
  std::vector<std::string> command;
  if (uid != 0)
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
               "--clear-groups"};
  command.insert(command.end(),
                 {programs.send, "--socket", kSocket, "--reply", "message=int64:9", "callback=bool:true"});
  command.insert(command.end(), words.begin(), words.end());
  return ParseReply(RunProgram(command));
}

std::vector<std::string> ReportFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kCrashLogs, error))
    names.push_back(entry.path().filename());
  return names;
}

// The service's world inside the namespaces: halvork root's own at
// /usr/sbin/halvork (a tmpfs over /usr/sbin, so the machine's stays as it
// is), the marker, root's grant, and the launcher on the service socket.
class Service {
 public:
  explicit Service(const Programs& programs) {
    EXPECT_EQ(::mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755"), 0);
    std::error_code error;
    fs::copy_file(e2e::kHalvork, kInstalled, error);
    EXPECT_FALSE(error) << error.message();
    ::chmod(kInstalled, 0755);
    EXPECT_TRUE(testsupport::WriteFile("/var/db/.halvork_enable_symbolication", ""));
    fs::create_directories("/etc/zelq/entitlements.d");
    EXPECT_TRUE(testsupport::WriteFile("/etc/zelq/entitlements.d/halvork.conf",
                                       "com.quennet.private.halvork.generatehalvork uid=0\n"));
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl(HV_SOCKET_ACTIVATE, HV_SOCKET_ACTIVATE, kSocket, kInstalled, nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    lines_ = ::fdopen(out[0], "r");
    EXPECT_EQ(nextLine(), std::string("listening ") + kSocket);
    (void)programs;
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    Wait(pid_);
    if (lines_ != nullptr) std::fclose(lines_);
  }
  std::string nextLine() {
    char line[256];
    if (lines_ == nullptr || std::fgets(line, sizeof line, lines_) == nullptr) return "(launcher ended)";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  FILE* lines_ = nullptr;
};

// Runs body as the first process of a new pid namespace (with its own
// /proc) inside SystemLogMessagesOf's private mounts; answers what was
// logged. Checks made in body fail the test through the exit status.
testsupport::SystemLogMessages InServiceNamespaces(const std::vector<std::string>& tmpfsDirs,
                                                   const std::function<void()>& body) {
  std::vector<std::string> dirs = {"/var/ruvane", "/var/db", "/etc/zelq", "/run/zelq"};
  dirs.insert(dirs.end(), tmpfsDirs.begin(), tmpfsDirs.end());
  return testsupport::SystemLogMessagesWhileRunning(
      [&] {
        if (::unshare(CLONE_NEWPID) != 0) return 77;
        std::fflush(nullptr);
        pid_t init = ::fork();
        if (init == 0) {
          if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(77);
          body();
          std::fflush(nullptr);
          ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        return Wait(init);
      },
      dirs);
}

bool Logged(const testsupport::SystemLogMessages& log, const std::string& text) {
  for (const std::string& line : log.lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string AllOf(const testsupport::SystemLogMessages& log) {
  std::string text;
  for (const std::string& line : log.lines) text += line + "\n";
  return text;
}

void ExpectReport(const Reply& reply, const std::string& name, const char* reportMode) {
  SCOPED_TRACE(name);
  ASSERT_EQ(reply.errnoValue, "0");
  ASSERT_EQ(reply.path.rfind(std::string(kCrashLogs) + "/", 0), 0u) << reply.path;
  std::string report = testsupport::ReadFile(reply.path);
  EXPECT_NE(report.find("Requested by zelq-send ["), std::string::npos) << report.substr(0, 2000);
  EXPECT_NE(report.find(std::string("Report mode:        ") + reportMode), std::string::npos)
      << report.substr(0, 2000);
  struct stat st;
  ASSERT_EQ(::stat(reply.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A report that shows the fixture's hot function. Another sampler of the
// machine that holds the fixture traced just then costs a report its user
// stacks, so a report without them is asked for again, a few times.
Reply RequestWithHotFunction(const Programs& programs, const std::vector<std::string>& words,
                             const std::string& name, const char* reportMode) {
  SCOPED_TRACE(name);
  Reply reply;
  for (int attempt = 0; attempt < 4; ++attempt) {
    reply = Request(programs, words);
    if (reply.errnoValue != "0" ||
        testsupport::ReadFile(reply.path).find("fixture_hot_leaf") != std::string::npos)
      break;
  }
  ExpectReport(reply, name, reportMode);
  EXPECT_NE(testsupport::ReadFile(reply.path).find("fixture_hot_leaf"), std::string::npos)
      << testsupport::ReadFile(reply.path).substr(0, 4000);
  return reply;
}

TEST(RequestService, ReportsOnBothRoadsForEntitledClientsOnly) {
  HV_REQUIRE_ROOT();
  Programs programs;
  testsupport::SystemLogMessages log = InServiceNamespaces({}, [&] {
    Service service(programs);
    e2e::Fixture target("hv_service_target");
    ASSERT_TRUE(target.ready());
    const std::string pid = "pid=int64:" + target.pidText();
    Reply heavy = RequestWithHotFunction(
        programs,
        {pid, "duration=double:0.5", "flags=uint64:33", "reason=string:why\tnot", "filename=string:heavy"},
        "in process, heavy", "heavy");
    EXPECT_NE(testsupport::ReadFile(heavy.path).find("] - why not"), std::string::npos);
    RequestWithHotFunction(programs, {pid, "duration=double:0.5", "flags=uint64:32"}, "in process, timeline",
                           "timeline");
    Reply child = RequestWithHotFunction(
        programs, {pid, "duration=double:0.5", "flags=uint64:160", "filename=string:child"},
        "child, timeline", "timeline");
    EXPECT_EQ(fs::path(child.path).filename().string().rfind("child.", 0), 0u) << child.path;
    ExpectReport(Request(programs, {"duration=double:0.3"}), "in process, no target", "timeline");
    ExpectReport(Request(programs, {"duration=double:0.3", "flags=uint64:128"}), "child, no target",
                 "timeline");

    std::vector<std::string> before = ReportFiles();
    Reply refused = Request(programs, {pid, "duration=double:0.3"}, kStranger);
    EXPECT_EQ(refused.errnoValue, "1");
    EXPECT_EQ(refused.path, "");
    EXPECT_EQ(Request(programs, {pid, "filename=string:../escape"}).errnoValue, "22");
    EXPECT_EQ(ReportFiles(), before);

    // A resource event from a sender that is not root: refused, and the
    // service answers the next client as before.
    int status = -1;
    RunProgram({"/usr/bin/setpriv", "--reuid=4040", "--regid=4040", "--clear-groups", programs.send,
                "--socket", kSocket, "message=int64:3", pid, "cpu=double:1", "duration=double:1",
                "endtime=double:1", "cpu_limit=double:1", "duration_limit=double:1"},
               &status);
    EXPECT_EQ(status, 0);

    StatusOr<zelq::Client> client = zelq::Client::connectToPath(kSocket);
    ASSERT_TRUE(client.ok()) << client.status().describe();
    const char garbage[] = "no frame at all";
    ASSERT_GT(::send(client->fd(), garbage, sizeof garbage, MSG_NOSIGNAL), 0);
    EXPECT_EQ(Request(programs, {"pid=int64:-2"}).errnoValue, "22");
  });
  if (log.status == -1 || log.status == 77) HV_SKIP_OR_FAIL("no private pid and mount namespaces");
  ASSERT_EQ(log.status, 0) << AllOf(log);
  EXPECT_TRUE(Logged(log, "generate halvork: saved report (requested by zelq-send [")) << AllOf(log);
  EXPECT_TRUE(Logged(log, "Attemping to generate halvork, but not entitled")) << AllOf(log);
  EXPECT_TRUE(Logged(log, "Error reporting CPU resource: sender [")) << AllOf(log);
  EXPECT_TRUE(Logged(log, "dropped a malformed frame from [")) << AllOf(log);
  EXPECT_TRUE(Logged(log, "generate halvork: bad pid (-2)")) << AllOf(log);
}

TEST(RequestService, FullCrashLogDirectoryGivesAnErrnoAndLeavesNoFileBehind) {
  HV_REQUIRE_ROOT();
  Programs programs;
  testsupport::SystemLogMessages log = InServiceNamespaces({}, [&] {
    fs::create_directories(kCrashLogs);
    ASSERT_EQ(::mount("tmpfs", kCrashLogs, "tmpfs", 0, "mode=0755,size=64k"), 0);
    {
      // Filled to the last byte: a reservation (an empty file) still
      // succeeds, the report's writing does not.
      FILE* filler = std::fopen((std::string(kCrashLogs) + "/filler").c_str(), "w");
      ASSERT_NE(filler, nullptr);
      std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      std::fclose(filler);
    }
    Service service(programs);
    e2e::Fixture target("hv_service_full");
    ASSERT_TRUE(target.ready());
    for (const char* flags : {"flags=uint64:32", "flags=uint64:160"}) {
      SCOPED_TRACE(flags);
      Reply reply = Request(programs, {"pid=int64:" + target.pidText(), "duration=double:0.3", flags});
      EXPECT_NE(reply.errnoValue, "");
      EXPECT_NE(reply.errnoValue, "0");
      EXPECT_EQ(reply.path, "");
      EXPECT_EQ(ReportFiles(), std::vector<std::string>{"filler"});
    }
  });
  if (log.status == -1 || log.status == 77) HV_SKIP_OR_FAIL("no private pid and mount namespaces");
  ASSERT_EQ(log.status, 0) << AllOf(log);
}

TEST(RequestService, WithoutAHandedOverSocketItLogsAFaultAndExits) {
  HV_REQUIRE_ROOT();
  int exitStatus = -1;
  testsupport::SystemLogMessages log = testsupport::SystemLogMessagesWhileRunning([&] {
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "0", 1);
      ::execl(e2e::kHalvork, e2e::kHalvork, nullptr);
      ::_exit(127);
    }
    exitStatus = Wait(child);
    return exitStatus == 69 ? 0 : 1;
  });
  if (log.status == -1) HV_SKIP_OR_FAIL("no private mount namespace");
  EXPECT_EQ(log.status, 0) << "exit status was not 69\n" << AllOf(log);
  EXPECT_TRUE(Logged(log, "Unable to listen for com.quennet.halvork")) << AllOf(log);
}

}  // namespace
