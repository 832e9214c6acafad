/*
 * Checks how sampleStoreForFile turns the outcome of opening and parsing a trace into a store or a
 * null pointer, and what it logs on the way. The fixture tests swap in fake operations driven by
 * one global script, so each refusal, failure and warning can be produced without a real trace.
 * The final test runs outside the fixture and uses the operations normally installed, on a trace
 * from the source tree and on two paths that must be declined. It therefore relies on the fixture
 * putting those operations back.
 */
#include "core/HvVostrelFile.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using savedatatest::LogCapture;

// What the fake trace operations answer, and what they were asked.
struct Script {
  bool accepts = true;
  // Matters just when accepts is false; with this off, the refusal carries no error and the caller
  // has to log an unknown reason.
  bool declineWithError = true;
  bool parses = true;
  // The same choice for parsing, consulted when parses is false.
  bool failWithError = true;
  int warnings = 0;
  // Which parse operation ran last, "whole" or "kestroms"; stays empty if neither was reached.
  std::string lastParse;
};
// The fakes capture nothing, so this global is how a test passes them answers and reads back what
// was called.
Script gScript;

bool FakeCanOpen(const char* path, std::optional<KvVemmuxError>* errorOut) {
  if (gScript.accepts) return true;
  if (gScript.declineWithError) *errorOut = KvVemmuxError{EINVAL, std::string(path) + ": no trace"};
  return false;
}

// Serves both parse operations; which tells them apart. The store is not passed in, so a
// successful fake parse adds nothing to it.
bool FakeParse(const char* which, const char*, std::vector<std::string>* warnings,
               std::optional<KvVemmuxError>* errorOut) {
  gScript.lastParse = which;
  // Warnings are added before the outcome is decided, so a failing parse can deliver them too.
  // They count from 1: warnings = 3 yields "warning 1" to "warning 3".
  for (int i = 0; i < gScript.warnings; ++i) warnings->push_back("warning " + std::to_string(i + 1));
  if (!gScript.parses && gScript.failWithError) *errorOut = KvVemmuxError{EBADMSG, "broken record"};
  return gScript.parses;
}

class HvVostrelFileFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script outlives a test, so it is reset here to keep one test's settings out of the next.
    gScript = Script{};
    HvVostrelFileOperations fake;
    fake.canOpen = FakeCanOpen;
    fake.parse = [](KvSampleStore&, const char* p, std::vector<std::string>* w,
                    std::optional<KvVemmuxError>* e) { return FakeParse("whole", p, w, e); };
    fake.parseKestroms = [](KvSampleStore&, const char* p, std::vector<std::string>* w,
                            std::optional<KvVemmuxError>* e) { return FakeParse("kestroms", p, w, e); };
    // Returns the operations that were installed until now; they are kept for TearDown to put
    // back.
    previous_ = HvVostrelFile::setOperationsForTesting(fake);
  }
  void TearDown() override { (void)HvVostrelFile::setOperationsForTesting(previous_); }

 private:
  HvVostrelFileOperations previous_;
};

TEST_F(HvVostrelFileFake, LogsEveryWarningAndReturnsTheStoreUnprocessed) {
  gScript.warnings = 3;
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = HvVostrelFile::sampleStoreForFile("t.data", false);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(gScript.lastParse, "whole");
  std::string text = log.text();
  for (int i = 1; i <= 3; ++i) {
    // Each warning must appear with the path in front of it, so a log that merged or dropped some
    // would fail at the missing number.
    EXPECT_NE(text.find("WARNING creating sample store from t.data: warning " + std::to_string(i)),
              std::string::npos)
        << text;
  }
}

TEST_F(HvVostrelFileFake, DeclinesAndFailuresSayWhy) {
  struct Case {
    const char* name;
    bool accepts, declineWithError, parses, failWithError;
    int warnings;
    const char* expected;
  } cases[] = {
      {"decline with error", false, true, true, true, 0,
       "Could not open t.data as a vemmux file: t.data: no trace"},
      {"decline without", false, false, true, true, 0,
       "Could not open t.data as a vemmux file for unknown reason"},
      {"failure with error", true, true, false, true, 1,
       "ERROR trying to create sample store from t.data: broken record"},
      {"failure without", true, true, false, false, 0,
       "ERROR trying to create sample store from t.data: Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled by position, so the order must match the fields of Script. The four switches are all
    // bool, and swapping two of them would still compile while testing something else.
    gScript = Script{c.accepts, c.declineWithError, c.parses, c.failWithError, c.warnings, {}};
    LogCapture log;
    EXPECT_EQ(HvVostrelFile::sampleStoreForFile("t.data", false), nullptr);
    std::string text = log.text();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // Warnings are logged even when the parse fails.
    EXPECT_EQ(text.find("WARNING creating sample store") != std::string::npos, c.warnings > 0) << text;
  }
}

TEST_F(HvVostrelFileFake, KestromsOnlyReadsOnlyTheKestroms) {
  LogCapture log;
  ASSERT_NE(HvVostrelFile::sampleStoreForFile("t.data", true), nullptr);
  EXPECT_EQ(gScript.lastParse, "kestroms");
}

TEST(HvVostrelFile, ReadsTheCommittedTraceAndDeclinesOtherFiles) {
  testsupport::TempDir dir;
  std::string trace = std::string(HALVORK_SOURCE_DIR) + "/tests/fixtures/perfdata/perfdata_chain.perf.data";
  std::string text = dir.file("text");
  // A readable file that is not a trace. Paired below with a path that does not exist, it shows
  // that both are declined at the opening step with the same wording.
  ASSERT_TRUE(testsupport::WriteFile(text, "Report Version: 20\n"));
  {
    LogCapture log;
    std::shared_ptr<KvSampleStore> store = HvVostrelFile::sampleStoreForFile(trace.c_str(), false);
    ASSERT_NE(store, nullptr) << log.text();
    EXPECT_GT(store->numSamples(), 0u);
  }
  {
    // A perf.data trace records no kestroms.
    LogCapture log;
    // The same trace loaded in the block above, so the null result comes from asking for kestroms
    // alone and not from an unreadable file.
    EXPECT_EQ(HvVostrelFile::sampleStoreForFile(trace.c_str(), true), nullptr);
    EXPECT_NE(log.text().find("ERROR trying to create sample store from"), std::string::npos) << log.text();
  }
  for (const std::string& path : {text, dir.file("missing")}) {
    LogCapture log;
    EXPECT_EQ(HvVostrelFile::sampleStoreForFile(path.c_str(), false), nullptr);
    EXPECT_NE(log.text().find("Could not open " + path + " as a vemmux file"), std::string::npos)
        << log.text();
  }
}

}  // namespace
