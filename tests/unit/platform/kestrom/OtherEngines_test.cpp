// Two capture engines must never stop each other: each would wait for the
// other to let go while held stopped itself. An engine is known by the memory
// file it maps, and a process that maps one keeps running while captured.
#include <fstream>
#include <sstream>

#include "platform/kestrom/CaptureEngine.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OtherEngines, RecognisesTheMarkerInAMapsText) {
  const struct {
    const char* line;
    bool engine;
  } kCases[] = {
      {"7f00-7f01 r--s 00000000 00:01 1234 /memfd:kestrom-capture-engine (deleted)\n", true},
      {"7f00-7f01 r--s 00000000 00:01 1234 /memfd:kestrom-capture-engine-copy (deleted)\n", false},
      {"7f00-7f01 r--p 00000000 08:01 1234 /home/u/kestrom-capture-engine\n", false},
      {"7f00-7f01 r-xp 00000000 08:01 1234 /usr/lib/libc.so.6\n", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(kestrom::RunsCaptureEngine(c.line), c.engine) << c.line;
}

TEST(OtherEngines, AProcessThatRunsAnEngineIsCapturedWithoutBeingStopped) {
  HV_REQUIRE_ROOT();
  Config config = NewConfig(kFullFlags);
  std::vector<std::uint8_t> bytes;
  // This process's own engine is marked once it exists.
  ASSERT_EQ(CaptureInto(config.get(), ::getpid(), &bytes), 0);
  EXPECT_TRUE(kestrom::RunsCaptureEngine(ReadWhole("/proc/self/maps")));

  for (const char* mode : {"engine", "nanosleep"}) {
    SCOPED_TRACE(mode);
    const bool engine = std::string(mode) == "engine";
    auto fixture = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {mode});
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    bytes.clear();
    ASSERT_EQ(CaptureInto(config.get(), pid, &bytes), 0);
    auto kestrom = DecodeOne(bytes);
    const telvar::Process* process = kestrom ? FindProcess(*kestrom, pid) : nullptr;
    ASSERT_NE(process, nullptr);
    // Another sampler holding the fixture just then says nothing of this rule.
    if (process->record.flags & telvar::kProcessTraced) GTEST_SKIP() << "the fixture is traced from outside";
    EXPECT_EQ((process->record.flags & telvar::kProcessNotStopped) != 0, engine);
    const telvar::Thread* thread = FindThread(*process, "hv_wait");
    ASSERT_NE(thread, nullptr);
    if (engine) {
      EXPECT_EQ(thread->userStackStop, telvar::UnwindStop::kSampler);
      EXPECT_TRUE(thread->userStack.empty());
    } else {
      EXPECT_FALSE(thread->userStack.empty());
    }
    EXPECT_FALSE(thread->kernelStack.empty()) << "kernel stacks are taken either way";
  }
}

}  // namespace
}  // namespace kestromtest
