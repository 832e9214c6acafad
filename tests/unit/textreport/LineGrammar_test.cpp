/*
 * Checks how single report lines are sorted into kinds and taken apart into fields. A set of
 * patterns is built for the full or the condensed layout, a matcher is given a line and tries a
 * pattern, and the fields are then read from that match, so setLine, matches and the reads must
 * come in this order. Further cases cover the helpers that turn matches and digits into depths,
 * sample ranges, state texts and numbers, and the lines that are refused for bad UTF-8 or for
 * costing too much work.
 */
#include "textreport/LineGrammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace textreport;

namespace {

// The name becomes part of the test's name, so it must be unique and free of blanks and
// punctuation.
struct ClassifyCase {
  const char* name;
  bool condensed;
  std::string line;
  LineKind kind;
};

class LineGrammarClassify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(LineGrammarClassify, FirstMatchingPatternDecides) {
  const ClassifyCase& c = GetParam();
  ReportPatterns patterns(c.condensed);
  LineMatcher matcher(patterns);
  matcher.setLine(c.line);
  // The kinds are compared as integers so that a failure prints readable numbers.
  EXPECT_EQ(static_cast<int>(matcher.classify()), static_cast<int>(c.kind)) << c.line;
}

// Several cases come in pairs that differ in one feature: a frame needs a blank before its count
// and an offset after its symbol, and condensed text starting with a digit is not taken as a
// non-frame line. The last two show that bytes above ASCII are accepted in a symbol as long as
// they form valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineGrammarClassify,
    testing::Values(
        ClassifyCase{"KernelFrame", false, "  *12  ??? + 4 [0x3f0] 3-14", LineKind::kFrame},
        ClassifyCase{"FrameWithoutAddress", false, "    5  main + 20 (main.c:12 in tool + 4404)",
                     LineKind::kFrame},
        ClassifyCase{"FrameUpperCaseHex", false, "  5  f + 1 [0X3F0]", LineKind::kFrame},
        ClassifyCase{"FrameNeedsLeadingBlank", false, "5  main + 20 [0x10]", LineKind::kOther},
        ClassifyCase{"FrameNeedsOffset", false, "  5  main [0x10]", LineKind::kOther},
        ClassifyCase{"NonFrameWithoutCount", false, "      <idle work queue thread>", LineKind::kNonFrame},
        ClassifyCase{"NonFrameWithState", false, "  3  <waiting> (blocked) 7-8", LineKind::kNonFrame},
        ClassifyCase{
            "ImageLine", false,
            "        0x555555554000 -     0x555555558fff  tool <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>  "
            "/usr/bin/tool",
            LineKind::kLoadInfo},
        ClassifyCase{"ImageLineUnknownBounds", false, "  ??? - ???  tool <0A1B2C3D4E5F60718293A4B5C6D7E8F9>",
                     LineKind::kLoadInfo},
        ClassifyCase{"UuidLine", false, "UUID:            0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                     LineKind::kUuid},
        ClassifyCase{"UuidLineLowerCase", false, "uuid: <0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9>",
                     LineKind::kUuid},
        ClassifyCase{"HeaderLine", false, "Duration:        1.00s", LineKind::kOther},
        ClassifyCase{"ThreadLine", false, "  Thread 0x1092    100 samples (1-100)", LineKind::kOther},
        ClassifyCase{"EmptyLine", false, "", LineKind::kOther},
        ClassifyCase{"CondensedKernelFrame", true, "3* 7 ???", LineKind::kFrame},
        ClassifyCase{"CondensedFrame", true, "0 100 0 + 4404", LineKind::kFrame},
        ClassifyCase{"CondensedStateWord", true, "2 60 state 0x2410", LineKind::kNonFrame},
        ClassifyCase{"CondensedOtherInfo", true, "2 40 Running", LineKind::kNonFrame},
        ClassifyCase{"CondensedTextStartingWithDigit", true, "2 40 9lives", LineKind::kOther},
        ClassifyCase{"CondensedImage", true,
                     "0\ttool\t\t<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>\t\t/usr/bin/tool",
                     LineKind::kLoadInfo},
        ClassifyCase{"CondensedUuidIndex", true, "UUID: 0", LineKind::kUuid},
        ClassifyCase{"InvalidUtf8", false,
                     std::string("  5  ma\xff"
                                 "in + 1 [0x10]"),
                     LineKind::kOther},
        ClassifyCase{"Utf8Symbol", false, "  5  gr\xc3\xbc\xc3\x9f + 1 [0x10]", LineKind::kFrame}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.name); });

