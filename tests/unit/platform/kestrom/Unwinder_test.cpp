#include "platform/kestrom/Unwinder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <cerrno>

#include <fstream>
#include <string>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Ptrace.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"

namespace {

#if defined(__x86_64__)

// perf's register numbers of a sample, in its order, land in the stopped
// thread's layout the unwinder starts from; without the stack pointer or
// program counter there is nothing to start from.
TEST(Unwinder, SampledRegistersFollowPerfsNumbering) {
  constexpr std::uint64_t kGeneral = (1ull << 9) - 1;        // ax bx cx dx si di bp sp ip
  constexpr std::uint64_t kExtended = 0xffull << 16;         // r8..r15
  constexpr std::uint64_t kFlagsAndSegments = 0x7full << 9;  // flags cs ss ds es fs gs: not unwound with
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; i < 32; ++i) values.push_back(100 + i);

  auto all = kestrom::RegistersFromPerfSample(kGeneral | kFlagsAndSegments | kExtended, values);
  ASSERT_TRUE(all);
  const std::pair<std::uint64_t, std::uint64_t> expected[] = {
      {all->rax, 100}, {all->rbx, 101}, {all->rcx, 102}, {all->rdx, 103}, {all->rsi, 104}, {all->rdi, 105},
      {all->rbp, 106}, {all->rsp, 107}, {all->rip, 108}, {all->r8, 116},  {all->r15, 123},
  };
  for (const auto& [got, want] : expected) EXPECT_EQ(got, want);

  // Fewer registers: the values close up in the same order.
  auto few = kestrom::RegistersFromPerfSample((1ull << 6) | (1ull << 7) | (1ull << 8) | (1ull << 16), values);
  ASSERT_TRUE(few);
  EXPECT_EQ(few->rbp, 100u);
  EXPECT_EQ(few->rsp, 101u);
  EXPECT_EQ(few->rip, 102u);
  EXPECT_EQ(few->r8, 103u);
  EXPECT_EQ(few->rax, 0u);

  EXPECT_FALSE(kestrom::RegistersFromPerfSample(kGeneral & ~(1ull << 7), values));  // no stack pointer
  EXPECT_FALSE(kestrom::RegistersFromPerfSample(kGeneral & ~(1ull << 8), values));  // no program counter
  EXPECT_FALSE(kestrom::RegistersFromPerfSample(kGeneral, std::vector<std::uint64_t>(3, 1)));  // cut short
}

#endif

pid_t ThreadNamed(pid_t pid, const std::string& name) {
  for (pid_t tid : kestrom::ListThreads(pid).value_or(std::vector<pid_t>{})) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return tid;
  }
  return 0;
}

// A copy of a stopped thread's stack, walked later, gives the frames a walk
// of the thread itself gives, also where the stack runs past what the copy
// took (read from the thread, held stopped here so nothing moved) and when
// the copy was taken before the registers; a stack no mapping can be asked
// about is walked at once.
TEST(Unwinder, WalkOfACopiedStackFindsTheStoppedThreadsFrames) {
  HV_REQUIRE_ROOT();
  auto fixture =
      kestromtest::FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_chain"), {"--depth", "100"});
  ASSERT_TRUE(fixture);
  pid_t pid = fixture->pid();
  pid_t tid = ThreadNamed(pid, "hv_chain");
  ASSERT_NE(tid, 0);
  // Another tracer of the machine (a sampler) may hold it for a moment.
  auto seize = [tid] {
    for (int tries = 0;; ++tries) {
      auto attach = kestrom::ScopedPtraceAttach::seize(tid);
      if (attach || attach.status().error() != EPERM || tries == 200) return attach;
      ::usleep(10000);
    }
  };
  auto attach = seize();
  ASSERT_TRUE(attach) << attach.status().subject();
  ASSERT_TRUE(attach->waitForStop(2'000'000'000));
  kestrom::ThreadRegisters registers{};
  ASSERT_TRUE(attach->readRegisters(&registers));

  std::vector<std::uint64_t> walked;
  auto stopped = kestrom::UnwindSession::create(pid, 0, 0);
  ASSERT_TRUE(stopped);
  stopped->unwind(tid, registers, &walked);
  ASSERT_GT(walked.size(), 100u);

  int maps = ::open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(maps, 0);
  std::vector<std::uint64_t> fromCopy;
  auto copying = kestrom::UnwindSession::create(pid, 0, 0);
  ASSERT_TRUE(copying);
  EXPECT_FALSE(copying->unwindOrCopy(tid, registers, maps, &fromCopy));
  EXPECT_TRUE(fromCopy.empty());
  copying->unwindCopy(tid, &fromCopy);
  EXPECT_EQ(fromCopy, walked);
  // Again, from a copy taken where the last one lay before the registers
  // are known (a walk of so many pages is not remembered, so it walks).
  std::vector<std::uint64_t> fromPrefetch;
  copying->prefetchStack(tid);
  EXPECT_FALSE(copying->unwindOrCopy(tid, registers, maps, &fromPrefetch));
  copying->unwindCopy(tid, &fromPrefetch);
  EXPECT_EQ(fromPrefetch, walked);
  ::close(maps);

  std::vector<std::uint64_t> atOnce;
  auto unplaced = kestrom::UnwindSession::create(pid, 0, 0);
  ASSERT_TRUE(unplaced);
  EXPECT_TRUE(unplaced->unwindOrCopy(tid, registers, -1, &atOnce));
  EXPECT_EQ(atOnce, walked);
}

// A trace's session needs at least one file it can read.
TEST(Unwinder, CopiedStackSessionNeedsAReadableModule) {
  EXPECT_EQ(kestrom::UnwindSession::createForCopiedStacks({}), nullptr);
  EXPECT_EQ(kestrom::UnwindSession::createForCopiedStacks({{"/nonexistent/lib.so", 0x1000}}), nullptr);
  EXPECT_NE(kestrom::UnwindSession::createForCopiedStacks({{"/proc/self/exe", 0x1000}}), nullptr);
}

}  // namespace
