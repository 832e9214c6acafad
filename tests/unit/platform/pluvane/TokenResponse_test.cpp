/*
 * Runs ParseTokenResponse over a table of texts and checks, for each one, either the token and
 * expiry it yields or a failure with EBADMSG. The accepted rows cover white space, key order,
 * string escapes, unknown members and a repeated key, where the later value wins. The refused rows
 * cover missing, empty or wrongly typed members, malformed or cut text, and nesting that is too
 * deep.
 */
#include "platform/pluvane/TokenResponse.h"

#include <gtest/gtest.h>

#include <string>

namespace pluvane {
namespace {

TEST(PluvaneTokenResponse, ReadsTheTokenAndExpiryAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    const char* token;  // nullptr: refused
    // Compared only when the parse succeeds, so the 0 in the refused rows is a filler.
    std::int64_t expiry;
  };
  // Brackets balance, so the row that uses this is well-formed JSON and is refused for its depth
  // alone.
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const Case cases[] = {
      {R"({"token":"abc","expiry":1700000000})", "abc", 1700000000},
      {" {\n \"expiry\" : 5 , \"token\" : \"a\\\"b\\\\c\\u0041\\/\" } \n", "a\"b\\cA/", 5},
      {R"({"kind":"bearer","token":"t","scopes":["a",{"b":[1,2.5e3,true,false,null]}],"expiry":7})", "t", 7},
      {R"({"token":"old","token":"new","expiry":1})", "new", 1},
      {R"({"expiry":1})", nullptr, 0},
      {R"({"token":"","expiry":1})", nullptr, 0},
      {R"({"token":42,"expiry":1})", nullptr, 0},
      {R"({"token":"t"})", nullptr, 0},
      {R"({"token":"t","expiry":"1"})", nullptr, 0},
      {R"({"token":"t","expiry":1.5})", nullptr, 0},
      {R"({"token":"t","expiry":1e9})", nullptr, 0},
      {R"({"token":"t","expiry":01})", nullptr, 0},
      {R"({"token":"t","expiry":99999999999999999999})", nullptr, 0},
      {R"({"token":"t","expiry":1} x)", nullptr, 0},
      {R"({"token":"t","expiry":1,})", nullptr, 0},
      {R"({"token":"t" "expiry":1})", nullptr, 0},
      {R"({"token":"t\u00e9","expiry":1})", nullptr, 0},
      {"{\"token\":\"t\tu\",\"expiry\":1}", nullptr, 0},
      {R"({"token":"t","expiry":1,"x":)" + deep + "}", nullptr, 0},
      {R"({"token":"t","expiry":1,"x":tru})", nullptr, 0},
      {R"({"token":"t)", nullptr, 0},
      {R"(["token","t"])", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    StatusOr<TokenResponse> response = ParseTokenResponse(c.text);
    // Both sides fall back to the same word, so a wrong acceptance and a wrong refusal both fail
    // here, and the token is read only from a response that holds one.
    EXPECT_EQ(response.ok() ? response->token : "refused", c.token ? c.token : "refused") << c.text;
    if (response) {
      EXPECT_EQ(response->expiry, c.expiry) << c.text;
    } else {
      EXPECT_EQ(response.status().error(), EBADMSG);
    }
  }
}

}  // namespace
}  // namespace pluvane
