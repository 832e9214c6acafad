// The installed files of the request service agree with the program: the
// socket the units bind is the one clients look up, the program they start
// is the one the service re-executes, and the shipped grant is root's alone.
#include <gtest/gtest.h>

#include <string>

#include "platform/zelq/Connection.h"
#include "platform/zelq/Entitlements.h"
#include "service/GenerateReport.h"
#include "service/Reading.h"
#include "tests/support/TestSupport.h"

namespace {

std::string Unit(const std::string& name) {
  return testsupport::ReadFile(std::string(HALVORK_SOURCE_DIR) + "/units/" + name);
}

TEST(ServiceUnits, SocketAndProgramAreTheOnesTheServiceUses) {
  std::string socket = Unit("halvork.socket");
  EXPECT_NE(socket.find("ListenSequentialPacket=" + zelq::ServicePath(kServiceName) + "\n"),
            std::string::npos)
      << socket;
  EXPECT_NE(socket.find("SocketMode=0666\n"), std::string::npos) << socket;
  EXPECT_NE(socket.find("DirectoryMode=0755\n"), std::string::npos) << socket;
  std::string service = Unit("halvork.service");
  EXPECT_NE(service.find(std::string("ExecStart=") + kGenerateReportProgram + "\n"), std::string::npos)
      << service;
}

TEST(ServiceUnits, ShippedGrantLetsRootAloneAskForReports) {
  std::vector<zelq::EntitlementGrant> grants =
      zelq::ParseEntitlementGrants(Unit("halvork.entitlements.conf"), "halvork.entitlements.conf");
  zelq::PeerRecord root;
  root.uid = 0;
  root.gid = 0;
  zelq::PeerRecord user;
  user.uid = 1000;
  user.gid = 1000;
  user.groups = {0};
  EXPECT_TRUE(zelq::GrantsCover(grants, root, kGenerateReportEntitlement));
  EXPECT_FALSE(zelq::GrantsCover(grants, user, kGenerateReportEntitlement));
  EXPECT_FALSE(zelq::GrantsCover(grants, root, kResourceEventsEntitlement));
  EXPECT_EQ(grants.size(), 1u);
}

}  // namespace
