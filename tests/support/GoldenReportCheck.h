// The check both golden tests make: every golden file of a kind in the
// folder, the current version's among them, prints the reports committed
// beside it, byte for byte. A deliberate change of the printer is reviewed
// as the diff of those texts, rewritten with hv_write_golden_files. For
// tests that link the calyxon layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/golden/GoldenReports.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

inline void ExpectGoldenFilesPrintTheirReports(const std::string& dir, const char* prefix, const char* suffix,
                                               const std::string& currentVersionPath) {
  std::vector<std::string> files = golden::GoldenFiles(dir, prefix, suffix);
  ASSERT_NE(std::find(files.begin(), files.end(), currentVersionPath), files.end())
      << "no golden file of the current version: " << currentVersionPath;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::shared_ptr<KvSampleStore> store = golden::StoreOfGoldenFile(path);
    ASSERT_NE(store, nullptr);
    for (const golden::ReportKind& kind : golden::kReportKinds) {
      SCOPED_TRACE(kind.name);
      std::string expected = ReadFile(golden::ExpectedReportPath(path, kind));
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(golden::PrintReport(store, kind), expected);
    }
  }
}

}  // namespace testsupport