TEST(LineGrammar, FullFrameLineFields) {
  ReportPatterns patterns(false);
  LineMatcher m(patterns);
  ASSERT_TRUE(m.setLine("  *12  ??? + 4 [0x3f0] 3-14"));
  ASSERT_TRUE(m.matches(PatternKind::kFrame));
  EXPECT_TRUE(m.has(Group::kKernelDot));
  EXPECT_EQ(m.decimal(Group::kCount), 12u);
  // Two digits and two blanks make 4; the star before them is not counted.
  EXPECT_EQ(m.length(Group::kCountAndWhitespace), 4);
  EXPECT_FALSE(m.has(Group::kSymbolName));
  EXPECT_EQ(m.decimal(Group::kOffsetIntoUnknownSymbol), 4u);
  EXPECT_EQ(m.hex(Group::kAddress), 0x3f0u);
  std::int64_t start = 0, end = 0;
  SampleRangeForMatch(m, start, end);
  EXPECT_EQ(start, 3);
  EXPECT_EQ(end, 14);
  // Two blanks before the star, less the initial 2, give depth 0.
  EXPECT_EQ(IndentLevelForMatch(m, false, 2, 2), 0);

  ASSERT_TRUE(
      m.setLine("      7  std::map<int, int>::find(int const&) + 9 (map.h:40,7 in libfoo.so + 4096) [0x7f00] "
                "(running) 5"));
  ASSERT_TRUE(m.matches(PatternKind::kFrame));
  // The name has blanks, commas and parentheses of its own, so it must run up to the offset and
  // not stop at the first blank or bracket.
  EXPECT_EQ(m.text(Group::kSymbolName), "std::map<int, int>::find(int const&)");
  EXPECT_EQ(m.decimal(Group::kOffsetIntoSymbol), 9u);
  EXPECT_EQ(m.text(Group::kSourceFilepath), "map.h");
  EXPECT_EQ(m.decimal(Group::kSourceLineNumber), 40u);
  EXPECT_EQ(m.decimal(Group::kSourceColumnNumber), 7u);
  EXPECT_EQ(m.text(Group::kBinaryName), "libfoo.so");
  EXPECT_EQ(m.decimal(Group::kOffsetIntoBinary), 4096u);
  EXPECT_EQ(m.text(Group::kStateInfo), "running");
  SampleRangeForMatch(m, start, end);
  EXPECT_EQ(start, 5);
  EXPECT_EQ(end, 5);  // one number N is the range N to N
  // Six blanks give (6 - 2) / 2 = 2.
  EXPECT_EQ(IndentLevelForMatch(m, false, 2, 2), 2);
}

TEST(LineGrammar, IndentLevels) {
  ReportPatterns full(false);
  LineMatcher m(full);
  // 7 blanks with initial 2 and increment 2: depth 2, truncating.
  ASSERT_TRUE(m.setLine("       3  f + 1 [0x1]") && m.matches(PatternKind::kFrame));
  // (7 - 2) / 2 is 2.5, cut to 2.
  EXPECT_EQ(IndentLevelForMatch(m, false, 2, 2), 2);
  // An increment of 0 answers depth 0 instead of dividing by zero.
  EXPECT_EQ(IndentLevelForMatch(m, false, 2, 0), 0);
  // One blank short of the first column still truncates to depth 0; more is negative.
  ASSERT_TRUE(m.setLine(" 3  f + 1 [0x1]") && m.matches(PatternKind::kFrame));
  // (1 - 2) / 2 is -0.5, which is cut towards zero.
  EXPECT_EQ(IndentLevelForMatch(m, false, 2, 2), 0);
  // (1 - 4) / 2 is -1.5, cut to -1, so callers have to expect negative depths.
  EXPECT_EQ(IndentLevelForMatch(m, false, 4, 2), -1);

  ReportPatterns condensed(true);
  LineMatcher c(condensed);
  ASSERT_TRUE(c.setLine("3* 7 ???") && c.matches(PatternKind::kFrame));
  // Condensed lines state their depth as a number, so the initial indent and the increment play no
  // part.
  EXPECT_EQ(IndentLevelForMatch(c, true, 2, 2), 3);
  EXPECT_TRUE(c.has(Group::kKernelDot));
  EXPECT_FALSE(c.has(Group::kBinaryIndex));
  EXPECT_EQ(c.decimal(Group::kCount), 7u);
  // An indent of 2^31 keeps its low 32 bits and reads negative.
  ASSERT_TRUE(c.setLine("2147483648 7 ???") && c.matches(PatternKind::kFrame));
  EXPECT_LT(IndentLevelForMatch(c, true, 2, 2), 0);
}

