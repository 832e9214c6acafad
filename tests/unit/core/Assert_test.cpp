#include "core/Assert.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/sys/CrashAnnotation.h"

namespace {

TEST(Assert, RecordsTheMessageInTheCrashAnnotation) {
  SetAssertionMessage("Function", "File.cpp", 12, "%s: nil sampleStore", "sampleStore");
  const sys::CrashAnnotation& record = sys::TheCrashAnnotation();
  EXPECT_EQ(record.words[0], sys::kCrashAnnotationVersion);
  ASSERT_NE(record.words[1], 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.words[1]),
               "Assertion Failed Function File.cpp:12 sampleStore: nil sampleStore");
  for (int i = 2; i < 8; ++i) EXPECT_EQ(record.words[i], 0u);
}

TEST(Assert, CutsALongReasonToTheBuffer) {
  std::string reason(3000, 'r');
  SetAssertionMessage("F", "f.cpp", 1, "%s", reason.c_str());
  std::string recorded = AssertionMessage();
  EXPECT_EQ(recorded.size(), kAssertionMessageSize - 1);
  EXPECT_EQ(recorded.rfind("Assertion Failed F f.cpp:1 r", 0), 0u);
}

TEST(AssertDeathTest, AbortsAfterLoggingTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gLogToStderr = 1;
        HV_ASSERT(1 + 1 == 3, "%s: arithmetic broke", "1 + 1 == 3");
      },
      ::testing::KilledBySignal(SIGABRT), "1 \\+ 1 == 3: arithmetic broke");
}

}  // namespace
