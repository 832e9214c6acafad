// "-shutdownstall" redirects the print stream to the shutdown monitor log
// before it reads its delay. These tests run in a private mount namespace
// where /var/log is a fresh directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CliTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr const char* kLog = "/var/log/shutdown_monitor.log";

// Runs the body in a private /var/log, answering 0 when every check held and
// the number of the first failed check otherwise.
int InPrivateLog(const std::function<int()>& body) {
  return testsupport::RunInPrivateMounts({"/var/log"}, body);
}

TEST(ShutdownStallLog, MissingDelayIsWrittenToTheLogBeforeTheExit) {
  HV_REQUIRE_ROOT();
  int result = InPrivateLog([] {
    ::umask(022);
    clitest::ParseOutcome out = clitest::Parse({"-shutdownstall"});
    if (out.exitStatus != 64) return 1;
    std::string text = testsupport::ReadFile(kLog);
    if (text != "Cleared bootstrap port\nNo delay specified after -shutdownstall\n") return 2;
    struct stat st;
    if (::lstat(kLog, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644) return 3;
    // Nothing of it went to the original print stream.
    if (clitest::Contains(out.log, "No delay specified")) return 4;
    return 0;
  });
  if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
  EXPECT_EQ(result, 0);
}

TEST(ShutdownStallLog, AppendsAndKeepsTheDelay) {
  HV_REQUIRE_ROOT();
  int result = InPrivateLog([] {
    if (!testsupport::WriteFile(kLog, "earlier run\n")) return 1;
    clitest::ParseOutcome out = clitest::Parse({"-shutdownstall", "0x5"});
    if (out.exitStatus) return 2;
    if (!out.settings.shutdownStall || out.settings.shutdownStallDelaySec != 5) return 3;
    if (testsupport::ReadFile(kLog) !=
        "earlier run\nCleared bootstrap port\nShutdown stall delay is 5 seconds\n")
      return 4;
    return 0;
  });
  if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
  EXPECT_EQ(result, 0);
}

// A link planted at the log's name (symbolic or hard) is never written
// through; the messages stay on the original stream and the parse goes on.
TEST(ShutdownStallLog, RefusesLinksAtTheLogsName) {
  HV_REQUIRE_ROOT();
  struct LinkCase {
    const char* name;
    bool symbolic;
    const char* message;
  };
  const LinkCase cases[] = {
      {"symbolic", true,
       "Unable to redirect output to /var/log/shutdown_monitor.log: 40 (Too many levels of symbolic links)"},
      {"hard", false, "Unable to redirect output to /var/log/shutdown_monitor.log: 31 (Too many links)"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    int result = InPrivateLog([&c] {
      const char* target = "/var/log/elsewhere";
      if (!testsupport::WriteFile(target, "")) return 1;
      int linked = c.symbolic ? ::symlink(target, kLog) : ::link(target, kLog);
      if (linked != 0) return 2;
      clitest::ParseOutcome out = clitest::Parse({"-shutdownstall", "3"});
      if (out.exitStatus) return 3;
      if (!testsupport::ReadFile(target).empty()) return 4;
      if (!clitest::Contains(out.log, std::string(c.message) + "\n")) return 5;
      if (!clitest::Contains(out.log, "Shutdown stall delay is 3 seconds\n")) return 6;
      return 0;
    });
    if (result < 0) HV_SKIP_OR_FAIL("no private mount namespace");
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
