/*
 * Follows saved reports through the parser and checks the reprinted text, the log and the returned
 * verdict. Reports come from fixture files or are put together in memory around a shared image
 * list, and the parser's settings are made before the parse starts. Two ways of printing run
 * through the cases: frames without sample ranges are passed on line by line, while frames with
 * ranges printed heavy are gathered into a tree, merged with their counts summed, and printed when
 * the tree ends. The second suite covers ends of input, write errors, oversized lines and section
 * changes.
 */
#include "textreport/HvTextualReportParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "tests/unit/textreport/ReparseSupport.h"

using textreport_test::Fixture;
using textreport_test::LogCapture;
using textreport_test::ParseFile;
using textreport_test::ParseResult;
using textreport_test::ParseText;

namespace {

// The range 0x555555554000 to 0x555555558fff covers the frame addresses used in the tests. The
// closing blank line matters: NewSectionInsideATreeEndsIt cuts off the last newline to run two
// sections together.
const std::string kImages =
    "Binary Images:\n"
    "        0x555555554000 -     0x555555558fff  tool <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>  "
    "/usr/bin/tool\n"
    "\n";

std::string Report(const std::string& body, const std::string& header = "Report Version:  20\n") {
  return header + "Command:         tool\n\n" + body + "\n" + kImages;
}

// Zeros leave range and threshold off: heavy reports parse with these defaults, although a range
// on them is refused. Tests fill the struct with designated initializers, which must follow
// declaration order, so reordering the fields breaks them.
struct Settings {
  bool heavy = true;
  int start = 0;
  int end = 0;
  int threshold = 0;
};

// Builds a fresh parser per call, so no setting or leftover state passes from one case to the
// next.
ParseResult Parse(const std::string& report, Settings settings = {}) {
  HvTextualReportParser parser;
  parser.setIsHeavy(settings.heavy);
  parser.setStartIndex(settings.start);
  parser.setEndIndex(settings.end);
  parser.setOmitFramesBelowSampleCount(settings.threshold);
  return ParseText(parser, report);
}

// Matches anywhere in the text, so tests that care about line starts or neighbouring lines put the
// newlines into the part they look for.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The expected text is the input itself, so a change in spacing, header lines or line order fails
// here.
TEST(HvTextualReportParser, HeavyReportReprintsByteForByteInStreamMode) {
  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  ParseResult result = ParseFile(parser, Fixture("heavy.txt"));
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.output, testsupport::ReadFile(Fixture("heavy.txt")));
  // Called again on the same object, the same report comes out.
  ParseResult again = ParseFile(parser, Fixture("heavy.txt"));
  EXPECT_EQ(again.output, result.output);
}

TEST(HvTextualReportParser, TimelineReportReprintsByteForByteAsTimeline) {
  HvTextualReportParser parser;
  parser.setIsHeavy(false);
  ParseResult result = ParseFile(parser, Fixture("timeline.txt"));
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.output, testsupport::ReadFile(Fixture("timeline.txt")));
}

// The fixture of the timeline test gives a different text once heavy is set, so the expected
// output has its own file.
TEST(HvTextualReportParser, TimelineReportPrintedHeavyMergesEachTree) {
  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  ParseResult result = ParseFile(parser, Fixture("timeline.txt"));
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.output, testsupport::ReadFile(Fixture("timeline.heavy.expected")));
}

// The parser gets no setting for the condensed layout; it has to recognise it from the report,
// which the log line confirms.
TEST(HvTextualReportParser, CondensedReportPrintsInTheFullLayout) {
  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  ParseResult result = ParseFile(parser, Fixture("condensed.txt"));
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.output, testsupport::ReadFile(Fixture("condensed.expected")));
  EXPECT_TRUE(Contains(result.log, "Parsing halvork text: Detected condensed report variant"));
}

