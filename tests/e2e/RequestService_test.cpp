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
#include "tests/e2e/ServiceSupport.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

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

// A crash-log directory reached through a link: the report lands in the
// directory the link leads to, and the reply names it there, on both roads.
TEST(RequestService, ACrashLogDirectoryBehindALinkIsNamedResolved) {
  HV_REQUIRE_ROOT();
  Programs programs;
  testsupport::SystemLogMessages log = InServiceNamespaces({}, [&] {
    fs::create_directories("/var/ruvane/elsewhere/Lorntag");
    fs::create_directories("/var/ruvane/Library");
    fs::create_directory_symlink("/var/ruvane/elsewhere", "/var/ruvane/Library/Logs");
    Service service(programs);
    e2e::Fixture target("hv_service_link");
    ASSERT_TRUE(target.ready());
    for (const char* flags : {"flags=uint64:32", "flags=uint64:160"}) {
      SCOPED_TRACE(flags);
      Reply reply = Request(programs, {"pid=int64:" + target.pidText(), "duration=double:0.3", flags});
      EXPECT_EQ(reply.errnoValue, "0");
      EXPECT_EQ(reply.path.rfind("/var/ruvane/elsewhere/Lorntag/zelq-send.", 0), 0u) << reply.path;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(reply.path))) << reply.path;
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
