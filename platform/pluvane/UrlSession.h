// The platform's URL session: HTTPS requests over libcurl, one blocking
// transfer per call, on the calling thread. Any thread may call; each
// transfer has a handle of its own.
//
// Certificates are always verified against the configured trust anchor (the
// system's when none is named); there is no way to turn that off. Only https
// is spoken and redirects are not followed, so a request reaches the server
// it names or fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/StatusOr.h"

namespace pluvane {

enum class RequestCachePolicy : int {
  kUseProtocolCachePolicy = 0,
  kReloadIgnoringLocalCacheData = 1,
  kReloadIgnoringLocalAndRemoteCacheData = 4,
};

struct UrlSessionConfiguration {
  RequestCachePolicy requestCachePolicy = RequestCachePolicy::kUseProtocolCachePolicy;
  // Bounds every transfer that names no time-out of its own, so one dead
  // server cannot hold its callers for good.
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds transferTimeout{30'000};
  // A longer response body fails the transfer (EFBIG).
  std::size_t maximumResponseBytes = 64 * 1024;
  // PEM file of the certificates to trust; empty: the system's store.
  std::string trustAnchorFile;

  static UrlSessionConfiguration defaultConfiguration() { return {}; }
};

struct UrlRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // none: the configuration's
};

struct UrlResponse {
  long status = 0;
  std::string body;
};

class UrlSession {
 public:
  static std::shared_ptr<UrlSession> create(UrlSessionConfiguration configuration);
  const UrlSessionConfiguration& configuration() const { return configuration_; }

  // Any answer the server gives, whatever its status. Fails with
  // ECONNREFUSED when no connection could be made, ETIMEDOUT when a time
  // ran out, EPROTO when the server's certificate is not trusted or does
  // not name it and for any other TLS or HTTP failure, EFBIG for a body over
  // the limit, EINVAL for a URL that is not https, EIO otherwise; the
  // subject carries libcurl's words.
  StatusOr<UrlResponse> send(const UrlRequest& request) const;

 private:
  explicit UrlSession(UrlSessionConfiguration configuration) : configuration_(std::move(configuration)) {}
  UrlSessionConfiguration configuration_;
};

}  // namespace pluvane
