// Exhaustion events end to end: the built service started by the
// socket-activation launcher, messages 11 and 12 sent by root with the
// fixture's fatal port, inside private mount and pid namespaces and a root
// of the test's own (the data directory's fixed path, under /private, is
// made there). The service is left to end by itself: its idle exit waits
// for every report's transactions, so all telemetry has been sent by then.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/HalvorkDirectory.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/zelq/Connection.h"
#include "tests/e2e/ServiceSupport.h"
#include "tests/support/OwnRoot.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

constexpr int kHeldFiles = 200;

bool SendExhaustion(std::int64_t message, testsupport::HeldFilesProcess& process, const char* countKey,
                    std::uint64_t flags) {
  StatusOr<zelq::Client> client = zelq::Client::connectToPath(kSocket);
  if (!client) return false;
  zelq::Dictionary request;
  request.setInt64("message", message);
  request.setInt64("pid", process.pid);
  request.setUint64("flags", flags);
  request.setString("pname", "/opt/held files/holder");
  request.setInt64(countKey, kHeldFiles);
  request.setInt64(std::string(countKey) + "_limit", kHeldFiles);
  request.setSendRight("fatal_port", std::move(process.fatalPort));
  return static_cast<bool>(client->send(request));
}

std::string ReportOf(const std::string& prefix) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kHalvorkDirectory, error)) {
    if (entry.path().filename().string().rfind(prefix + "_holder_", 0) == 0) return entry.path();
  }
  return {};
}

std::size_t Count(const testsupport::SystemLogMessages& log, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : log.lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

TEST(Exhaustion, ServiceReportsBothKindsAndCountsEachEventOnce) {
  HV_REQUIRE_ROOT();
  Programs programs;
  testsupport::TrustedTempDir root;
  std::string rootPath = root.path();
  pid_t fdPid = -1;
  pid_t portPid = -1;
  testsupport::SystemLogMessages log = InServiceNamespaces({}, [&] {
    ASSERT_TRUE(
        testsupport::EnterOwnRoot(rootPath, {"/var", "/tmp", testsupport::TopDirectoryOf(XRK_BINARY)}));
    ASSERT_TRUE(testsupport::InstallInOwnRoot(XRK_BINARY, "xrk"));
    fs::create_directories("/held");
    Service service(programs);
    testsupport::HeldFilesProcess files("/held", kHeldFiles);
    testsupport::HeldFilesProcess ports("/held", 1);
    ASSERT_GT(files.pid, 0);
    ASSERT_GT(ports.pid, 0);
    fdPid = files.pid;
    portPid = ports.pid;
    ASSERT_TRUE(SendExhaustion(11, files, "num_fds", 1));
    ASSERT_TRUE(SendExhaustion(12, ports, "num_ports", 0));
    // Each ends once the service has let its port go, after the gathering.
    EXPECT_TRUE(files.endedByItself());
    EXPECT_TRUE(ports.endedByItself());
    ASSERT_GT(service.servicePid(), 0);
    std::string line;
    do {
      line = service.nextLine();
    } while (line.rfind("exited ", 0) != 0 && line != "(launcher ended)");
    EXPECT_EQ(line, "exited 0");

    std::string fdReport = ReportOf("ExhaustionFatal_FileDescriptors");
    ASSERT_FALSE(fdReport.empty());
    std::string text = testsupport::ReadFile(fdReport);
    EXPECT_NE(text.find("lsof -n -M -P -T -w +c 0 -s +fg +L -p " + std::to_string(fdPid) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("/held/file-" + std::to_string(kHeldFiles - 1)), std::string::npos)
        << text.substr(0, 3000);
    EXPECT_NE(KvBinaryFormat::ReadFile(fdReport.c_str()).store, nullptr);

    std::string portReport = ReportOf("Exhaustion_Ports");
    ASSERT_FALSE(portReport.empty());
    EXPECT_NE(testsupport::ReadFile(portReport).find("xrk " + std::to_string(portPid) + "\n"),
              std::string::npos);
    EXPECT_NE(KvBinaryFormat::ReadFile(portReport.c_str()).store, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(portReport.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  });
  ASSERT_EQ(log.status, 0) << AllOf(log);
  EXPECT_EQ(Count(log, "signpost event name=FileDescriptorExhaustion"), 1u) << AllOf(log);
  EXPECT_EQ(Count(log, "signpost event name=PortExhaustion"), 1u) << AllOf(log);
  EXPECT_EQ(Count(log, "conditionsPreventingSubmission=0 "), 2u) << AllOf(log);
  EXPECT_TRUE(Logged(log, "Saved ExhaustionFatal_FileDescriptors report to ")) << AllOf(log);
}

}  // namespace
