// The microkestrom modes as the command line runs them, in-process: every
// exit comes back as its status.
#include "cli/MicrokestromModes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/CommandLine.h"
#include "tests/support/MicrokestromDatastore.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/cli/CliTestSupport.h"
#include "textreport/HvTextualReportParser.h"

namespace {

using namespace testing_microkestroms;

// Either path through RunHalvork overwrites the -1, which is no real exit status.
struct RunOutcome {
  int status = -1;
  std::string log;
};

// Runs the whole command line in this process. A normal return gives the status directly; an exit
// arrives as an exception from the harness's hook and gives the status it carries, so callers see
// both the same way.
RunOutcome RunHalvork(const std::vector<std::string>& words) {
  RunOutcome outcome;
  clitest::CommandLineHarness harness;
  clitest::Argv argv(words);
  try {
    outcome.status = RunCommandLine(argv.argc(), argv.argv(), nullptr);
  } catch (const clitest::ExitCalled& exit) {
    outcome.status = exit.status;
  }
  // The log has to be copied out here, because the harness that holds it ends with this function.
  outcome.log = harness.log();
  return outcome;
}

// Takes one datastore through the full circle: report written to a directory, then parsed back and
// printed again. The default run counts 8 and filters out 2, which fits the 10 that the
// -microkestroms_all run counts in the next test.
TEST(MicrokestromModes, DatastoreReportIsWrittenAndReparsesWithItsSections) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  RunOutcome run = RunHalvork({"-microkestroms", "-microkestroms_datastore", dir.file("store.gz"), "-o",
                               dir.path(), "-idlebattery_in_stacks"});
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(clitest::Contains(
      run.log, "Microkestrom statistics:\n1440 bytes parsed (0 bytes invalid)\n2 filtered out\n\n"))
      << run.log;
  EXPECT_TRUE(clitest::Contains(run.log, "total     count          8 ("));
  EXPECT_TRUE(clitest::Contains(run.log, "\n\ninterrupt count          6 (840 bytes)\n"));
  EXPECT_TRUE(clitest::Contains(run.log, "pmi       count          0 (0 bytes)"));
  const std::string report = dir.file("Voltrum.halvork.txt");
  ASSERT_TRUE(clitest::Contains(testsupport::ReadFile(report), "Voltrum for:        editor [100]"));

  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  // The harness inside RunHalvork is gone by now, so the parser's messages need one of their own.
  clitest::CommandLineHarness harness;
  EXPECT_TRUE(parser.parseHalvorkFileAndReportToStream(report.c_str(), out)) << harness.log();
  // open_memstream guarantees text and size only after a flush or close, so the stream is closed
  // before the string is built. The buffer then belongs to the caller and is freed by hand.
  std::fclose(out);
  std::string reparsed(text, size);
  std::free(text);
  EXPECT_TRUE(clitest::Contains(reparsed, "Voltrum for:        editor [100]")) << reparsed;
  EXPECT_TRUE(clitest::Contains(reparsed, "Voltrum for:        indexer [200]"));
  EXPECT_FALSE(clitest::Contains(harness.log(), "Unexpected")) << harness.log();
  // With the power source in stacks, each stack sits under its label, in the
  // report and in what is read back from it.
  for (const std::string& text : {testsupport::ReadFile(report), reparsed}) {
    EXPECT_TRUE(clitest::Contains(text, "  4  <On AC>")) << text;
    EXPECT_TRUE(clitest::Contains(text, "  4  <On Battery>")) << text;
    // The deeper indent puts the frame below its power label. The offset 256 is 0x100, so address
    // 0x400100 places the start of editor at 0x400000.
    EXPECT_TRUE(clitest::Contains(text, "\n    4  ??? (editor + 256) [0x400100]")) << text;
  }
}

