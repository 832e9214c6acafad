#include "platform/kestrom/Unwinder.h"

#include <gtest/gtest.h>

#include <vector>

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

// A trace's session needs at least one file it can read.
TEST(Unwinder, CopiedStackSessionNeedsAReadableModule) {
  EXPECT_EQ(kestrom::UnwindSession::createForCopiedStacks({}), nullptr);
  EXPECT_EQ(kestrom::UnwindSession::createForCopiedStacks({{"/nonexistent/lib.so", 0x1000}}), nullptr);
  EXPECT_NE(kestrom::UnwindSession::createForCopiedStacks({{"/proc/self/exe", 0x1000}}), nullptr);
}

}  // namespace
