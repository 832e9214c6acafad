#include "service/ExhaustionEvents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/MonitoringConditions.h"
#include "platform/sys/ScopedFd.h"
#include "tests/support/TestSupport.h"

namespace {

// A fatal port stands in as the write end of a pipe: the read end sees the
// end of file once the port is closed.
struct FatalPort {
  ScopedFd readEnd;
  ScopedFd writeEnd;
  FatalPort() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
  }
  bool closed() const {
    char byte;
    return ::read(readEnd.get(), &byte, 1) == 0;
  }
};

// No tool runs and no kestrom is taken for a pid the kernel would read as
// "every process" or as itself; the bit says what ProcessExists says.
TEST(ExhaustionEvents, PidsBelowOneEndWithToolFailureBits) {
  struct Case {
    pid_t pid;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, HvConditionToolFailedProcessAlive},
      {-5, HvConditionToolFailedProcessGone},
  };
  for (ExhaustionResourceType kind :
       {ExhaustionResourceType::kFileDescriptors, ExhaustionResourceType::kPorts}) {
    for (const Case& c : cases) {
      FatalPort port;
      std::promise<std::uint64_t> outcome;
      int calls = 0;
      ExhaustionRequest request;
      request.kind = kind;
      request.pid = c.pid;
      request.fatalPort = std::move(port.writeEnd);
      request.completion = [&](std::uint64_t conditions) {
        ++calls;
        outcome.set_value(conditions);
      };
      GenerateExhaustionReport(std::move(request));
      EXPECT_EQ(outcome.get_future().get(), c.expected) << "pid " << c.pid;
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(port.closed()) << "pid " << c.pid;
    }
  }
}

// lsof as the spawn table finds it: the command line first, then its table
// of this very process, which names a file opened here.
TEST(ExhaustionEvents, LsofListsTheProcessAfterItsCommandLine) {
  HV_REQUIRE_ROOT();
  if (::access("/usr/bin/lsof", X_OK) != 0) HV_SKIP_OR_FAIL("needs lsof at /usr/bin/lsof");
  testsupport::TempDir dir;
  std::string marker = dir.file("held-open-by-the-test");
  ASSERT_TRUE(testsupport::WriteFile(marker, "x"));
  ScopedFd held(::open(marker.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<std::string> text =
      ExhaustionToolOutput(ExhaustionResourceType::kFileDescriptors, ::getpid());
  ASSERT_TRUE(text.has_value());
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(text->rfind("lsof -n -M -P -T -w +c 0 -s +fg +L -p " + pid + "\n", 0), 0u) << *text;
  EXPECT_NE(text->find(marker), std::string::npos) << *text;
  EXPECT_EQ(text->back(), '\n');
}

}  // namespace
