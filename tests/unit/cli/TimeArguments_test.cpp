/*
 * Checks how a time given as text becomes seconds since 2001-01-01 00:00:00 UTC, which lie
 * 978307200 below the Unix count. The process is first pinned to one time zone and locale, since
 * forms without a zone and the localized forms depend on them. Each case then builds its own
 * harness, calls TimeFromString and looks at both the number and the captured log, because zero is
 * the failure answer and the log says why.
 */
#include "cli/TimeArguments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "CliTestSupport.h"

namespace {

// Local time is Tokyo (nine hours east of UTC, no daylight saving) and the
// locale American English, before anything reads either.
const bool kPinned = [] {
  // This runs during static initialization, ahead of the test bodies. LC_ALL and LC_TIME would
  // take precedence over LANG, so they are removed, and tzset makes the C library take up the new
  // TZ.
  setenv("TZ", "Asia/Tokyo", 1);
  setenv("LANG", "en_US.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_TIME");
  unsetenv("LC_MESSAGES");
  tzset();
  return true;
}();

// 2024-03-01 10:20:30 in Tokyo, UTC and other zones, as absolute seconds.
constexpr double kTokyo = 730948830;
// The same clock reading falls nine hours later in UTC than in Tokyo: 730948830 + 32400 =
// 730981230.
constexpr double kUtc = 730981230;

struct TimeCase {
  const char* text;
  double expected;
};

TEST(TimeFromString, ReadsEveryAcceptedForm) {
  ASSERT_TRUE(kPinned);
  // Bare numbers are Unix seconds with C prefixes, so "010" is octal 8. An offset is subtracted:
  // "+0100" means one hour before the UTC reading. Without a zone Tokyo applies, so midnight on
  // November 14, 2012 is 15:00 UTC the day before, or 374511600. "10:20:3.5" is second 3 plus a
  // half, hence 27 less than second 30.
  const TimeCase cases[] = {
      {"0x10", 16 - 978307200.0},
      {"010", 8 - 978307200.0},
      {"-100", -100 - 978307200.0},
      {"1709256030", kTokyo},
      {"2024-03-01 10:20:30", kTokyo},
      {"2024-03-01T10:20:30", kTokyo},
      {"2024-03-01 10:20:30.25", kTokyo + 0.25},
      {"2024-03-01 10:20:3.5", kTokyo - 27 + 0.5},
      {"2024-03-01 10:20:30 +0100", kUtc - 3600},
      {"2024-03-01T10:20:30 -0530", kUtc + 5.5 * 3600},
      {"2024-03-01 10:20:30.25 +0100", kUtc - 3600 + 0.25},
      {"2024-03-01 10:20:30 UTC", kUtc},
      {"2024-03-01 10:20:30 GMT", kUtc},
      {"2024-03-01 10:20:30 Z", kUtc},
      {"2024-03-01 10:20:30 Europe/Berlin", kUtc - 3600},
      {"2024-03-01T10:20:30.5 America/New_York", kUtc + 5 * 3600 + 0.5},
      {"11/14/12 12:00am", 374511600},
      {"11/14/12, 12:00 AM", 374511600},
      {"Wednesday, November 14, 2012 at 12:00:00 AM Japan Standard Time", 374511600},
      {"Nov 14, 2012, 12:00:00 AM", 374511600},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    clitest::CommandLineHarness harness;
    EXPECT_DOUBLE_EQ(TimeFromString(c.text), c.expected);
    EXPECT_FALSE(clitest::Contains(harness.log(), "Unable to parse time string"));
  }
}

// Zero doubles as the failure answer, so the two texts that name the reference date itself,
// "978307200" and "2001-01-01 00:00:00 UTC", are reported as unparsable too. "Z" needs the space
// before it: "10:20:30Z" is refused.
TEST(TimeFromString, FailuresAnswerZeroAndSaySo) {
  ASSERT_TRUE(kPinned);
  for (const char* text :
       {"", "bogus", "2024-03-01 10:20:30 bogus", "2024-03-01 10:20:30 +0100 x", "2024-03-01 10:20:30.x",
        "99999999999999999999", "978307200", "2001-01-01 00:00:00 UTC", "2024-03-01 10:20:30 Mars/Olympus",
        "2024-03-01 10:20:30Z"}) {
    SCOPED_TRACE(text);
    clitest::CommandLineHarness harness;
    EXPECT_EQ(TimeFromString(text), 0);
    EXPECT_TRUE(clitest::Contains(harness.log(), std::string("Unable to parse time string ") + text + "\n"));
  }
}

TEST(TimeFromString, LogsTheFormItFound) {
  ASSERT_TRUE(kPinned);
  struct FormCase {
    const char* text;
    const char* message;
  };
  const FormCase cases[] = {
      {"0x10", "Found unix timestamp 16"},
      {"2024-03-01 10:20:30 +0100", "Found ISO timestamp with time zone number 1709284830"},
      {"2024-03-01 10:20:30 UTC", "Found ISO timestamp with time zone name 1709288430"},
      {"2024-03-01 10:20:30", "Found ISO timestamp 1709256030"},
      {"2024-03-01 10:20:30.25", "Found ISO timestamp 1709256030 with subseconds 0.250000"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.text);
    clitest::CommandLineHarness harness;
    TimeFromString(c.text);
    // The logged number is in Unix seconds, before the 978307200 is taken off. The added newline
    // matters: without it the plain ISO message would also match the start of the one with
    // subseconds.
    EXPECT_TRUE(clitest::Contains(harness.log(), std::string(c.message) + "\n")) << harness.log();
  }
}

}  // namespace
