// The base URL of a web service: https, a host and perhaps a port, nothing
// else, so that what a request is sent to is always the base plus a path
// this program chose.
#pragma once

#include <string>
#include <string_view>

#include "platform/sys/StatusOr.h"

namespace pluvane {

struct Url {
  std::string host;  // lower case
  int port = 0;      // 0: the scheme's own
  // "https://host[:port]", without a trailing slash.
  std::string text() const;
};

// Fails with EINVAL (naming the text) for another scheme, user information,
// a path other than "/", a query or fragment, an empty or malformed host, or
// a port outside 1..65535.
StatusOr<Url> ParseBaseUrl(std::string_view text);

}  // namespace pluvane
