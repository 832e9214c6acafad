// The weather authenticator: trades a token the device signed for the
// weather data service's own token, and keeps that until it nears its end.
//
// An exchange POSTs the device-signed JWT (issuer the key id, audience the
// endpoint's host, issued now, ending kAssertionLifetime later, "ver" the
// protocol version) to the endpoint's token URL as application/jwt and
// reads the token and its expiry from the JSON answer (TokenResponse.h).
// The token is handed out from the cache while more than kRenewalMargin of
// it is left; asking later exchanges again. Requests that come while an
// exchange runs wait for that one, and a failed exchange is not kept, so
// the next request tries again.
//
// Exchanges run on the utility global queue, never on the caller's; the
// service is held by each exchange it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pluvane/PlvEndpoint.h"
#include "platform/pluvane/PlvJWTTornelSigner.h"
#include "platform/pluvane/PlvURLSession.h"
#include "platform/sys/StatusOr.h"

namespace pluvane {

inline constexpr std::int64_t kRenewalMargin = 60;       // seconds
inline constexpr std::int64_t kAssertionLifetime = 300;  // seconds

struct PlvToken {
  std::string token;
  std::int64_t expiry = 0;  // seconds since the epoch
};

class PlvJWTAuthenticatorServiceListenerDelegate {
 public:
  using Completion = std::function<void(StatusOr<PlvToken>)>;
  virtual ~PlvJWTAuthenticatorServiceListenerDelegate() = default;
  // Calls completion once, on any thread, perhaps before returning. Fails
  // as the session fails, with EACCES when the server refuses the device's
  // token, EPROTO for another answer than 200 and EBADMSG for one that holds
  // no token or one already ended.
  virtual void requestToken(Completion completion) = 0;
};

class PlvJWTAuthenticatorService : public PlvJWTAuthenticatorServiceListenerDelegate,
                                   public std::enable_shared_from_this<PlvJWTAuthenticatorService> {
 public:
  // Seconds since the epoch; tests hand their own.
  using Clock = std::function<std::int64_t()>;

  // No time-out leaves each exchange to the session's own bounds.
  PlvJWTAuthenticatorService(std::shared_ptr<PlvURLSession> session, std::shared_ptr<PlvSignerType> signer,
                             std::shared_ptr<PlvEndpoint> endpoint, PlvVersion version,
                             std::optional<std::chrono::milliseconds> timeout, Clock clock = {});

  void requestToken(Completion completion) override;

  const std::shared_ptr<PlvURLSession>& session() const { return session_; }
  const std::shared_ptr<PlvSignerType>& signer() const { return signer_; }
  const std::shared_ptr<PlvEndpoint>& endpoint() const { return endpoint_; }
  PlvVersion version() const { return version_; }
  const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }

 private:
  StatusOr<PlvToken> exchange();
  void finishExchange(const StatusOr<PlvToken>& result);

  const std::shared_ptr<PlvURLSession> session_;
  const std::shared_ptr<PlvSignerType> signer_;
  const std::shared_ptr<PlvEndpoint> endpoint_;
  const PlvVersion version_;
  const std::optional<std::chrono::milliseconds> timeout_;
  const Clock clock_;

  std::mutex mutex_;  // guards what follows
  std::optional<PlvToken> cached_;
  bool exchanging_ = false;
  std::vector<Completion> waiting_;
};

}  // namespace pluvane
