/*
 * Drives the logger through its global switches and compares exactly what it prints, then checks
 * the formatter beneath it and what arrives in the system log. Most tests choose the switches,
 * log, and read the text back from a LogCapture. The system log tests need root and do their
 * logging inside a callback, whose messages come back as a list together with a status.
 */
#include "core/Log.h"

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

// Logs in ascending order of severity, and each text names its level, so the expected output shows
// directly which levels passed.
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

// Each lower threshold adds one line at the front: 2 starts at the default line, 1 adds info and 0
// adds debug.
INSTANTIATE_TEST_SUITE_P(
    DebugWords, LogThreshold,
    ::testing::Values(ThresholdCase{2, "default line\nerror line\nfault line\n"},
                      ThresholdCase{1, "info line\ndefault line\nerror line\nfault line\n"},
                      ThresholdCase{0, "debug line\ninfo line\ndefault line\nerror line\nfault line\n"}));

TEST(Log, PrintsNothingWhenPrintingIsOff) {
  LogCapture capture;
  gLogToStderr = 0;
  // The lowest threshold used above, which lets all five lines through, so the silence must come
  // from gLogToStderr.
  gLogLevel = 0;
  LogAtEveryLevel();
  EXPECT_EQ(capture.printed(), "");
}

TEST(Log, KeepsErrnoAndPrefixesProcessMessages) {
  LogCapture capture;
  gLogToStderr = 1;
  gLogLevel = 2;
  errno = ENOSPC;
  // Pid 0 gets the prefix "kernel [0]: ", while -1 below gets none. The %d prints ENOSPC, which is
  // 28 on Linux.
  LogPid(LogLevel::kError, 0, "write failed: %d", ENOSPC);
  // Read straight after the call, before anything else can change errno.
  EXPECT_EQ(errno, ENOSPC);
  LogPid(LogLevel::kError, -1, "no process");
  EXPECT_EQ(capture.printed(), "kernel [0]: write failed: 28\nno process\n");
}

TEST(Log, UnformattableMessagePrintsFixedText) {
  LogCapture capture;
  gLogToStderr = 1;
  const char* bad = "value %y";  // not a conversion
  Log(LogLevel::kError, bad, 1);
  // The fixed text replaces the whole message; not even the valid leading "value " is printed.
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
  // The newline, the 0x7f byte and the tab become \x0a, \x7f and \x09, so an argument cannot start
  // a log line of its own. The two UTF-8 bytes of the accented letter pass unchanged.
  Log(LogLevel::kDefault, "name %s end %c", "evil\nForged line\x7f caf\xc3\xa9", '\t');
  EXPECT_EQ(capture.printed(), "name evil\\x0aForged line\\x7f caf\xc3\xa9 end \\x09\n");
}

TEST(Log, FormatsTheUsualConversions) {
  std::string out;
  // FormatLogMessage takes a va_list, so this variadic wrapper is needed to build one from
  // ordinary arguments.
  auto format = [&out](const char* f, ...) {
    va_list args;
    va_start(args, f);
    out.clear();
    bool ok = FormatLogMessage(out, f, args);
    va_end(args);
    return ok;
  };
  // The %*d consumes two arguments, 4 as the width and 9 as the value, giving three spaces and a
  // 9.
  ASSERT_TRUE(format("%d %5u %-3s| %#llx %.2f %*d %% %zu %c", -7, 42u, "ab", 0x1fULL, 3.14159, 4, 9,
                     static_cast<size_t>(12), 'z'));
  EXPECT_EQ(out, "-7    42 ab | 0x1f 3.14    9 % 12 z");
  // %n would write through a pointer instead of producing text, and the formatter refuses it.
  EXPECT_FALSE(format("%n", nullptr));
}

TEST(ClampedVsnprintf, AnswersWhatWasStored) {
  char buffer[8];
  EXPECT_EQ(ClampedSnprintf(buffer, sizeof buffer, "%s", "abc"), 3);
  // Plain snprintf would answer 11, the length it wanted. The clamped one answers 7, the
  // characters that fit in 8 bytes beside the terminator.
  EXPECT_EQ(ClampedSnprintf(buffer, sizeof buffer, "%s", "abcdefghijk"), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(ClampedSnprintf(buffer, 0, "%s", "abc"), 0);
}

bool AnyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(LogSystemLog, FaultsAlwaysReachTheSystemLog) {
  HV_REQUIRE_ROOT();
  auto [status, lines] = testsupport::SystemLogMessagesOf([] {
    // With both outputs switched off, the fault must still arrive; the error beside it shows that
    // the switch does hold back a lower level.
    gLogToSystemLog = 0;
    gLogToStderr = 0;
    Log(LogLevel::kError, "error stays local");
    Log(LogLevel::kFault, "fault goes out");
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(AnyContains(lines, "[com.quennet.halvork:logging] fault goes out"));
  EXPECT_FALSE(AnyContains(lines, "error stays local"));
}

TEST(LogSystemLog, SystemLogOnlyReceivesEveryLevelAndPrintsNothing) {
  HV_REQUIRE_ROOT();
  auto [status, lines] = testsupport::SystemLogMessagesOf([] {
    LogCapture capture;
    gLogToSystemLog = 1;
    gLogToStderr = 0;
    // This threshold would keep debug and info from being printed, yet both are expected in the
    // system log.
    gLogLevel = 2;
    LogAtEveryLevel();
    // Anything printed turns into status 9, which fails the assertion on status below.
    return capture.printed().empty() ? 0 : 9;
  });
  ASSERT_EQ(status, 0);
  for (const char* text : {"debug line", "info line", "default line", "error line", "fault line"}) {
    EXPECT_TRUE(AnyContains(lines, text)) << text;
  }
  // Syslog puts facility and severity in one number: LOG_DAEMON is 24 and LOG_CRIT is 2, so some
  // line must carry "<26>".
  EXPECT_TRUE(AnyContains(lines, "<" + std::to_string(LOG_DAEMON | LOG_CRIT) + ">"));
}

}  // namespace
