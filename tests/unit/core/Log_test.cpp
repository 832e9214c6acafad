#include "core/Log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::LogCapture;

void LogAtEveryLevel() {
  Log(LogLevel::kDebug, "debug line");
  Log(LogLevel::kInfo, "info line");
  Log(LogLevel::kDefault, "default line");
  Log(LogLevel::kError, "error line");
  Log(LogLevel::kFault, "fault line");
}

struct ThresholdCase {
  std::int32_t level;
  const char* expected;
};

class LogThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(LogThreshold, PrintsLevelsAtOrAboveTheThreshold) {
  LogCapture capture;
  gLogToStderr = 1;
  gLogLevel = GetParam().level;
  LogAtEveryLevel();
  EXPECT_EQ(capture.printed(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    DebugWords, LogThreshold,
    ::testing::Values(ThresholdCase{2, "default line\nerror line\nfault line\n"},
                      ThresholdCase{1, "info line\ndefault line\nerror line\nfault line\n"},
                      ThresholdCase{0, "debug line\ninfo line\ndefault line\nerror line\nfault line\n"}));

TEST(Log, PrintsNothingWhenPrintingIsOff) {
  LogCapture capture;
  gLogToStderr = 0;
  gLogLevel = 0;
  LogAtEveryLevel();
  EXPECT_EQ(capture.printed(), "");
}

TEST(Log, KeepsErrnoAndPrefixesProcessMessages) {
  LogCapture capture;
  gLogToStderr = 1;
  gLogLevel = 2;
  errno = ENOSPC;
  LogPid(LogLevel::kError, 0, "write failed: %d", ENOSPC);
  EXPECT_EQ(errno, ENOSPC);
  LogPid(LogLevel::kError, -1, "no process");
  EXPECT_EQ(capture.printed(), "kernel [0]: write failed: 28\nno process\n");
}

TEST(Log, UnformattableMessagePrintsFixedText) {
  LogCapture capture;
  gLogToStderr = 1;
  const char* bad = "value %y";  // not a conversion
  Log(LogLevel::kError, bad, 1);
  EXPECT_EQ(capture.printed(), "UNABLE TO FORMAT STRING\n");
}

TEST(Log, LongMessageIsPrintedWhole) {
  LogCapture capture;
  gLogToStderr = 1;
  std::string big(12 * 1024, 'x');
  Log(LogLevel::kDefault, "%s", big.c_str());
  EXPECT_EQ(capture.printed(), big + "\n");
}

TEST(Log, ControlBytesInArgumentsAreEscaped) {
  LogCapture capture;
  gLogToStderr = 1;
  Log(LogLevel::kDefault, "name %s end %c", "evil\nForged line\x7f caf\xc3\xa9", '\t');
  EXPECT_EQ(capture.printed(), "name evil\\x0aForged line\\x7f caf\xc3\xa9 end \\x09\n");
}

TEST(Log, FormatsTheUsualConversions) {
  std::string out;
  auto format = [&out](const char* f, ...) {
    va_list args;
    va_start(args, f);
    out.clear();
    bool ok = FormatLogMessage(out, f, args);
    va_end(args);
    return ok;
  };
  ASSERT_TRUE(format("%d %5u %-3s| %#llx %.2f %*d %% %zu %c", -7, 42u, "ab", 0x1fULL, 3.14159, 4, 9,
                     static_cast<size_t>(12), 'z'));
  EXPECT_EQ(out, "-7    42 ab | 0x1f 3.14    9 % 12 z");
  EXPECT_FALSE(format("%n", nullptr));
}

TEST(ClampedVsnprintf, AnswersWhatWasStored) {
  char buffer[8];
  EXPECT_EQ(ClampedSnprintf(buffer, sizeof buffer, "%s", "abc"), 3);
  EXPECT_EQ(ClampedSnprintf(buffer, sizeof buffer, "%s", "abcdefghijk"), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(ClampedSnprintf(buffer, 0, "%s", "abc"), 0);
}

// Receives what syslog(3) sends, through a socket bound at /dev/log in a
// private mount namespace.
std::vector<std::string> SystemLogMessagesOf(const std::function<void()>& emit, int* status) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  *status = testsupport::RunInPrivateMounts({"/dev"}, [&] {
    ::close(pipeFds[0]);
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    ::closelog();
    emit();
    ::fcntl(sock, F_SETFL, O_NONBLOCK);
    char buffer[8192];
    ssize_t n;
    while ((n = ::recv(sock, buffer, sizeof buffer, 0)) > 0) {
      std::string message(buffer, static_cast<std::size_t>(n));
      message += '\n';
      (void)!::write(pipeFds[1], message.data(), message.size());
    }
    return 0;
  });
  ::close(pipeFds[1]);
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(all.substr(start, end - start));
  }
  return lines;
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(LogSystemLog, FaultsAlwaysReachTheSystemLog) {
  HV_REQUIRE_ROOT();
  int status = -1;
  auto lines = SystemLogMessagesOf(
      [] {
        gLogToSystemLog = 0;
        gLogToStderr = 0;
        Log(LogLevel::kError, "error stays local");
        Log(LogLevel::kFault, "fault goes out");
      },
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(AnyContains(lines, "[com.quennet.halvork:logging] fault goes out"));
  EXPECT_FALSE(AnyContains(lines, "error stays local"));
}

TEST(LogSystemLog, SystemLogOnlyReceivesEveryLevelAndPrintsNothing) {
  HV_REQUIRE_ROOT();
  int status = -1;
  auto lines = SystemLogMessagesOf(
      [] {
        LogCapture capture;
        gLogToSystemLog = 1;
        gLogToStderr = 0;
        gLogLevel = 2;
        LogAtEveryLevel();
        if (!capture.printed().empty()) std::_Exit(9);
      },
      &status);
  ASSERT_EQ(status, 0);
  for (const char* text : {"debug line", "info line", "default line", "error line", "fault line"}) {
    EXPECT_TRUE(AnyContains(lines, text)) << text;
  }
  EXPECT_TRUE(AnyContains(lines, "<" + std::to_string(LOG_DAEMON | LOG_CRIT) + ">"));
}

}  // namespace
