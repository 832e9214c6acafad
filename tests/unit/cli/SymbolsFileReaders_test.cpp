// "-symbols" offers its file to the same readers as an input file, in the
// same order, with "-kestromsOnly" as the words before it left it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cli/SymbolOptions.h"
#include "platform/calyxon/KvSampleStore.h"
#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using savedatatest::AsText;
using savedatatest::Kestrom;
using savedatatest::kSecond;
using savedatatest::LogCapture;

// One file is made for each kind of reader, plus two that no reader takes. The binary report is
// deliberately called "report.txt" and the rejected text begins with a report-like line, so a
// choice made by file name or by that line alone would fail here.
TEST(OfferSymbolsFile, TheFirstReaderThatOpensTheFileTakesIt) {
  testsupport::TempDir dir;
  std::string trace = std::string(HALVORK_SOURCE_DIR) + "/tests/fixtures/perfdata/perfdata_chain.perf.data";
  std::string kestroms = dir.file("kestroms.buf");
  ASSERT_TRUE(testsupport::WriteFile(kestroms, AsText(Kestrom(kSecond))));
  std::string binary = dir.file("report.txt");
  {
    std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
    ASSERT_TRUE(store->addTelvarKestroms(Kestrom(kSecond), true).ok());
    FILE* out = std::fopen(binary.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(store->saveBinaryFormatToStream(out));
    // fclose flushes the buffered bytes, so it has to succeed before the file is offered;
    // otherwise a reader could meet a truncated report.
    ASSERT_EQ(std::fclose(out), 0);
  }
  std::string text = dir.file("notes.txt");
  ASSERT_TRUE(testsupport::WriteFile(text, "Report Version: 20\n"));
  // The fifo has no writer, so an ordinary blocking open for reading would hang the test instead
  // of failing it.
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    bool kestromsOnly;
    SymbolsFileReader expected;
  } cases[] = {
      {trace, false, SymbolsFileReader::kTraceFile},
      {trace, true, SymbolsFileReader::kNone},  // a perf.data trace holds no kestroms
      {kestroms, true, SymbolsFileReader::kKestrom},
      {binary, false, SymbolsFileReader::kHalvorkBinary},
      {text, false, SymbolsFileReader::kNone},
      {fifo, false, SymbolsFileReader::kNone},  // never waited on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.kestromsOnly ? " kestroms only" : ""));
    LogCapture log;
    EXPECT_EQ(OfferSymbolsFile(c.path.c_str(), c.kestromsOnly), c.expected) << log.text();
  }
}

}  // namespace
