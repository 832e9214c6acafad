/*
 * Checks how text becomes a process id, how names are quoted for output, and how a process is read
 * through a held object. The first two run tables of fixed input. The last reads the test's own
 * process, so its answers can be compared with getpid.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tools/toolkit/TargetProcess.h"
#include "tools/toolkit/Text.h"

namespace {

TEST(ToolPid, AcceptsOnlyPlainPositiveDecimals) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  // 2147483647 is the largest pid_t. One more has to be refused rather than wrap to a negative id,
  // and the twenty-digit row exceeds even 64 bits.
  const Case cases[] = {
      {"1", 1},
      {"4242", 4242},
      {"2147483647", 2147483647},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(toolkit::ParsePid(c.text), c.pid) << '"' << c.text << '"';
}

// A name from the target (a path, a process or symbol name) cannot end a line
// or a quoted field early.
TEST(ToolQuote, EscapesWhatCouldForgeOutput) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  // The explicit length 3 keeps the zero byte, where a plain C string would end.
  const Case cases[] = {
      {"/tmp/a b", "\"/tmp/a b\""},
      {"x\nfd 3: unix", "\"x\\x0afd 3: unix\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"\x7f\xc3\xa9", "\"\\x7f\\xc3\\xa9\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(toolkit::Quote(c.text), c.quoted);
}

TEST(ToolTargetProcess, ReadsThroughTheHeldDirectoryAndSeesItsOwnEnd) {
  auto self = toolkit::TargetProcess::create(::getpid());
  ASSERT_TRUE(self) << self.status().describe();
  EXPECT_FALSE(self->exited());
  auto stat = self->stat();
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, ::getpid());
  auto link = self->readLink("exe");
  EXPECT_TRUE(link && !link->empty());
  EXPECT_EQ(self->read("no-such-file").status().error(), ENOENT);

  // Linux caps process ids far below this value, so no process can have it.
  auto absent = toolkit::TargetProcess::create(2147483647);
  EXPECT_EQ(absent.status().error(), ENOENT);
}

}  // namespace
