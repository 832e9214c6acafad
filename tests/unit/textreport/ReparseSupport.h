// Helpers of the reparser tests: run a parse over a report text and collect
// what it printed and logged.
#pragma once

#include <cstdio>
#include <string>

#include "core/Log.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogGlobalsGuard.h"
#include "tests/support/TestSupport.h"
#include "textreport/HvTextualReportParser.h"

namespace textreport_test {

// Collects every message of the logging channel, at every level, while it
// lives.
struct LogCapture : testsupport::LogCapture {
  LogCapture() : testsupport::LogCapture(Levels::kEvery) {}
  std::string text() const { return printed(); }
};

struct ParseResult {
  bool ok = false;
  std::string output;
  std::string log;
};

using testsupport::ReadWholeStream;

// Parses the file at path with the parser's settings.
inline ParseResult ParseFile(HvTextualReportParser& parser, const std::string& path) {
  ParseResult result;
  LogCapture log;
  FILE* out = std::tmpfile();
  result.ok = parser.parseHalvorkFileAndReportToStream(path.c_str(), out);
  result.output = ReadWholeStream(out);
  std::fclose(out);
  result.log = log.text();
  return result;
}

// Writes the report text to a file of its own and parses it.
inline ParseResult ParseText(HvTextualReportParser& parser, const std::string& report) {
  testsupport::TempDir dir;
  std::string path = dir.file("report.txt");
  testsupport::WriteFile(path, report);
  return ParseFile(parser, path);
}

inline std::string Fixture(const std::string& name) {
  return std::string(TEXTREPORT_FIXTURES) + "/" + name;
}

}  // namespace textreport_test
