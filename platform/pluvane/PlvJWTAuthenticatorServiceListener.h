// Serves the weather authenticator's tokens to the clients of a messaging
// service, as the delegate of its listener.
//
// A request is one dictionary whose "message" is kTokenMessage and that
// asks for a reply. The reply carries "token" (string) and "expiry"
// (int64, seconds since the epoch), or "errno" (int64): EPERM for a peer
// not granted kTokenryClientEntitlement, EINVAL for another message, the
// delegate's errno when it has no token. The grant is looked up for the
// credentials the peer connected with, in the files as they stand at each
// request. Requests are taken on the listener's queue; replies go out when
// the delegate answers, from its thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pluvane/PlvJWTAuthenticatorService.h"
#include "platform/zelq/Listener.h"

namespace pluvane {

inline constexpr char kTokenryClientEntitlement[] = "com.quennet.private.tokenry.client";
inline constexpr std::int64_t kTokenMessage = 1;

class PlvJWTAuthenticatorServiceListener : public zelq::ListenerDelegate {
 public:
  explicit PlvJWTAuthenticatorServiceListener(
      std::shared_ptr<PlvJWTAuthenticatorServiceListenerDelegate> delegate);

  const std::shared_ptr<PlvJWTAuthenticatorServiceListenerDelegate>& delegate() const { return delegate_; }

  bool shouldAcceptConnection(const std::shared_ptr<zelq::PeerConnection>& connection) override;
  void handleMessage(const std::shared_ptr<zelq::PeerConnection>& connection, zelq::Message message) override;

 private:
  const std::shared_ptr<PlvJWTAuthenticatorServiceListenerDelegate> delegate_;
};

}  // namespace pluvane
