/*
 * Answers token requests that arrive as messages. handleMessage makes the reply, checks the peer's
 * entitlement, then the message number, and passes the request to the delegate; Answer fills in
 * and sends the reply for refusals and results alike. The listener keeps no state between
 * requests, so what a pending one needs travels in the completion.
 */
#include "platform/pluvane/PlvJWTAuthenticatorServiceListener.h"

#include <cerrno>

#include "platform/oslog/SystemLog.h"
#include "platform/sys/Check.h"
#include "platform/zelq/Entitlements.h"

namespace pluvane {

namespace {

oslog::SystemLog& Log() {
  return oslog::SystemLog::forCategory("com.quennet.pluvane", "listener");
}

void Answer(const std::shared_ptr<zelq::PeerConnection>& connection, zelq::Reply reply,
            const StatusOr<PlvToken>& token) {
  if (token) {
    reply.body.setString("token", token->token);
    reply.body.setInt64("expiry", token->expiry);
  } else {
    reply.body.setInt64("errno", token.status().error());
  }
  // A client that went away lost its answer; nothing else needs it.
  (void)connection->sendReply(reply);
}

}  // namespace

PlvJWTAuthenticatorServiceListener::PlvJWTAuthenticatorServiceListener(
    std::shared_ptr<PlvJWTAuthenticatorServiceListenerDelegate> delegate)
    : delegate_(std::move(delegate)) {
  HV_CHECK(delegate_ != nullptr, "an authenticator listener needs a delegate");
}

bool PlvJWTAuthenticatorServiceListener::shouldAcceptConnection(
    const std::shared_ptr<zelq::PeerConnection>&) {
  return true;  // refused peers hear why, at their first request
}

void PlvJWTAuthenticatorServiceListener::handleMessage(
    const std::shared_ptr<zelq::PeerConnection>& connection, zelq::Message message) {
  std::optional<zelq::Reply> reply = zelq::CreateReply(message, "tokenry");
  // Without a reply object there is no way to answer, so the message is dropped.
  if (!reply) return;
  const zelq::PeerRecord& peer = connection->peer();
  // Tested before the message number, so a peer without the grant gets EPERM even for an unknown
  // message.
  if (!zelq::HasEntitlement(peer, kTokenryClientEntitlement)) {
    Log().send(oslog::LogType::kError, "refused a token to [" + std::to_string(peer.pid) + "] uid " +
                                           std::to_string(peer.uid) + ": not entitled");
    Answer(connection, std::move(*reply), Status::Error("token", "not entitled", EPERM));
    return;
  }
  if (message.body.int64("message") != kTokenMessage) {
    Answer(connection, std::move(*reply), Status::Error("token", "unknown message", EINVAL));
    return;
  }
  // Held, since a reply's dictionary may carry rights and cannot be copied.
  auto held = std::make_shared<zelq::Reply>(std::move(*reply));
  // The completion keeps the connection and the reply alive until the delegate answers. It must
  // run once only, as it moves the reply out of held.
  delegate_->requestToken(
      [connection, held](StatusOr<PlvToken> token) { Answer(connection, std::move(*held), token); });
}

}  // namespace pluvane
