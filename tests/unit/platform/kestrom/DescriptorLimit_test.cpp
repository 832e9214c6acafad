// The engine raises its own descriptor limit, and only its own: forked
// children start from the limit the program had. Its own binary, so no other
// test has created an engine (the raise happens once per program) before.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/kestrom/CaptureEngine.h"
#include "tests/support/TestSupport.h"

namespace kestromtest {
namespace {

// Exit codes of the checking child; 0 when all holds.
enum Outcome { kOk = 0, kNoLimit = 10, kCannotLower, kNotRaised, kChildNotRestored, kNoGrandchild };

int CheckInFreshChild(rlim_t startingSoft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kNoLimit;
  rlimit lowered{std::min(startingSoft, limit.rlim_max), limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return kCannotLower;
  kestrom::CaptureEngine engine;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != limit.rlim_max ||
      now.rlim_max != limit.rlim_max)
    return kNotRaised;
  pid_t child = ::fork();
  if (child < 0) return kNoGrandchild;
  if (child == 0) {
    rlimit inChild{};
    bool restored = ::getrlimit(RLIMIT_NOFILE, &inChild) == 0 && inChild.rlim_cur == lowered.rlim_cur &&
                    inChild.rlim_max == lowered.rlim_max;
    ::_exit(restored ? kOk : kChildNotRestored);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return kNoGrandchild;
  return WEXITSTATUS(status);
}

TEST(DescriptorLimit, RaisedForTheEngineAndRestoredInForkedChildren) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 256)
    HV_SKIP_OR_FAIL("no finite hard limit above 256");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(CheckInFreshChild(256));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kOk);
}

}  // namespace
}  // namespace kestromtest