TEST(HvTextualReportParser, IndexRangeClipsTimelineTrees) {
  // Frame a holds samples 801 to 1000, which makes 200, and c holds 1001 to 1050, which makes 50.
  // The line without a count has no range of its own, so it must share the fate of b above it.
  const std::string tree =
      "  200 a + 1 [0x555555555000] 801-1000\n"
      "    200 b + 1 [0x555555555010] 801-1000\n"
      "        <no count below b>\n"
      "  50  c + 1 [0x555555555020] 1001-1050\n";
  struct Case {
    int start, end;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Range 1-900 overlaps a and b in 801-900, so their count falls from 200 to 100, and c starts
  // too late. Range 1001-2000 holds c whole and leaves its line as it was. Range 1-500 ends before
  // the first sample.
  const Case cases[] = {
      {1,
       900,
       {"  100 a + 1 [0x555555555000] 801-900\n", "    100 b + 1 [0x555555555010] 801-900\n",
        "        <no count below b>\n"},
       {"c + 1"}},
      {1001, 2000, {"  50  c + 1 [0x555555555020] 1001-1050\n"}, {"a + 1", "b + 1"}},
      // Dropped past the end: the lines without count below go too.
      {1, 500, {}, {"a + 1", "b + 1", "no count below b", "c + 1"}},
  };
  for (const Case& c : cases) {
    ParseResult result = Parse(Report(tree), {.heavy = false, .start = c.start, .end = c.end});
    EXPECT_TRUE(result.ok) << result.log;
    for (const auto& line : c.present)
      EXPECT_TRUE(Contains(result.output, line)) << c.start << "-" << c.end << "\n" << result.output;
    for (const auto& line : c.absent)
      EXPECT_FALSE(Contains(result.output, line)) << c.start << "-" << c.end << "\n" << result.output;
    EXPECT_TRUE(Contains(result.log, "Stacks will be filtered to the sample index range specified"));
  }
}

TEST(HvTextualReportParser, CountThresholdOmitsLightFrames) {
  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  parser.setOmitFramesBelowSampleCount(50);
  ParseResult stream = ParseFile(parser, Fixture("heavy.txt"));
  EXPECT_TRUE(stream.ok) << stream.log;
  EXPECT_TRUE(Contains(stream.output, "        60   work + 10"));
  EXPECT_FALSE(Contains(stream.output, "read + 20"));
  EXPECT_FALSE(Contains(stream.output, "??? (tool + 9000)"));
  EXPECT_TRUE(Contains(stream.output, "  100  <idle work queue thread>\n"));  // non-frame lines stay

  // In tree mode a light node goes with its whole subtree.
  ParseResult tree = Parse(Report("  9   a + 1 [0x555555555000] 1-9\n"
                                  "    9   b + 1 [0x555555555010] 1-9\n"
                                  "  12  c + 1 [0x555555555020] 10-21\n"),
                           {.heavy = true, .threshold = 10});
  EXPECT_TRUE(tree.ok) << tree.log;
  // 12 reaches the threshold of 10 while 9 does not. The range 10-21 is gone from the expected
  // line because a merged heavy tree prints no sample ranges.
  EXPECT_TRUE(Contains(tree.output, "  12  c + 1 [0x555555555020]\n"));
  EXPECT_FALSE(Contains(tree.output, "a + 1"));
  EXPECT_FALSE(Contains(tree.output, "b + 1"));
}

// A refusal must return false and also log its reason; checking the message keeps a case from
// passing because some other check stopped the parse.
TEST(HvTextualReportParser, Refusals) {
  struct Case {
    const char* name;
    std::string report;
    Settings settings;
    std::string message;
  };
  // Version 0 gets the same message as a missing version line. A start index alone, with the end
  // left at 0, already counts as a range. The image list case is spelled out by hand because
  // Report would append a list. In the first indent case the last line has 6 blanks, so (6 - 2) /
  // 2 puts it at depth 2 directly beneath a frame at depth 0.
  const Case cases[] = {
      {"no version line",
       "Command: tool\n",
       {},
       "Parsing halvork text: No report version. Not a halvork file?"},
      {"version 0",
       Report("", "Report Version: 0\n"),
       {},
       "Parsing halvork text: No report version. Not a halvork file?"},
      {"version 19",
       Report("", "Report Version:  19\n"),
       {},
       "Parsing halvork text: Unable to parse text of the report: halvork report version 20+ required"},
      {"timeline of a heavy report",
       Report("  5  a + 1 [0x555555555000]\n"),
       {.heavy = false},
       "Parsing halvork text: Original report is not in timeline mode, so unable to output timeline mode"},
      {"range of a heavy report",
       Report("  5  a + 1 [0x555555555000]\n"),
       {.heavy = true, .start = 2},
       "Parsing halvork text: Original report is not in timeline mode, so unable to filter to start/end "
       "indexes"},
      {"no image list",
       "Report Version:  20\n\n  5  a + 1 [0x555555555000]\n\n",
       {},
       "Parsing halvork text: Unable to find any Binary Images"},
      {"indent two steps down",
       Report("  5  a + 1 [0x555555555000]\n    5  b + 1 [0x555555555010]\n\n  5  a + 1 [0x555555555000]\n"
              "      5  b + 1 [0x555555555010]\n"),
       {},
       "Parsing halvork text: Unexpected indent for line (8:       5  b + 1 [0x555555555010])"},
      {"tree not starting at depth 0",
       Report("  5  a + 1 [0x555555555000]\n\n    5  <b>\n"),
       {},
       "Parsing halvork text: Unexpected indent for line (6:     5  <b>)"},
  };
  for (const Case& c : cases) {
    ParseResult result = Parse(c.report, c.settings);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_TRUE(Contains(result.log, c.message)) << c.name << "\n" << result.log;
  }
}

// A frame line of megabytes (a generated symbol, a long template name) is
// read as the frame line it is; where the line grammar has to give up on a
// line, that line is named as the one it could not read (and copied).
TEST(HvTextualReportParser, LongFrameLinesAreReadAsLines) {
  const std::string name(5u << 20, 'x');
  const std::string tree = "  5  a + 1 [0x555555555000]\n    5  " + name +
                           " + 1 [0x555555555010]\n      5  c + 1 [0x555555555020]\n";
  ParseResult read = Parse(Report(tree));
  // Logs can quote the line they complain about, so only the first 500 characters go into a
  // failure message.
  EXPECT_TRUE(read.ok) << read.log.substr(0, 500);
  EXPECT_EQ(read.output, Report(tree));

  // Not ASCII, so only the engine can read it, and it stops at its work bound.
  const std::string involved = "  5  a + 1 [0x555555555000]\n    5  \xc3\xa9" + name +
                               " + 1 [0x555555555010]\n      5  c + 1 [0x555555555020]\n";
  ParseResult unread = Parse(Report(involved));
  EXPECT_TRUE(Contains(unread.log, "Unable to read line 5 (" + std::to_string(name.size() + 30) + " bytes)"))
      << unread.log.substr(0, 500);
}

TEST(HvTextualReportParser, OutputBeforeAGrammarFailureStays) {
  // The last frame has 8 blanks, so (8 - 2) / 2 = 3 puts it two steps below the frame at depth 1.
  ParseResult result = Parse(Report(
      "  5  a + 1 [0x555555555000]\n    5  b + 1 [0x555555555010]\n        5  c + 1 [0x555555555020]\n"));
  EXPECT_FALSE(result.ok);
  // Lines written before the bad one are not taken back, so a caller must go by the returned
  // verdict and not by the presence of output.
  EXPECT_EQ(result.output,
            "Report Version:  20\nCommand:         tool\n\n  5  a + 1 [0x555555555000]\n    5  b + 1 "
            "[0x555555555010]\n");
}

TEST(HvTextualReportParser, RefusesMissingFilesAndPipes) {
  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  ParseResult missing = ParseFile(parser, "/nonexistent/report.txt");
  EXPECT_FALSE(missing.ok);
  // 2 is ENOENT on Linux. The expected text stops at the parenthesis, so the system's wording of
  // the error is left open.
  EXPECT_TRUE(Contains(missing.log, "Parsing halvork text: Unable to open /nonexistent/report.txt: 2 ("))
      << missing.log;

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string report = Report("  5  a + 1 [0x555555555000]\n", "Report Version:  19\n");
  // A report this short fits into the pipe's buffer, so the write completes without a reader. With
  // the write end closed afterwards, a read would meet end of file instead of waiting.
  ASSERT_EQ(::write(fds[1], report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(fds[1]);
  // The read end is reached through its /proc path, so the descriptor must stay open until the
  // parse returns. Seeking on a pipe fails with ESPIPE, which is 29.
  ParseResult pipe = ParseFile(parser, "/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  EXPECT_FALSE(pipe.ok);
  // Refused for the pipe before its version is weighed.
  EXPECT_TRUE(Contains(pipe.log, "Parsing halvork text requires a seekable file: 29 (")) << pipe.log;
  EXPECT_FALSE(Contains(pipe.log, "version 20+ required"));
}

TEST(HvTextualReportParser, RecognisesReports) {
  struct Case {
    std::string contents;
    bool expected;
  };
  // 0x14 is hexadecimal for 20. Long lines are looked at in pieces of 16383 bytes: after 16383
  // filler bytes the version text opens the second piece and counts, while after 20000 it sits
  // 3617 bytes into that piece and does not.
  const Case cases[] = {
      {"Report Version:  20\n", true},
      {"Command: x\nReport Version: 0x14\n", true},
      {"Report Version: 0\nReport Version: 20\n", false},  // only the first version line counts
      {"report version: 20\n", false},
      {"Command: x\n", false},
      {std::string(20000, 'x') + "Report Version: 20\n", false},  // inside a long line, not at a piece start
      {std::string(16383, 'x') + "Report Version: 20\n", true},   // a piece of a long line that begins so
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.file("report.txt");
    testsupport::WriteFile(path, c.contents);
    EXPECT_EQ(HvTextualReportParser::isHalvorkFile(path.c_str()), c.expected) << c.contents.substr(0, 40);
  }
  LogCapture log;
  EXPECT_FALSE(HvTextualReportParser::isHalvorkFile("/nonexistent/report.txt"));
  EXPECT_TRUE(Contains(log.text(), "Unable to open /nonexistent/report.txt: 2 ("));
}

TEST(HvTextualReportParser, StreamModeLinesOutsideTreesAndCountColumns) {
  // The stray line is the third body line, hence the 6 in the log, and it is only reported: the
  // parse still succeeds. The UUID line stands before the image list that resolves its index, so
  // the list must be known before that line is printed.
  ParseResult result =
      Parse(Report("  5 a + 1 [0x555555555000]\n"
                   "  12345 b + 1 [0x555555555010]\n"
                   "trailing text\n"
                   "UUID: 0\n"));
  EXPECT_TRUE(result.ok) << result.log;
  // The first counted line sets the column; a wider count still keeps a blank.
  EXPECT_TRUE(Contains(result.output, "  5 a + 1 [0x555555555000]\n  12345 b + 1 [0x555555555010]\n"))
      << result.output;
  EXPECT_TRUE(Contains(result.output, "trailing text\n"));
  EXPECT_TRUE(Contains(result.log, "Parsing halvork text: Unexpected end of call tree (6: trailing text)"));
  // An index in a full report's UUID line names the current list's image.
  EXPECT_TRUE(Contains(result.output, "UUID: 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n")) << result.output;
}

TEST(HvTextualReportParser, TreeModeDropsStrayLinesUntilTheTreeEnds) {
  // The stray line does not close the tree: the 6 samples before it and the 4 after it still add
  // up to one line of 10.
  ParseResult result =
      Parse(Report("  6   a + 1 [0x555555555000] 1-6\n"
                   "stray text\n"
                   "  4   a + 1 [0x555555555000] 7-10\n"));
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(Contains(result.output, "\n  10 a + 1 [0x555555555000]\n\nBinary Images:\n")) << result.output;
  EXPECT_FALSE(Contains(result.output, "stray text"));
  EXPECT_TRUE(
      Contains(result.log, "Parsing halvork text: Unexpected line in call tree, ignoring (5: stray text)"));
}

TEST(HvTextualReportParser, InvalidUtf8LinesAreCopiedUnchanged) {
  // The look-ahead of the frame passes the non-frame line and stops at the
  // invalid one; both are then handled as what they are.
  const std::string invalid =
      "    5  b + 1 [0x55555\xff"
      "5555010]";
  // The literal above is split after \xff because a hex escape takes in all hex digits that
  // follow, and the next character is a 5.
  ParseResult result = Parse(Report("  5  a + 1 [0x555555555000]\n    5  <waiting>\n" + invalid + "\n"));
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(Contains(result.output, "  5  a + 1 [0x555555555000]\n    5  <waiting>\n" + invalid + "\n"))
      << result.output;
}

// Each fault that used to be in the reparser, with the report that shows it.
TEST(HvTextualReportParserMends, OpenTreeAtTheEndIsPrinted) {
  // The image list comes first here, so neither a blank line nor another section follows the tree.
  // The sum 6 + 4 = 10 appears only if the end of input closes the tree as well.
  ParseResult result = Parse("Report Version:  20\n\n" + kImages +
                             "  6   a + 1 [0x555555555000] 1-6\n  4   a + 1 [0x555555555000] 7-10");
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(Contains(result.output, "  10 a + 1 [0x555555555000]\n")) << result.output;
}

TEST(HvTextualReportParserMends, LastLineWithoutNewlineIsALine) {
  ParseResult result = Parse(Report("  5  a + 1 [0x555555555000]\n") + "End of report.");
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(Contains(result.output, "\nEnd of report.\n"));
  // A frame as the last, cut-off line is printed too, and seen by the look-ahead of the frame above it.
  ParseResult frame =
      Parse("Report Version:  20\n" + kImages + "  5  a + 1 [0x555555555000]\n    5  b + 1 [0x555555555010]");
  EXPECT_TRUE(frame.ok) << frame.log;
  EXPECT_TRUE(Contains(frame.output, "  5  a + 1 [0x555555555000]\n    5  b + 1 [0x555555555010]\n"))
      << frame.output;
}

TEST(HvTextualReportParserMends, WriteErrorsAnswerNo) {
  // Writes to /dev/full fail with ENOSPC, 28 on Linux. Since stdio buffers output, the error may
  // surface only at a flush, so the verdict must also cover data still in the buffer after the
  // last print call.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  HvTextualReportParser parser;
  parser.setIsHeavy(true);
  LogCapture log;
  EXPECT_FALSE(parser.parseHalvorkFileAndReportToStream(Fixture("heavy.txt").c_str(), full));
  std::fclose(full);
  EXPECT_TRUE(Contains(log.text(), "Parsing halvork text: unable to write report: 28 (")) << log.text();
}

TEST(HvTextualReportParserMends, HugeCondensedIndentIsAnOtherLine) {
  // Condensed lines give the depth first, then the count. 2147483648 is 2^31, whose low 32 bits
  // read as a negative depth, so that line has no place in a tree and is copied as it stands.
  std::string report =
      "Report Version:  20\nReport Variant:   condensed\n\n"
      "0 5 ???\n"
      "2147483648 5 ???\n"
      "4294967296 5 state 0x10\n"
      "\nBinary Images:\n0\ttool\t\t<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>\t\t/usr/bin/tool\n\n";
  ParseResult result = Parse(report);
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(Contains(result.output, "  5  ???\n2147483648 5 ???\n")) << result.output;
  // 2^32 reads as depth 0, right where a tree may start.
  EXPECT_TRUE(Contains(result.output, "  5  <Non-Frontmost App"));
}

TEST(HvTextualReportParserMends, HostileLongLineIsCopiedUnchanged) {
  // Each repeat offers another place where a symbol name could end, so a pattern has very many
  // splits to try before it can fail.
  std::string hostile = "  1 ";
  while (hostile.size() < (1u << 20)) hostile += "x + 1 (y + ";
  ParseResult result = Parse(Report("  5  a + 1 [0x555555555000]\n" + hostile + "\n"));
  EXPECT_TRUE(result.ok) << result.log.substr(0, 300);
  EXPECT_TRUE(Contains(result.output, "\n" + hostile + "\n"));
  // Finding the image list shows that the parse went on past the long line.
  EXPECT_TRUE(Contains(result.output, kImages));
}

TEST(HvTextualReportParserMends, LinesOver64MiBEndTheParse) {
  std::string huge(65u << 20, 'x');
  struct Case {
    const char* name;
    std::string report;
  };
  // In the second case the blank line ends the tree, so the look-ahead stops before the long line.
  // That line also lacks a newline, which shows that the limit holds at the end of input too.
  const Case cases[] = {
      // Met first by the look-ahead at the frame above it.
      {"look-ahead", "Report Version:  20\n" + kImages +
                         "  5  a + 1 [0x555555555000]\n    5  b + 1 [0x555555555010]\n" + huge + "\n"},
      // Met by the line loop.
      {"loop", "Report Version:  20\n" + kImages +
                   "  5  a + 1 [0x555555555000]\n    5  b + 1 [0x555555555010]\n\n" + huge},
  };
  for (const Case& c : cases) {
    ParseResult result = Parse(c.report);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_TRUE(Contains(result.log, "Parsing halvork text: line length <= 64 MiB: bufSize overflow ("))
        << c.name << result.log;
  }
}

TEST(HvTextualReportParserMends, NewSectionInsideATreeEndsIt) {
  // Dropping the last newline of the image list removes its blank line, so the next section
  // follows at once.
  std::string report =
      "Report Version:  20\n\nProcess: one [1]\n"
      "  6   a + 1 [0x555555555000] 1-6\n"
      "  4   a + 1 [0x555555555000] 7-10\n" +
      kImages.substr(0, kImages.size() - 1) +  // the tree runs straight into the image list
      "Process: two [2]\n"
      "  3   a + 1 [0x555555555000] 1-3\n"
      "Process: three [3]\n\n" +
      kImages;
  ParseResult result = Parse(report);
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_TRUE(
      Contains(result.output, "  10 a + 1 [0x555555555000]\nBinary Images:\n        0x555555554000 -"))
      << result.output;
  // Had the first tree stayed open, these 3 samples would have joined its 10. The second tree is
  // likewise closed by a section line without a blank line before it.
  EXPECT_TRUE(Contains(result.output, "Process: two [2]\n  3  a + 1 [0x555555555000]\nProcess: three [3]\n"))
      << result.output;
}

}  // namespace
