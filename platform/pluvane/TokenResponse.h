// The token server's answer: a JSON object with the service's token
// ("token", a string) and when it ends ("expiry", whole seconds since the
// epoch). Other members are skipped. The text comes from the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sys/StatusOr.h"

namespace pluvane {

struct TokenResponse {
  std::string token;
  std::int64_t expiry = 0;
};

// Fails with EBADMSG for text that is not one JSON object (nested at most
// kMaximumJsonDepth deep), or lacks a non-empty "token" string or an
// integral "expiry".
inline constexpr int kMaximumJsonDepth = 16;
StatusOr<TokenResponse> ParseTokenResponse(std::string_view text);

}  // namespace pluvane
