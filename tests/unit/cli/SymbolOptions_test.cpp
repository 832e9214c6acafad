#include "cli/SymbolOptions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "CliTestSupport.h"
#include "platform/calyxon/KvSharedCache.h"
#include "tests/support/TestSupport.h"

namespace {

bool HasSymDir(const std::string& directory) {
  std::vector<std::string> dirs = KvSharedCache::lrxSymDirs();
  return std::find(dirs.begin(), dirs.end(), directory) != dirs.end();
}

// The symbol-directory options act when they are met, so a later refusal
// does not undo them.
TEST(SymbolOptions, DirectoriesAreTakenInAtOnce) {
  clitest::ParseOutcome out =
      clitest::Parse({"-lrxSymDir", "/srv/lrx-a", "-microkestroms_lrx_path", "/srv/lrx-b", "-bogus"});
  EXPECT_EQ(out.exitStatus, 64);
  EXPECT_TRUE(HasSymDir("/srv/lrx-a"));
  EXPECT_TRUE(HasSymDir("/srv/lrx-b"));
}

// A readable symbols file brings the old shared-cache directory beside it
// along; a file no reader takes is passed over without a word, and the parse
// goes on.
TEST(SymbolOptions, SymbolsFileBringsItsOldLrxDirectory) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("logs/oldlrx").c_str(), 0755), 0);
  std::string symbols = dir.file("symbols.txt");
  ASSERT_TRUE(testsupport::WriteFile(symbols, "not a report\n"));
  std::string oldLrx = dir.path() + "/logs/oldlrx";

  clitest::ParseOutcome out = clitest::Parse({"-symbols", symbols, "-noText"});
  EXPECT_FALSE(out.exitStatus) << out.log;
  EXPECT_TRUE(out.settings.noText);
  EXPECT_TRUE(clitest::Contains(out.log, "Using " + oldLrx + " for lrxsyms\n")) << out.log;
  EXPECT_FALSE(clitest::Contains(out.log, "Opened "));
  EXPECT_TRUE(HasSymDir(oldLrx));
}

}  // namespace
