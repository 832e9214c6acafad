// The report file that cannot be written: halvork says why, asks on standard
// input for another place, and falls back to standard output (exit 69) when
// given nothing usable; a failure of standard output itself ends with 74.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/E2eSupport.h"

namespace {

using e2e::Contains;
using e2e::Fixture;
using e2e::HalvorkRun;

// Gives halvork a report destination that fails and follows where the report ends up. The first
// test crosses kinds of bad path with answers typed at the prompt, the second leaves the prompt
// without an answer, and the third makes standard output the failing destination. Input and the
// replacement for standard output are set through HalvorkRun's options before the run starts;
// status, output and files are examined after it ends.
constexpr const char* kPrompt = "Please enter a new output location";

// The first two name a file that already exists and must survive; the last names a place where no
// file can be created.
enum class BadPath { kMode0600, kOtherOwner, kMissingParent };
enum class Answer { kEmptyLine, kDirectory };

TEST(ReportPrompt, AnUnwritableOutputPathLeadsToThePrompt) {
  E2E_REQUIRE_LIVE();
  Fixture target(e2e::UniqueName("prompt"));
  ASSERT_TRUE(target.ready());
  struct Case {
    BadPath path;
    Answer answer;
  };
  const Case cases[] = {
      {BadPath::kMode0600, Answer::kEmptyLine},
      {BadPath::kOtherOwner, Answer::kDirectory},
      {BadPath::kMissingParent, Answer::kEmptyLine},
      {BadPath::kMissingParent, Answer::kDirectory},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    testsupport::TempDir typed;
    std::string path = dir.file("report.txt");
    std::string original = "not a report\n";
    switch (c.path) {
      case BadPath::kMode0600:
        ASSERT_TRUE(testsupport::WriteFile(path, original, 0600));
        // Set again explicitly, since the mode given at creation is subject to the umask.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        break;
      case BadPath::kOtherOwner:
        ASSERT_TRUE(testsupport::WriteFile(path, original, 0644));
        // Giving a file away takes privilege. The mode stays 0644, so the owner is what sets this
        // case apart from the previous one.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
      case BadPath::kMissingParent:
        path = dir.file("missing/report.txt");
        break;
    }
    HalvorkRun::Options options;
    // The directory is a second temporary one, so a report found there can only have come from the
    // typed answer.
    options.input = c.answer == Answer::kEmptyLine ? "\n" : typed.path() + "\n";
    HalvorkRun run({target.pidText(), "1", "10", "-onlyTarget", "-o", path}, options);
    int status = run.wait();
    // The pointer difference is the case's index, from 0, as a label for failures.
    std::string trace = "case " + std::to_string(&c - cases) + ": " + run.err();
    EXPECT_TRUE(Contains(run.err(), "Halvork failed to save report to " + path)) << trace;
    EXPECT_TRUE(Contains(run.err(), kPrompt)) << trace;
    if (c.path != BadPath::kMissingParent) {
      // The refused file must be left as it was, neither truncated nor replaced.
      EXPECT_EQ(testsupport::ReadFile(path), original) << trace;
    }
    if (c.answer == Answer::kEmptyLine) {
      EXPECT_EQ(status, 69) << trace;
      std::string out = run.out();
      EXPECT_EQ(out.rfind("Report Version:", 0), 0u) << trace;
      EXPECT_TRUE(e2e::HasBinaryFormat(out)) << "the binary format follows the text";
      EXPECT_EQ(out.back(), '\n');
    } else {
      EXPECT_EQ(status, 0) << trace;
      // Only a directory was typed, so halvork makes up the file name from the target's name and
      // pid, not from the "report.txt" first asked for.
      std::string written = typed.file(target.name() + "_" + target.pidText() + ".halvork.txt");
      EXPECT_EQ(run.reportPath(), written) << trace;
      EXPECT_TRUE(e2e::HasProcess(testsupport::ReadFile(written), target.pid())) << trace;
      // Once the new place works, nothing may go to standard output as well.
      EXPECT_TRUE(run.out().empty());
    }
  }
}

TEST(ReportPrompt, EndOfInputAtThePromptFallsBackAtOnce) {
  E2E_REQUIRE_LIVE();
  Fixture target;
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  // No input is supplied, so the prompt meets end of input where the test above sends an empty
  // line; the outcome must be the same 69.
  HalvorkRun run({target.pidText(), "1", "10", "-onlyTarget", "-noBinary", "-o", dir.file("missing/r.txt")});
  EXPECT_EQ(run.wait(), 69) << run.err();
  std::string out = run.out();
  EXPECT_TRUE(e2e::HasProcess(out, target.pid()));
  EXPECT_FALSE(e2e::HasBinaryFormat(out)) << "no binary format with -noBinary";
}

TEST(ReportPrompt, StandardOutputThatCannotBeWrittenExits74) {
  E2E_REQUIRE_LIVE();
  Fixture target;
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {{target.pidText(), "1", "10", "-onlyTarget", "-nofile"}},
      {{target.pidText(), "1", "10", "-onlyTarget", "-stdout", "-o", dir.path()}},
  };
  for (const Case& c : cases) {
    HalvorkRun::Options options;
    // Linux fails every write to this device with "no space left", though opening it succeeds.
    options.stdoutPath = "/dev/full";
    HalvorkRun run(c.words, options);
    // The second case also has a usable directory for its file, and the status must still report
    // the failure of standard output.
    EXPECT_EQ(run.wait(), 74) << run.err();
  }
}

}  // namespace
