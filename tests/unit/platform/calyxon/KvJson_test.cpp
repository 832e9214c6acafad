/*
 * Runs text through KvJsonParse and checks both sides of its contract: accepted documents are
 * walked with member and elements and read through typed accessors, and refused ones must give a
 * non-empty reason in their status. The cases fix what is strict (grammar, UTF-8, surrogates,
 * nesting depth) and what is left to the accessors, such as whether a number fits 64 bits. Every
 * test parses its own text and shares no state with the others.
 */
#include "platform/calyxon/KvJson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KvJson, ParsesNestedDocument) {
  auto value = KvJsonParse(
      R"( {"a": [1, -2.5e3, true, false, null], "b": {"c": "x\"\\\/\n\u00e9\ud83d\ude00"}, "a2": {}} )");
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->isObject());
  const KvJsonValue* a = value->member("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->elements().size(), 5u);
  EXPECT_EQ(a->elements()[0].uint64Value(), 1u);
  EXPECT_EQ(a->elements()[1].doubleValue(), -2500.0);
  EXPECT_EQ(a->elements()[2].type(), KvJsonValue::Type::kBool);
  EXPECT_TRUE(a->elements()[2].boolValue());
  EXPECT_FALSE(a->elements()[3].boolValue());
  EXPECT_EQ(a->elements()[4].type(), KvJsonValue::Type::kNull);
  const KvJsonValue* c = value->member("b")->member("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->text(), "x\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(value->member("a2")->members().empty());
  EXPECT_EQ(value->member("missing"), nullptr);
  EXPECT_EQ(a->member("a"), nullptr);  // not an object
}

TEST(KvJson, DuplicateKeyKeepsLastValue) {
  auto value = KvJsonParse(R"({"k": 1, "k": 2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->member("k")->uint64Value(), 2u);
}

// Integers must come through exactly: mach times in nanoseconds exceed 2^53.
TEST(KvJson, Uint64ValueIsExactOrNothing) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The written form decides, not the value: 1.0, 1e3 and -0 are whole numbers, yet give nothing.
  const Case cases[] = {
      {"0", 0u},
      {"9007199254740993", 9007199254740993ull},  // 2^53 + 1, not representable as a double
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow by one
      {"99999999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"\"12\"", std::nullopt},  // a string, not a number
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = KvJsonParse(c.text);
    // All of these are valid JSON, the overflowing ones too; the refusal belongs to uint64Value
    // and not to the parser.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->uint64Value(), c.expected) << c.text;
  }
}

TEST(KvJson, RefusesMalformedText) {
  // Bytes are checked as well as grammar: C0 AF would be a two-byte slash, and F4 90 80 80 would
  // be U+110000, one past the last code point.
  const char* cases[] = {
      "",
      "   ",
      "{",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{a:1}",
      "[1,]",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "tru",
      "nul",
      "\"unterminated",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",           // lone high surrogate
      "\"\\udc00\"",           // lone low surrogate
      "\"\\ud800\\u0041\"",    // high surrogate followed by a non-surrogate
      "\"tab\there\"",         // raw control character
      "\"\xC3\"",              // cut UTF-8 sequence
      "\"\xC0\xAF\"",          // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xFF\"",
      "{} {}",
      "{}x",
  };
  for (const char* text : cases) {
    auto value = KvJsonParse(text);
    EXPECT_FALSE(value) << "accepted: " << text;
    EXPECT_FALSE(value.status().subject().empty()) << text;
  }
  // An embedded NUL is not white space.
  EXPECT_FALSE(KvJsonParse(std::string_view("{}\0", 3)));
}

TEST(KvJson, NestingIsBounded) {
  // A depth of 2 gives "[[]]", so the limit itself is accepted and one level more is not.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(KvJsonParse(nested(kKvJsonMaxDepth)));
  auto tooDeep = KvJsonParse(nested(kKvJsonMaxDepth + 1));
  EXPECT_FALSE(tooDeep);
  EXPECT_NE(tooDeep.status().subject().find("nested too deeply"), std::string::npos)
      << tooDeep.status().describe();
  // Far deeper than any stack would take when unbounded.
  EXPECT_FALSE(KvJsonParse(std::string(1000000, '[')));
  std::string objects;
  // Objects must count towards the depth like arrays. The text is never closed and so is malformed
  // anyway; what matters is that the parser returns instead of exhausting the stack.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(KvJsonParse(objects));
}

}  // namespace
