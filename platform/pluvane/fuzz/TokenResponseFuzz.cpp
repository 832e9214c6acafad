// Feeds arbitrary bytes to the reader of the token server's answer, which
// comes from the network. Nothing may read out of bounds or recurse without
// bound, and a token it gives is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pluvane/TokenResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StatusOr<pluvane::TokenResponse> response =
      pluvane::ParseTokenResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (response && response->token.empty()) std::abort();
  return 0;
}