// Each row is a full run, checked by exit status and by one piece of its log.
TEST(MicrokestromModes, KindsMasksAndRefusalsEndWithTheirStatus) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  const std::string store = dir.file("store.gz");
  // Saving checks for root before it looks at its own arguments, so the same words end differently
  // by user. The last two rows choose their status and message from this.
  const bool root = geteuid() == 0;
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* logged;
  };
  // The kinds add up: 8 by default, 2 with -microkestroms_io, 10 with -microkestroms_all, and all
  // wins when both are given. Pid 999 matches neither editor [100] nor indexer [200], so that run
  // finds nothing and ends as unavailable.
  const Case cases[] = {
      {{"-microkestroms", "-i", store, "-stdout"}, 0, "total     count          8 ("},
      {{"-microkestroms", "-microkestroms_all", "-i", store, "-stdout"}, 0, "total     count          10 ("},
      {{"-microkestroms", "-microkestroms_io", "-i", store, "-stdout"}, 0, "total     count          2 ("},
      {{"-microkestroms", "-microkestroms_all", "-microkestroms_io", "-i", store, "-stdout"},
       0,
       "total     count          10 ("},
      {{"-microkestroms", "-i", store, "-microkestroms_pid", "999", "-stdout"},
       kExitUnavailable,
       "No microkestroms found"},
      {{"-microkestroms", "-i", dir.file("missing"), "-stdout"}, kExitUnavailable, "Unable to open"},
      {{"-microkestroms", "-microkestroms_datastore_offset", "8"},
       kExitUsage,
       "Need a datastore path, given a datastore offset"},
      {{"-microkestroms", "-i", store, "-last", "5s", "-startTime", "2026-01-01 00:00:00"},
       kExitUsage,
       "Both -last and -startTime specified"},
      {{"-microkestroms", "-i", store, "-last", "5samples"},
       kExitUsage,
       "-last samples not supported with microkestroms"},
      {{"-microkestroms_save", "-last", "5"},
       root ? kExitUsage : kExitNotRoot,
       root ? "Need a destination datastore" : "must be run as root when gathering microkestroms"},
      {{"-microkestroms_save", "-microkestroms_datastore", dir.file("saved"), "-last", "5samples"},
       root ? kExitUsage : kExitNotRoot,
       root ? "-last samples not supported when saving" : "must be run as root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.size() > 1 ? c.words[1] + " " + c.words.back() : c.words[0]);
    RunOutcome run = RunHalvork(c.words);
    EXPECT_EQ(run.status, c.status) << run.log;
    EXPECT_TRUE(clitest::Contains(run.log, c.logged)) << run.log;
  }
}

// Needs root because saving ends with kExitNotRoot for other users before the collector matters.
// Status 73 is EX_CANTCREAT, reached through the directory none, which is never made; 74 is
// EX_IOERR, reached through the collector's EIO.
TEST(MicrokestromModes, SaveModeExitsByHowTheSaveEnded) {
  HV_REQUIRE_ROOT();
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::vector<CollectorStep> script;
    bool answers;
    std::string file;
    int status;
  };
  const Case cases[] = {
      {"saved",
       {CollectorStep::WriteCopy(TwoProcessStream().bytes()), CollectorStep::Final()},
       true,
       dir.file("a.gz"),
       0},
      {"no collector", {CollectorStep::Final()}, false, dir.file("b.gz"), kExitUnavailable},
      {"cannot create", {CollectorStep::Final()}, true, dir.file("none/c.gz"), 73},
      {"collector error", {CollectorStep::Final(EIO)}, true, dir.file("d.gz"), 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCollector collector(c.script, c.answers);
    // Declared after collector so that it ends first, while the library it was given still exists.
    CurrentLibraryScope scope(collector.library());
    RunOutcome run = RunHalvork({"-microkestroms_save", "-microkestroms_datastore", c.file});
    EXPECT_EQ(run.status, c.status) << run.log;
  }
  // What was saved reports like the original.
  RunOutcome run = RunHalvork({"-microkestroms", "-i", dir.file("a.gz"), "-stdout"});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(clitest::Contains(run.log, "total     count          8 ("));
}

TEST(MicrokestromModes, QorrinFormatIsFiledUnlessTheSuppressionMarkerIsThere) {
  HV_REQUIRE_ROOT();
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  const std::string store = dir.file("store.gz");
  for (bool suppressed : {false, true}) {
    SCOPED_TRACE(suppressed);
    // The lambda's result carries the verdict out: 0 only if no expectation failed, 1 if one did,
    // and 2 if the marker could not be written, which would make the suppressed pass meaningless.
    int status = testsupport::RunInPrivateMounts({"/var/ruvane", "/var/db"}, [&] {
      if (suppressed && !testsupport::WriteFile("/var/db/.suppress_spin_reports", "")) return 2;
      RunOutcome run = RunHalvork({"-qorrin", "-i", store});
      EXPECT_EQ(run.status, suppressed ? kExitUnavailable : 0) << run.log;
      EXPECT_EQ(clitest::Contains(run.log, "Not generating qorrin report due to suppression cookie file"),
                suppressed);
      std::size_t filed = 0;
      std::error_code error;
      // With the error_code overload, a missing directory gives an empty walk instead of an
      // exception, so filed stays 0.
      for (const auto& entry : std::filesystem::recursive_directory_iterator("/var/ruvane", error)) {
        if (entry.is_regular_file() && clitest::Contains(testsupport::ReadFile(entry.path()), "Voltrum for:"))
          ++filed;
      }
      // Counted by content, so exactly one file holding a report must turn up, whatever it is
      // called.
      EXPECT_EQ(filed, suppressed ? 0u : 1u);
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