TEST(LineGrammar, NonFrameLines) {
  ReportPatterns full(false);
  LineMatcher m(full);
  ASSERT_TRUE(m.setLine("        <idle work queue thread>") && m.matches(PatternKind::kNonFrame));
  NonFrameLine line;
  // A value no line here would give, so that an overwrite is noticed.
  line.indentLevel = 42;
  ParseCallTreeNonFrameLine(m, false, 2, 2, line);
  // -1 stands for a line without a count, which keeps it apart from a count of 0.
  EXPECT_EQ(line.count, -1);
  EXPECT_EQ(line.indentLevel, 42);  // the caller's preset stays
  EXPECT_EQ(line.whitespaceLength, 8);
  EXPECT_EQ(line.angleBracketContents, "idle work queue thread");
  EXPECT_FALSE(line.stateInfo);

  ASSERT_TRUE(m.setLine("    3   <waiting> (blocked) 7-8") && m.matches(PatternKind::kNonFrame));
  // The struct is reset because a parse leaves some fields untouched, and values of the line
  // before would otherwise remain.
  line = NonFrameLine();
  ParseCallTreeNonFrameLine(m, false, 2, 2, line);
  EXPECT_EQ(line.count, 3);
  EXPECT_EQ(line.countAndWhitespaceLength, 4);
  // Four blanks give (4 - 2) / 2 = 1.
  EXPECT_EQ(line.indentLevel, 1);
  EXPECT_EQ(line.stateInfo, "blocked");
  EXPECT_EQ(line.startIndex, 7);
  EXPECT_EQ(line.endIndex, 8);

  ReportPatterns condensed(true);
  LineMatcher c(condensed);
  ASSERT_TRUE(c.setLine("2 40 Running") && c.matches(PatternKind::kNonFrame));
  line = NonFrameLine();
  ParseCallTreeNonFrameLine(c, true, 2, 2, line);
  EXPECT_EQ(line.angleBracketContents, "Running");
  // Condensed lines have no aligned count column, so its width stays unset at -1.
  EXPECT_EQ(line.countAndWhitespaceLength, -1);
  EXPECT_EQ(line.indentLevel, 2);
}

TEST(LineGrammar, CondensedStateWord) {
  const std::string common =
      "Non-Frontmost App, Non-Suppressed, User mode, User Active, On AC, Effective Thread QoS Default, "
      "Requested "
      "Thread QoS Default, Override Thread QoS Unknown";
  // 0x2410 and 0x2400 differ in bit 0x10 alone. Clearing it drops the User Active entry from the
  // text and puts nothing in its place, so the number of entries is not fixed.
  EXPECT_EQ(DecodeStateWord(0x2410), common);
  EXPECT_EQ(
      DecodeStateWord(0x2400),
      "Non-Frontmost App, Non-Suppressed, User mode, On AC, Effective Thread QoS Default, Requested Thread "
      "QoS Default, Override Thread QoS Unknown");
  EXPECT_EQ(
      DecodeStateWord(0x1fffff),
      "Frontmost App, Suppressed, Kernel mode, User Idle, On Battery, Effective Thread QoS User Interactive, "
      "Requested Thread QoS User Interactive, Override Thread QoS User Interactive");

  // The word is hexadecimal with or without "0x".
  ReportPatterns condensed(true);
  LineMatcher c(condensed);
  for (const char* text : {"2 60 state 0x2410", "2 60 state 2410", "2 60 STATE 0X2410"}) {
    ASSERT_TRUE(c.setLine(text) && c.matches(PatternKind::kNonFrame)) << text;
    NonFrameLine line;
    ParseCallTreeNonFrameLine(c, true, 2, 2, line);
    EXPECT_EQ(line.stateInfo, common) << text;
  }
}

