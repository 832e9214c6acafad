// A tool run with a deadline: a shell copied into a root-owned directory
// plays the tool. This process is the subreaper of what the tool leaves
// behind, so the test sees how each of its processes ended.
#include "core/BoundedToolRun.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/calyxon/KvSpawn.h"
#include "tests/support/TestSupport.h"

namespace {
std::vector<KvPlatformBinary> gTable;
std::string gToolPath;
constexpr char kIdentifier[] = "com.test.tool";
}  // namespace

std::span<const KvPlatformBinary> KvPlatformBinaryTable() {
  return gTable;
}

namespace {

class BoundedToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) HV_SKIP_OR_FAIL("platform binaries must be root-owned: needs root");
    trusted_ = std::make_unique<testsupport::TrustedTempDir>();
    gToolPath = testsupport::PlaceProgram("/bin/sh", trusted_->path());
    ASSERT_FALSE(gToolPath.empty());
    gTable = {{kIdentifier, gToolPath, gToolPath, false}};
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    gTable.clear();
    trusted_.reset();
  }

  BoundedToolRun Run(const std::string& script, std::chrono::milliseconds allowed, std::string& output) {
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), nullptr};
    return RunPlatformToolUntil(gToolPath.c_str(), kIdentifier, argv.data(),
                                std::chrono::steady_clock::now() + allowed, output);
  }

  std::unique_ptr<testsupport::TrustedTempDir> trusted_;
};

TEST_F(BoundedToolRunTest, AToolThatEndsGivesAllItWrote) {
  std::string output = "kept\n";
  BoundedToolRun run =
      Run("printf 'out\\n'; printf 'err\\n' >&2; printf 'a\\0b'", std::chrono::minutes(10), output);
  ASSERT_GT(run.pid, 0) << run.error;
  EXPECT_FALSE(run.output.killed);
  EXPECT_EQ(run.output.bytes, 11);
  EXPECT_NE(output.find("out\n"), std::string::npos) << output;
  EXPECT_NE(output.find("err\n"), std::string::npos) << output;
  EXPECT_NE(output.find("a\\0b"), std::string::npos) << output;
  EXPECT_EQ(output.rfind("kept\n", 0), 0u) << "appended, not replaced";
}

TEST_F(BoundedToolRunTest, AToolThatNeverEndsIsKilledWithItsGroupAndItsOutputKept) {
  std::string output;
  // The grandchild holds both pipes, so neither end of file nor the tool's
  // end could finish the read: only the deadline does.
  BoundedToolRun run =
      Run("sleep 100000 & echo \"grandchild $!\"; exec sleep 100000", std::chrono::seconds(1), output);
  ASSERT_GT(run.pid, 0) << run.error;
  EXPECT_TRUE(run.output.killed);
  ASSERT_EQ(output.rfind("grandchild ", 0), 0u) << output;
  EXPECT_EQ(run.output.bytes, static_cast<std::int64_t>(output.size()));
  pid_t grandchild = static_cast<pid_t>(std::atoi(output.c_str() + 11));
  ASSERT_GT(grandchild, 0);
  // A grandchild the group kill missed ends by this SIGTERM instead of
  // holding the test; one already killed keeps SIGKILL as its end.
  ::kill(grandchild, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild) << "reparented to this subreaper";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(::waitpid(run.pid, &status, WNOHANG), -1) << "the tool itself was reaped";
}

TEST_F(BoundedToolRunTest, AToolThatCannotStartSaysWhy) {
  std::string output;
  std::vector<char*> argv = {const_cast<char*>("sh"), nullptr};
  BoundedToolRun run = RunPlatformToolUntil("/nonexistent/tool", "com.test.unknown", argv.data(),
                                            std::chrono::steady_clock::now(), output);
  EXPECT_EQ(run.pid, -1);
  EXPECT_EQ(run.error, EPERM);
  EXPECT_TRUE(output.empty());
}

}  // namespace
