// The frame-line and image-line recognisers against the engine: on every
// line of their tables each either gives up or gives exactly the engine's
// groups, and it does give an answer on the lines the printer writes.
#include "textreport/FrameLineRecogniser.h"

#include <gtest/gtest.h>

#include <string>

#include "textreport/fuzz/FrameLineDifferential.h"

using namespace textreport;

namespace {

// One row of either table below. The two parameterised suites share this type, so a row says
// nothing about which recogniser reads it; that follows from the suite it is listed under.
struct RecogniserCase {
  // Becomes the last part of the test's name through the lambda that closes each table. GoogleTest
  // accepts only letters, digits and underscores there, and a name may not appear twice in one
  // table.
  const char* name;
  // Owned rather than viewed, since many rows join their line from pieces and the temporary would
  // be gone before the test runs.
  std::string line;
  // The exact answer wanted, kUnsure included. Teaching a recogniser to settle a line it now
  // leaves to the engine fails that row even when the groups are right, so the row has to change
  // along with it.
  Recognised expected;
};

// Both suites come through here, each with its own comparison function. That function returns a
// description of the disagreement, empty when there is none, and hands back the recogniser's own
// answer through the pointer.
void ExpectAgreement(std::string (*difference)(std::string_view, Recognised*), const RecogniserCase& c) {
  // Starting from kUnsure means a comparison that never writes the answer fails each row expecting
  // kMatch or kNoMatch, instead of reading an indeterminate value.
  Recognised answer = Recognised::kUnsure;
  // Agreement alone is too weak a check, because a recogniser that gave up on every line would
  // pass it. The second expectation pins down where an answer is required.
  EXPECT_EQ(difference(c.line, &answer), "") << c.line;
  // The casts make a failure print both answers as plain numbers.
  EXPECT_EQ(static_cast<int>(answer), static_cast<int>(c.expected)) << c.line;
}

// Empty, and there only to carry the parameter. GoogleTest wants all tests of a suite to share one
// fixture class, which is why the plain TEST on single bytes further down uses a suite name of its
// own.
class FrameLineRecogniser : public testing::TestWithParam<RecogniserCase> {};

TEST_P(FrameLineRecogniser, AgreesWithTheEngineWheneverItAnswers) {
  ExpectAgreement(FrameLineDifference, GetParam());
}

// 9028 bytes in all, against 8027 for the LongSymbol row, which has the same shape but must still
// be matched by the engine too. Shortening this one or lengthening kLongName can move a row across
// the engine's work bound and change what it tests.
const std::string kLong = "  5  f" + std::string(9000, 'x') + " + 1 (tool + 2) [0x10]";
// 5u << 20 is 5,242,880 bytes of symbol. A recogniser that recursed once per byte, or rescanned
// the line from each position, would show itself here.
const std::string kMegabyte = "  5  f" + std::string(5u << 20, 'x') + " + 1 (tool + 2) [0x10]";
// Long lines, each with one long lazy group: the engine's work and stack
// bounds must still let it match them.
const std::string kLongName(8000, 'x');

// Rows come in near pairs that mark the edge between answers. InInsideTheState has " in " both in
// its source part and in its state and must match, while InOnlyInTheState has it in the state
// alone and is left to the engine. When adding a shape, add its closest neighbour on the other
// side as well.
INSTANTIATE_TEST_SUITE_P(
    Lines, FrameLineRecogniser,
    testing::Values(
        // What the printer writes.
        RecogniserCase{"SymbolSourceImageAddress",
                       "  12  fixture_leaf + 9 (/work/x/symbols_main.c:18,10 in hv_symbols_fixture + 4626) "
                       "[0x555500001212]",
                       Recognised::kMatch},
        RecogniserCase{"KernelFrameWithRange",
                       "           *12  entry_SYSCALL_64 + 32 [0xffffffff81000200] 1-12", Recognised::kMatch},
        RecogniserCase{"UnknownSymbolWithState",
                       "    1   ??? (libc.so.6 + 4660) [0x7f2000001234] (runnable) 3", Recognised::kMatch},
        RecogniserCase{"UnknownSymbolWithOffset", "  5  ??? + 16 [0x10]", Recognised::kMatch},
        RecogniserCase{"UnknownSymbolAlone", "  5  ???", Recognised::kMatch},
        RecogniserCase{"UuidImageAndSpacedRange",
                       "  5  ??? (<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9> + 12) [0x3f0] (running) 3 - 14",
                       Recognised::kMatch},
        RecogniserCase{"UuidWithoutDashes", "  5  main + 1 (<0A1B2C3D4E5F60718293A4B5C6D7E8F9> + 7)",
                       Recognised::kMatch},
        RecogniserCase{"ShortUuidIsAName", "  5  main + 1 (<0A1B> + 7)", Recognised::kMatch},
        RecogniserCase{"SourceLineOnly", "  5  main + 12 (worker.src:40 in tool + 4096)", Recognised::kMatch},
        RecogniserCase{"ColonsInThePath", "  5  main + 12 (a:1:2:3 in tool + 4096)", Recognised::kMatch},
        RecogniserCase{"DigitsBeforeTheColon", "  5  main + 12 (x12:34 in tool + 4096)", Recognised::kMatch},
        RecogniserCase{"ColumnAfterAPoint", "  5  main + 12 (a:1.2 IN tool + 4096)", Recognised::kMatch},
        RecogniserCase{"PointWithoutLine", "  5  main + 12 (a.2 in tool + 4096)", Recognised::kMatch},
        RecogniserCase{"PathNamedIn", "  5  main + 1 (in in tool + 3)", Recognised::kMatch},
        RecogniserCase{"ImageNameWithABlankInFront", "  5  main + 1 ( in tool + 3)", Recognised::kMatch},
        RecogniserCase{"OperatorPlus", "  5  operator+ + 12 (tool + 1)", Recognised::kMatch},
        RecogniserCase{"PlusInsideTheSymbol", "  5  foo + bar + 12 (tool + 1)", Recognised::kMatch},
        RecogniserCase{
            "CxxSymbol",
            "  5  std::map<int, int>::find(int const&) const + 12 (libstdc++.so.6 + 4096) [0x1000]",
            Recognised::kMatch},
        RecogniserCase{"InInsideTheState",
                       "  5  main + 12 (file.c:3,4 in tool + 4096) [0x1] (waiting in queue) 7-9",
                       Recognised::kMatch},
        RecogniserCase{"LongSymbol", "  5  " + kLongName + " + 1 (tool + 2) [0x10]", Recognised::kMatch},
        RecogniserCase{"LongImageName", "  5  ??? (" + kLongName + " + 2) [0x10] (running) 3-4",
                       Recognised::kMatch},
        RecogniserCase{"LongSourcePath", "  5  f + 1 (" + kLongName + ":3,4 in tool + 2) [0x10]",
                       Recognised::kMatch},
        RecogniserCase{"LongState", "  5  f + 1 (a:3,4 in tool + 2) [0x10] (" + kLongName + ") 3-4",
                       Recognised::kMatch},
        RecogniserCase{"HugeCount", "  12345678901234567890123  x + 1", Recognised::kMatch},
        RecogniserCase{"OneBlankIndent", " 5 x + 1 2-3", Recognised::kMatch},
        // Lines that cannot be frames.
        RecogniserCase{"NoLeadingBlank", "Thread 0x1", Recognised::kNoMatch},
        RecogniserCase{"ThreadLine", "  Thread 0x1092    100 samples (1-100)", Recognised::kNoMatch},
        RecogniserCase{"MarkWithoutCount", "  * 5 main + 1", Recognised::kNoMatch},
        RecogniserCase{"CountGluedToText", "  5x main + 1 (tool + 2)", Recognised::kNoMatch},
        RecogniserCase{"ImageLine",
                       "        0x7f623a21f000 -     0x7f623a3f3000  libc.so.6  "
                       "<F87F3A7B-85EC-FCE7-6226-E7540BDC6DFF>  /usr/lib/x86_64-linux-gnu/libc.so.6",
                       Recognised::kNoMatch},
        RecogniserCase{"BlanksOnly", "    ", Recognised::kNoMatch},
        RecogniserCase{"Empty", "", Recognised::kNoMatch},
        // Lines left to the engine.
        RecogniserCase{"InOnlyInTheState", "  5  ??? (x + 1) (sleeping in read) 4", Recognised::kUnsure},
        RecogniserCase{"StateWithParenthesis", "  5  main + 1 (tool + 2) [0xAbC] (a)b) 3",
                       Recognised::kUnsure},
        RecogniserCase{"EmptyParentheses", "  5  main + 1 ()) 2", Recognised::kUnsure},
        RecogniserCase{"TrailingText", "  5  main + 12 (tool + 4096)x", Recognised::kUnsure},
        RecogniserCase{"EmptyAddress", "  5  main + 1 [0x]", Recognised::kUnsure},
        RecogniserCase{"NoOffset", "  5  main", Recognised::kUnsure},
        RecogniserCase{"Tab", "  5\tmain + 1", Recognised::kUnsure},
        RecogniserCase{"NotAscii", "  5  f\xc3\xb6o + 1", Recognised::kUnsure},
        // Past where the engine's work bound lets it answer: the recogniser's answer stands alone.
        RecogniserCase{"LongLine", kLong, Recognised::kMatch},
        RecogniserCase{"MegabyteLine", kMegabyte, Recognised::kMatch}),
    [](const testing::TestParamInfo<RecogniserCase>& info) { return std::string(info.param.name); });

// The bytes of a line are looked at several at a time: one byte outside
// printable ASCII anywhere after the count leaves the line to the engine,
// while the last printable one does not.
TEST(FrameLineRecogniserBytes, AnyByteOutsidePrintableAsciiLeavesTheLineToTheEngine) {
  // Has a count, symbol, offset, source position, image, address, state and range, so the loop
  // below puts a bad byte into each kind of part after the count.
  const std::string line = "    12  leaf + 9 (main.c:18,10 in tool + 4626) [0x555500001212] (running) 1-12";
  GroupRanges ranges;
  // Asserted first, because if the untouched line did not match, the kUnsure answers below would
  // prove nothing about the changed byte.
  ASSERT_EQ(RecogniseFullFrameLine(line, ranges), Recognised::kMatch);
  // The first 'l' is the start of "leaf" at offset 8, just past the count and its blanks, and the
  // line is 78 bytes long, so 70 positions are tried. Visiting each one covers every place a byte
  // can take within a group read at once, and any shorter remainder at the end.
  for (std::size_t at = line.find('l'); at < line.size(); ++at) {
    // The values sit at the edges of the printable range: 0x1f is just below the blank and 0x7f
    // just above '~'. 0x80 and 0xff have the top bit set and are negative where char is signed, so
    // a signed comparison would order them below the blank.
    for (char bad : {'\x01', '\x1f', '\x7f', '\x80', '\xff'}) {
      std::string changed = line;
      // Made on a fresh copy, so exactly one byte differs from the matching line each time.
      changed[at] = bad;
      // The mask in the message prints '\x80' as 128 instead of -128 where char is signed.
      EXPECT_EQ(RecogniseFullFrameLine(changed, ranges), Recognised::kUnsure)
          << "byte " << (static_cast<int>(bad) & 0xff) << " at " << at;
    }
  }
  // The opposite edge: '~' is 0x7e, one below the rejected 0x7f. Turning "leaf" into "l~af" must
  // still match, which catches an upper bound set one too low.
  std::string tilde = line;
  tilde[line.find('l') + 1] = '~';
  EXPECT_EQ(RecogniseFullFrameLine(tilde, ranges), Recognised::kMatch);
}

// A separate fixture class gives image lines their own table and test names while reusing the row
// type.
class ImageLineRecogniser : public testing::TestWithParam<RecogniserCase> {};

TEST_P(ImageLineRecogniser, AgreesWithTheEngineWheneverItAnswers) {
  ExpectAgreement(ImageLineDifference, GetParam());
}

// The angle brackets are part of the string. Inside are 32 hexadecimal digits in groups of
// 8-4-4-4-12; the table also has them without dashes, which matches, and a run of 40, which is
// left to the engine.
const std::string kUuid = "<F87F3A7B-85EC-FCE7-6226-E7540BDC6DFF>";

// No row here expects kNoMatch. The rows with dotted names all expect kMatch whether the name is
// taken as a bundle identifier (libc.so.6) or as a plain name (a.so, a..so), so only the
// comparison of groups with the engine can tell a wrong choice between the two.
INSTANTIATE_TEST_SUITE_P(
    Lines, ImageLineRecogniser,
    testing::Values(
        // What the printer writes.
        RecogniserCase{"NameWithPath",
                       "        0x55b3eb1e6000 -     0x55b3eb1eb000  python3  " + kUuid + "  /bin/py",
                       Recognised::kMatch},
        RecogniserCase{"DottedNameIsABundleIdentifier",
                       "    0x7f623a21f000 - 0x7f623a3f3000  libc.so.6  " + kUuid + "  /lib/libc.so.6",
                       Recognised::kMatch},
        RecogniserCase{"KernelWithoutPath", "   *0xffffffff81000000 - 0xffffffff823fbb20  kernel    " + kUuid,
                       Recognised::kMatch},
        RecogniserCase{"OneDotIsAName", "0x1000 - 0x2000  a.so " + kUuid + " /a.so", Recognised::kMatch},
        RecogniserCase{"AdjacentDotsAreAName", "0x1000 - 0x2000  a..so " + kUuid, Recognised::kMatch},
        RecogniserCase{"UuidWithoutDashes", "0x1000 - 0x2000  tool <F87F3A7B85ECFCE76226E7540BDC6DFF>",
                       Recognised::kMatch},
        RecogniserCase{"PathWithBlanks", "0x1000 - 0x2000  tool " + kUuid + "  /my dir/tool (deleted)",
                       Recognised::kMatch},
        // Shapes left to the engine.
        RecogniserCase{"Version", "0x1000 - 0x2000  tool 1.2 (3) " + kUuid, Recognised::kUnsure},
        RecogniserCase{"NameOfTwoWords", "0x1000 - 0x2000  my tool " + kUuid, Recognised::kUnsure},
        RecogniserCase{"NameEndingInAMark", "0x1000 - 0x2000  tool+ " + kUuid, Recognised::kUnsure},
        RecogniserCase{"UnknownName", "0x1000 - 0x2000  ??? " + kUuid, Recognised::kUnsure},
        RecogniserCase{"UnknownAddress", "??? - 0x2000  tool " + kUuid, Recognised::kUnsure},
        RecogniserCase{"SegmentName", "0x1000 - 0x2000  tool " + kUuid + "__TEXT /t", Recognised::kUnsure},
        RecogniserCase{"TrailingBlanks", "0x1000 - 0x2000  tool " + kUuid + "   ", Recognised::kUnsure},
        RecogniserCase{"LongUuid", "0x1000 - 0x2000  tool <F87F3A7B85ECFCE76226E7540BDC6DFF00112233>",
                       Recognised::kUnsure},
        RecogniserCase{"Tab", "0x1000 -\t0x2000  tool " + kUuid, Recognised::kUnsure},
        RecogniserCase{"NotAscii", "0x1000 - 0x2000  t\xc3\xb6\xc3\xb6l " + kUuid, Recognised::kUnsure}),
    [](const testing::TestParamInfo<RecogniserCase>& info) { return std::string(info.param.name); });

}  // namespace
