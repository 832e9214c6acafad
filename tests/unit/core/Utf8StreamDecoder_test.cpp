/*
 * Feeds byte streams cut at chosen points through a Utf8StreamDecoder and checks that the text
 * comes out the same wherever the cuts fall. The decoder carries the bytes of an unfinished
 * character from one decode call to the next, so one decoder must see all pieces in order. finish
 * comes last and turns bytes still held into U+FFFD.
 */
#include "core/Utf8StreamDecoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Decode(const std::vector<std::string>& pieces) {
  Utf8StreamDecoder decoder;
  std::string out;
  for (const std::string& piece : pieces) decoder.decode(piece, out);
  decoder.finish(out);
  return out;
}

// One table of how a stream may be cut into reads; the text must not depend
// on where the cuts fall.
TEST(Utf8StreamDecoder, TextDoesNotDependOnWhereReadsEnd) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string clef = "\xF0\x9D\x84\x9E";
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // Bytes that can never form a character give one U+FFFD each, so C0 AF gives two and ED A0 80
  // three. A valid beginning cut short, such as E2 82 before A, gives one for both bytes.
  const Case cases[] = {
      {"two-byte cut after its lead", {"a\xC3", "\xA9z"}, "a\xC3\xA9z"},
      {"three-byte cut after byte 1", {"x" + euro.substr(0, 1), euro.substr(1) + "y"}, "x" + euro + "y"},
      {"three-byte cut after byte 2", {"x" + euro.substr(0, 2), euro.substr(2) + "y"}, "x" + euro + "y"},
      {"four-byte cut after byte 1", {clef.substr(0, 1), clef.substr(1)}, clef},
      {"four-byte cut after byte 2", {clef.substr(0, 2), clef.substr(2)}, clef},
      {"four-byte cut after byte 3", {clef.substr(0, 3), clef.substr(3)}, clef},
      {"one byte per read", {"\xF0", "\x9D", "\x84", "\x9E", "!"}, clef + "!"},
      {"empty reads between", {euro.substr(0, 1), "", euro.substr(1)}, euro},
      {"invalid byte",
       {"a\xFF"
        "b"},
       "a" + fffd + "b"},
      {"lone continuation byte", {"\x80"}, fffd},
      {"overlong form", {"\xC0\xAF"}, fffd + fffd},
      {"surrogate", {"\xED\xA0\x80"}, fffd + fffd + fffd},
      {"lead broken by the next read", {"\xE2\x82", "A"}, fffd + "A"},
      {"cut character at the end", {"ok\xE2\x82"}, "ok" + fffd},
      {"NUL", {std::string("a\0b", 3)}, "a\\0b"},
      {"NUL after a cut character", {"\xC3", std::string("\0", 1)}, fffd + "\\0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.pieces), c.expected) << c.name;
  }
}

}  // namespace
