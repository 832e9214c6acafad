// Helpers of the reparser tests: run a parse over a report text and collect
// what it printed and logged.
#pragma once

#include <cstdio>
#include <string>

#include "core/Log.h"
#include "tests/support/LogGlobalsGuard.h"
#include "tests/support/TestSupport.h"
#include "textreport/HvTextualReportParser.h"

namespace textreport_test {

// Collects every message of the logging channel while it lives.
class LogCapture {
 public:
  LogCapture() {
    gLogFile = capture_.file();
    gLogToStderr = 1;
    gLogLevel = 0;
  }
  std::string text() const { return capture_.text(); }

 private:
  testsupport::CaptureFile capture_;
  testsupport::LogGlobalsGuard globals_;
};

struct ParseResult {
  bool ok = false;
  std::string output;
  std::string log;
};

inline std::string ReadStream(FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string out;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) out.append(buffer, got);
  return out;
}

// Parses the file at path with the parser's settings.
inline ParseResult ParseFile(HvTextualReportParser& parser, const std::string& path) {
  ParseResult result;
  LogCapture log;
  FILE* out = std::tmpfile();
  result.ok = parser.parseHalvorkFileAndReportToStream(path.c_str(), out);
  result.output = ReadStream(out);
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
