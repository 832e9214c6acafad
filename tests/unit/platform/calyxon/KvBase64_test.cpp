#include "platform/calyxon/KvBase64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(KvBase64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648, section 10, and every byte value once.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(KvBase64Encode(Bytes(plain)), encoded) << plain;
    std::vector<std::uint8_t> decoded;
    EXPECT_TRUE(KvBase64Decode(encoded, decoded).ok()) << encoded;
    EXPECT_EQ(decoded, Bytes(plain)) << encoded;
  }
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string text = KvBase64Encode(all);
  EXPECT_EQ(text.size(), KvBase64EncodedSize(all.size()));
  std::vector<std::uint8_t> decoded;
  ASSERT_TRUE(KvBase64Decode(text, decoded).ok());
  EXPECT_EQ(decoded, all);
}

TEST(KvBase64, RefusesAllButTheCanonicalFormAtTheFaultyCharacter) {
  struct Case {
    const char* text;
    const char* subject;
  };
  const Case cases[] = {
      {"Zg=", "at offset 3"},  // not a multiple of four
      {"Zm9vY", "at offset 5"},
      {"Zm9v\nYg==", "at offset 9"},  // white space makes the length wrong...
      {"Zm9v Yg=", "at offset 4"},    // ...or is a character at fault
      {"Zm-v", "at offset 2"},        // the URL-safe alphabet is not this one
      {"Zg==Zm8=", "at offset 2"},    // padding before the end
      {"Z===", "at offset 1"},
      {"====", "at offset 0"},
      {"Zm=v", "at offset 2"},
      {"Zh==", "at offset 1"},  // unused bits set: "Zg==" is the only spelling of "f"
      {"Zm9=", "at offset 2"},
      {"\xc3\xa9\xc3\xa9", "at offset 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> decoded = {1, 2, 3};
    Status status = KvBase64Decode(c.text, decoded);
    EXPECT_FALSE(status.ok()) << c.text;
    EXPECT_EQ(status.error(), EBADMSG) << c.text;
    EXPECT_EQ(status.subject(), c.subject) << c.text;
    EXPECT_TRUE(decoded.empty()) << c.text;
  }
}

}  // namespace
