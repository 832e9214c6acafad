/*
 * Checks the line printers of the text report against literal expected text, blanks and newlines
 * included, along with the arithmetic they rest on: clipping to a sample index range, the width of
 * the count column and the extra indent below inlined frames. The printing functions write to a
 * FILE*, so the tests hand them to Printed as lambdas and get the output back as a string. The
 * merged tree is built by hand from Node and then printed through the same layout and indent stack
 * types that the smaller tests use on their own.
 */
#include "textreport/LinePrinting.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/calyxon/KvBinary.h"

using namespace textreport;

namespace {

// The stream owns the view of the buffer until it is closed: open_memstream brings data and size
// up to date on a flush or close, so fclose must come before the copy. The buffer itself then
// belongs to the caller, hence the free after copying.
std::string Printed(const std::function<void(FILE*)>& print) {
  char* data = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  print(stream);
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(LinePrinting, ClipsToTheSampleIndexRange) {
  // Both ends are inclusive and a bound of 0 leaves its side open, so 900-0 keeps samples
  // 900-1000, which is 101. Clipping takes the cut samples off the count: 1-900 removes 901-1000,
  // leaving 200 - 100 = 100. Only a range that ends before the frame starts sets pastEnd; one that
  // starts after the frame, such as 1001-2000, drops it without that flag.
  struct Case {
    std::int64_t rangeStart, rangeEnd;
    std::int64_t count, start, end;
    bool drop, pastEnd;
  };
  // A frame of count 200 over samples 801-1000.
  const Case cases[] = {
      {1, 900, 100, 801, 900, false, false},     {1001, 2000, 0, 1001, 1000, true, false},
      {1, 500, 200 - 500, 801, 500, true, true}, {0, 0, 200, 801, 1000, false, false},
      {900, 0, 101, 900, 1000, false, false},    {850, 950, 101, 850, 950, false, false},
  };
  for (const Case& c : cases) {
    ClippedRange clipped = ClipToSampleIndexRange(200, 801, 1000, c.rangeStart, c.rangeEnd);
    EXPECT_EQ(clipped.drop, c.drop) << c.rangeStart << "-" << c.rangeEnd;
    EXPECT_EQ(clipped.pastEnd, c.pastEnd) << c.rangeStart << "-" << c.rangeEnd;
    // Count and indexes are compared for kept frames only, so in the dropped rows those numbers
    // just show the arithmetic, such as 200 - 500.
    if (!c.drop) {
      EXPECT_EQ(clipped.count, c.count);
      EXPECT_EQ(clipped.startIndex, c.start);
      EXPECT_EQ(clipped.endIndex, c.end);
    }
  }
  // Sums that leave 32 bits stay exact: nothing wraps into a positive count.
  ClippedRange far = ClipToSampleIndexRange(5, 1, 2147483647, 0, 1);
  // An end of 1 cuts 2147483646 samples off a count of 5, which leaves a large negative number and
  // therefore a drop.
  EXPECT_TRUE(far.drop);
}

TEST(LinePrinting, CountColumnWidthRoundsTheLogarithmUp) {
  // The width is the base-10 logarithm rounded up, plus 2. An exact power of ten thus shares the
  // width of the numbers below it: 999 and 1000 both give 3 + 2 = 5, while 11 already needs 2 + 2
  // = 4.
  const std::pair<std::int64_t, int> cases[] = {{1, 2},   {9, 3},   {10, 3},  {11, 4},
                                                {100, 4}, {999, 5}, {1000, 5}};
  for (auto [count, width] : cases) EXPECT_EQ(CountColumnWidthForCount(count), width) << count;
}

TEST(LinePrinting, FrameAndNonFrameLines) {
  // With this layout depth 0 is indented by 2 and depth 1 by 4. The kernel star takes the last
  // column of the indent, so the counts stay aligned.
  TreeLayout layout{2, 2};
  struct Case {
    const char* name;
    std::function<void(FILE*)> print;
    const char* expected;
  };
  // A range of 0 to 0 prints nothing. When a line has a state but no body, the state moves into
  // the angle brackets instead of following in parentheses.
  const Case cases[] = {
      {"kernel frame at depth 1",
       [&](FILE* s) {
         PrintFrameLine(s, layout.indentWidth(1), true, 12, 4, "f + 1", 0x3f0, std::nullopt, 0, 0);
       },
       "   *12  f + 1 [0x3f0]\n"},
      {"no address, state and a one-sample range",
       [&](FILE* s) {
         // kNoAddress is what suppresses the brackets; an address of 0 is still printed, as [0x0]
         // in the next case. Equal start and end collapse to one number.
         PrintFrameLine(s, layout.indentWidth(0), false, 5, 3, "g + 2", kNoAddress, std::string("running"), 5,
                        5);
       },
       "  5  g + 2 (running) 5\n"},
      {"range", [&](FILE* s) { PrintFrameLine(s, 2, false, 5, 3, "g + 2", 0, std::nullopt, 5, 9); },
       "  5  g + 2 [0x0] 5-9\n"},
      {"count wider than its column keeps a blank",
       [&](FILE* s) { PrintFrameLine(s, 2, false, 12345, 3, "h + 1", kNoAddress, std::nullopt, 0, 0); },
       "  12345 h + 1\n"},
      {"non-frame without count under a count column",
       [&](FILE* s) { PrintNonFrameLine(s, 4, false, -1, 5, std::string("idle"), std::nullopt, 0, 0); },
       "         <idle>\n"},
      {"non-frame without a derivable depth",
       [&](FILE* s) {
         // A count of -1 prints no number, but its column is still filled: indent 4 and width 5
         // gave nine blanks in the case above. Width 0 leaves just the indent of 2.
         PrintNonFrameLine(s, 2, false, -1, 0, std::string("idle"), std::string("blocked"), 3, 4);
       },
       "  <idle> (blocked) 3-4\n"},
      {"decoded state word prints in angle brackets",
       [&](FILE* s) { PrintNonFrameLine(s, 2, true, 7, 3, std::nullopt, std::string("On AC"), 0, 0); },
       " *7  <On AC>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printed(c.print), c.expected) << c.name;
}

TEST(LinePrinting, ExtraIndentStackShiftsCalleesOfInlinedFrames) {
  // popTo discards entries at the given depth or deeper and returns the extra indent of the
  // deepest one left, or 0. The pushed value is a total, not an increment: after 1 and 3 the
  // answer at depth 4 is 3, not 4. Each call changes the stack, so the order of these steps
  // matters.
  ExtraIndentStack stack;
  EXPECT_EQ(stack.popTo(2), 0);
  stack.push(2, 2);  // a frame at depth 2 with three bodies
  EXPECT_EQ(stack.popTo(3), 2);
  EXPECT_EQ(stack.popTo(2), 0);
  stack.push(1, 1);
  stack.push(3, 3);
  EXPECT_EQ(stack.popTo(4), 3);
  EXPECT_EQ(stack.popTo(2), 1);
}

// Passing the parent does not replace linking: the caller must also move the returned node into
// the parent's children().
std::unique_ptr<HvTreeNode> Node(HvTreeNode* parent, const char* body, std::int64_t count) {
  auto node =
      HvTreeNode::nodeWithParent(parent, false, HvTreeNode::Bodies{body}, 0x10, std::nullopt, std::nullopt);
  node->setCount(count);
  return node;
}

TEST(LinePrinting, MergedTreeHeaviestFirstWithThreshold) {
  HvTreeNode::Children roots;
  // Roots and children are added out of order by count, so the expected text shows that the
  // printer sorts them.
  roots.push_back(Node(nullptr, "light", 9));
  roots.back()->children().push_back(Node(roots.back().get(), "light_child", 9));
  roots.push_back(Node(nullptr, "heavy", 21));
  HvTreeNode* heavy = roots.back().get();
  heavy->children().push_back(Node(heavy, "five", 5));
  heavy->children().push_back(Node(heavy, "nine", 9));
  heavy->children().push_back(Node(heavy, "seven", 7));
  // Two bodies in one node print as two lines with the same count and address, the second one
  // level deeper. The callee, at tree depth 3, is therefore indented by 10 instead of 8.
  heavy->children().back()->children().push_back(
      HvTreeNode::nodeWithParent(heavy->children().back().get(), false, HvTreeNode::Bodies{"outer", "inner"},
                                 0x20, std::nullopt, std::nullopt));
  HvTreeNode* inlined = heavy->children().back()->children().back().get();
  inlined->setCount(7);
  inlined->children().push_back(Node(inlined, "callee", 7));
  ExtraIndentStack stack;
  TreeLayout layout{2, 2};
  EXPECT_EQ(Printed([&](FILE* s) { PrintMergedCallTree(s, roots, layout, 0, stack); }),
            "  21  heavy [0x10]\n"
            "    9   nine [0x10]\n"
            "    7   seven [0x10]\n"
            "      7   outer [0x20]\n"
            "        7   inner [0x20]\n"
            "          7   callee [0x10]\n"
            "    5   five [0x10]\n"
            "  9   light [0x10]\n"
            "    9   light_child [0x10]\n");
  // With threshold 10, the node of 9 and its child of 9 go.
  EXPECT_EQ(Printed([&](FILE* s) { PrintMergedCallTree(s, roots, layout, 10, stack); }),
            "  21  heavy [0x10]\n");
}

TEST(LinePrinting, ImageListColumns) {
  auto tool =
      KvBinary::binaryWithUUID(*KvUuid::FromString("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), "/usr/bin/tool");
  auto grun = KvBinary::binaryWithUUID(*KvUuid::FromString("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA"), "");
  LoadInfoList list;
  list.push_back(std::make_shared<HvLoadInfo>(tool, false, 0x400000, 0x40ffff, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt));
  list.push_back(std::make_shared<HvLoadInfo>(grun, true, 0xffff0000, 0, std::nullopt,
                                              std::string("gr\xc3\xbcn"), std::string("(12)"),
                                              std::string(".text")));
  list.push_back(std::make_shared<HvLoadInfo>(grun, false, 0, 0, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt));
  EXPECT_EQ(
      Printed([&](FILE* s) { PrintLoadInfoList(s, list); }),
      "              0x400000 -           0x40ffff  tool       <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>       "
      "/usr/bin/tool\n"
      "           *0xffff0000 -                ???  gr\xc3\xbcn (12) "
      "<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA>.text\n"
      "  ???        <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA>     \n");
}

}  // namespace
