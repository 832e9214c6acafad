/*
 * Checks small helpers that turn times and report types into text and answer whether a pid or a
 * path exists. The timestamp cases run under a fixture that fixes the time zone to UTC, since the
 * expected text includes the offset. The other tests need no shared state.
 */
#include "core/RuntimeHelpers.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

// Keeps whether TZ was set apart from its value, so an unset variable is not restored as an empty
// one. tzset must follow each change for the C library to take it up.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz != nullptr ? tz : "";
    hadZone_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool hadZone_ = false;
};

// 2024-03-01 10:20:30 UTC as absolute time.
constexpr double kSample = 1709288430.0 - kUnixToAbsoluteOffset;

struct TimestampCase {
  double time;
  bool fraction;
  std::size_t size;
  const char* text;
};

using FormatTimestampTest = UtcZone;

// A buffer that is too small loses whole parts from the end. Size 24 leaves 23 characters, enough
// for milliseconds but not for the zone. A fraction of .9999999 rounds up and carries into the
// next second.
TEST_F(FormatTimestampTest, FormatsTheCases) {
  const TimestampCase cases[] = {
      {kSample, false, 64, "2024-03-01 10:20:30 +0000"},
      {kSample, true, 64, "2024-03-01 10:20:30 +0000"},
      {kSample + 0.25, true, 64, "2024-03-01 10:20:30.250000 +0000"},
      {kSample + 0.9999999, true, 64, "2024-03-01 10:20:31.000000 +0000"},
      {kSample + 0.25, true, 24, "2024-03-01 10:20:30.250"},
      {kSample, false, 22, "2024-03-01 10:20:30"},
      {kSample, false, 10, ""},
  };
  for (const TimestampCase& c : cases) {
    char buffer[64];
    int n = FormatTimestamp(buffer, c.size, c.fraction, c.time);
    EXPECT_STREQ(buffer, c.text) << c.time << " size " << c.size;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
  EXPECT_EQ(FormatTimestamp(nullptr, 10, false, kSample), 0);
}

TEST(ReportTypeName, NamesEveryKind) {
  EXPECT_STREQ(ReportTypeName(DID_SHUTDOWN_STALL, false), "shutdown stall");
  EXPECT_STREQ(ReportTypeName(DID_QORRIN, true), "voltrum-lite");
  EXPECT_STREQ(ReportTypeName(DID_SLEEP_WAKE_FAILURE, false), "Sleep Wake Failure");
  EXPECT_STREQ(ReportTypeName(15, false), "hang");
  EXPECT_STREQ(ReportTypeName(0xffffffffu, true), "hang-lite");
}

// The last pid lies above the highest Linux can assign.
TEST(ProcessExists, AnswersForTheSpecialPids) {
  EXPECT_TRUE(ProcessExists(0));
  EXPECT_TRUE(ProcessExists(::getpid()));
  EXPECT_FALSE(ProcessExists(-1));
  EXPECT_FALSE(ProcessExists(0x3fffffff));
}

// The link itself counts, whether or not its target exists.
TEST(FileExists, CountsADanglingLink) {
  testsupport::TempDir dir;
  std::string link = dir.file("dangling");
  ASSERT_EQ(::symlink("/nonexistent/target", link.c_str()), 0);
  EXPECT_TRUE(FileExists(link.c_str()));
  EXPECT_FALSE(FileExists(dir.file("missing").c_str()));
}

}  // namespace
