/*
 * Checks the helpers that append strings and numbers to JSON text and the one that measures UTF-8
 * sequences. The string cases cover escaping, valid text that passes through unchanged and bytes
 * that are not UTF-8. The number cases compare the exact text, since its form is what tells an
 * integer from a double.
 */
#include "platform/sys/JsonText.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

struct JsonCase {
  std::string text;
  std::string expected;
};

TEST(AppendJsonString, EscapesWhatJsonMustAndReplacesWhatIsNotUtf8) {
  const JsonCase cases[] = {
      {"com.quennet.app", "\"com.quennet.app\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("nl\ntab\tdel\x7f nul") + '\0', "\"nl\\u000atab\\u0009del\\u007f nul\\u0000\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // A stray continuation byte, an overlong '/', a surrogate, beyond
      // U+10FFFF, a sequence cut short: one U+FFFD per byte that starts none.
      {"\x80", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"ok\xe2\x82", "\"ok\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const JsonCase& c : cases) {
    // Starts with text in it, so a helper that overwrites its output instead of appending is
    // caught.
    std::string out = "x";
    sys::AppendJsonString(out, c.text);
    EXPECT_EQ(out, "x" + c.expected) << c.expected;
  }
}

TEST(Utf8SequenceLength, MeasuresTheSequenceAtAnOffset) {
  // The characters start at 0, 1, 3 and 6 and take 1, 2, 3 and 4 bytes.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3";
  EXPECT_EQ(sys::Utf8SequenceLength(text, 0), 1u);
  EXPECT_EQ(sys::Utf8SequenceLength(text, 1), 2u);
  // Offset 2 is the continuation byte of the sequence at 1, and nothing starts there.
  EXPECT_EQ(sys::Utf8SequenceLength(text, 2), 0u);
  EXPECT_EQ(sys::Utf8SequenceLength(text, 3), 3u);
  EXPECT_EQ(sys::Utf8SequenceLength(text, 6), 4u);
  // A lead byte whose continuation is missing at the end of the text.
  EXPECT_EQ(sys::Utf8SequenceLength(text, 10), 0u);
}

TEST(AppendJsonNumber, UnsignedExactlyAndDoublesThatStayDoubles) {
  std::string out;
  // A double cannot hold this value, so it only prints exactly if it never passes through one.
  sys::AppendJsonNumber(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  sys::AppendJsonNumber(out, std::uint64_t{0});
  // 10.0 keeps its ".0" and negative zero its sign. JSON has no NaN or infinity, so both become
  // null.
  for (double value : {10.0, 2.5, -0.0, 1e300, 0.1, std::nan(""), HUGE_VAL}) {
    out += ' ';
    sys::AppendJsonNumber(out, value);
  }
  EXPECT_EQ(out, "18446744073709551615 0 10.0 2.5 -0.0 1e+300 0.1 null null");
}

}  // namespace
