/*
 * Checks which texts ParseBaseUrl takes as a base URL and what form it gives them, with EINVAL
 * expected for all it refuses. Scheme and host come back in lower case and a lone trailing slash
 * is dropped, while a path, query, fragment or user name is refused.
 */
#include "platform/pluvane/Url.h"

#include <gtest/gtest.h>

namespace pluvane {
namespace {

TEST(PluvaneUrl, BaseUrlIsHttpsWithAHostAndPerhapsAPortOnly) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://tokens.example.com", "https://tokens.example.com"},
      {"HTTPS://Tokens.Example.COM/", "https://tokens.example.com"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://a-b.c", "https://a-b.c"},
      {"http://tokens.example.com", nullptr},
      {"https://", nullptr},
      {"https:///", nullptr},
      {"https://tokens.example.com/v3", nullptr},
      {"https://tokens.example.com?x=1", nullptr},
      {"https://tokens.example.com#top", nullptr},
      {"https://user@tokens.example.com", nullptr},
      {"https://tokens.example.com:0", nullptr},
      {"https://tokens.example.com:65536", nullptr},
      {"https://tokens.example.com:", nullptr},
      {"https://tokens.example.com:44x", nullptr},
      {"https://-tokens.example.com", nullptr},
      {"https://tokens..example.com", nullptr},
      {"https://tokens.example.com.", nullptr},
      {"https://tok ens.example.com", nullptr},
      {" https://tokens.example.com", nullptr},
  };
  for (const Case& c : cases) {
    StatusOr<Url> url = ParseBaseUrl(c.text);
    // Comparing against the word "refused" lets one check catch a wrong result, a wrong acceptance
    // and a wrong refusal.
    EXPECT_EQ(url.ok() ? url->text() : "refused", c.parsed ? c.parsed : "refused") << c.text;
    if (!url) {
      EXPECT_EQ(url.status().error(), EINVAL) << c.text;
    }
  }
}

}  // namespace
}  // namespace pluvane
