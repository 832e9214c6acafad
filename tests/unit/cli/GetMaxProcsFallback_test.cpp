// Alone in its binary: the limit is read once per process, so no earlier
// test may have read it.
#include <cstdio>

#include <gtest/gtest.h>

#include "cli/ChildToolOutput.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(GetMaxProcs, FallsBackOnceWhenTheLimitIsUnreadable) {
  int status = testsupport::RunInPrivateMounts({"/proc/sys/kernel"}, [] {
    ::freopen("/dev/null", "w", stderr);
    return GetMaxProcs() == 1064 && GetMaxProcs() == 1064 ? 0 : 1;
  });
  if (status == -1) HV_SKIP_OR_FAIL("needs root for a private mount namespace");
  EXPECT_EQ(status, 0);
}

}  // namespace
