// Where the weather data service is, and which version of its protocol a
// client speaks.
#pragma once

#include <string>
#include <string_view>

#include "platform/pluvane/Url.h"

namespace pluvane {

enum class PlvVersion { v3 };

// The path segment of a version ("v3") and the value of its "ver" claim ("3").
std::string_view PlvVersionPath(PlvVersion version);
std::string_view PlvVersionClaim(PlvVersion version);

class PlvEndpoint {
 public:
  explicit PlvEndpoint(Url baseUrl) : baseUrl_(std::move(baseUrl)) {}
  const Url& baseUrl() const { return baseUrl_; }
  // "<base URL>/v3/token".
  std::string tokenUrl(PlvVersion version) const;

 private:
  Url baseUrl_;
};

}  // namespace pluvane