// Addresses are read a digit at a time from a table: every digit in both
// cases, and the first byte that is none ends the number.
TEST(LineGrammar, HexadecimalAddresses) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // Seventeen digits overflow 64 bits and keep the low ones, which leaves 1. The short cases end
  // at the characters that border the digit ranges in ASCII: / and : around 0-9, @ and G around
  // A-F, and the backquote and g around a-f. A lookup table that is off by one place would fail
  // there.
  const Case cases[] = {
      {"0x0123456789abcdef", 0x0123456789abcdefull},
      {"FEDCBA9876543210]", 0xfedcba9876543210ull},
      {"7f623A6Ba217 1-2", 0x7f623a6ba217ull},
      {"10000000000000001", 1},
      {"g1", 0},
      {"0x", 0},
      {"9/", 9},
      {"a:", 10},
      {"f@", 15},
      {"F`G", 15},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUnsigned(c.text, 16), c.value) << c.text;
}

TEST(LineGrammar, Numbers) {
  struct Case {
    const char* text;
    int base;
    std::uint64_t value;
  };
  // 18446744073709551617 is 2^64 + 1, so the low 64 bits are 1. Parsing stops at the first
  // character that is no digit, and no digits at all give 0.
  const Case cases[] = {
      {"010", 10, 10},  // a leading 0 is not octal
      {"0x1f", 16, 31},     {"1F", 16, 31},
      {"0X3F0", 16, 0x3f0}, {"12abc", 10, 12},
      {"", 10, 0},          {"18446744073709551617", 10, 1},  // too many digits keep the low bits
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUnsigned(c.text, c.base), c.value) << c.text;

  struct VersionCase {
    const char* line;
    long long version;
  };
  // Unlike ParseUnsigned, the version takes its base from the prefix: 0x14 is 16 + 4 and 024 is
  // octal, 2 * 8 + 4, both 20. A line without a number gives 0, just like a written 0, so callers
  // cannot tell the two apart.
  const VersionCase versions[] = {
      {"Report Version:  20", 20}, {"Report Version: 0x14", 20}, {"Report Version: 024", 20},
      {"Report Version:", 0},      {"Report Version: 0", 0},     {"Report Version:  19\n", 19},
  };
  for (const VersionCase& v : versions) EXPECT_EQ(VersionNumber(v.line), v.version) << v.line;
}

TEST(LineGrammar, HostileLineHitsTheWorkBoundAndMatchesNothing) {
  ReportPatterns patterns(false);
  LineMatcher m(patterns);
  std::string line = "  1 ";
  while (line.size() < (1u << 20)) line += "x + 1 (y + ";
  ASSERT_TRUE(m.setLine(line));
  EXPECT_EQ(static_cast<int>(m.classify()), static_cast<int>(LineKind::kOther));
  // kOther alone could also mean an ordinary text line; hitBound tells that matching was given up
  // instead.
  EXPECT_TRUE(m.hitBound());

  // A long line of the right shape still matches.
  std::string symbol(200000, 's');
  // Length alone must not trigger the bound: 200000 letters leave few places to split, unlike the
  // repeated pieces above.
  ASSERT_TRUE(m.setLine("  1  " + symbol + " + 1 (tool + 5) [0x10]"));
  EXPECT_EQ(static_cast<int>(m.classify()), static_cast<int>(LineKind::kFrame));
  EXPECT_EQ(m.text(Group::kSymbolName), symbol);
}

TEST(LineGrammar, OnlyUtf8LinesMatch) {
  ReportPatterns patterns(false);
  LineMatcher m(patterns);
  // The case with a zero byte passes its length because a plain C string would end after the a.
  // The two bytes c0 af would spell a slash, which has a one-byte form, and ed a0 80 would spell
  // U+D800.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\xc0\xaf", false},      // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xe2\x82", false},      // cut short
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(m.setLine("  5  f" + text + " + 1 [0x10]"), valid) << text;
    // After setLine has refused a line, matches must answer no and not fall back on the valid line
    // set before it.
    EXPECT_EQ(m.matches(PatternKind::kFrame), valid) << text;
  }
}

}  // namespace
