/*
 * Fits a general URL session to the single POST call the authenticator needs: post packs its
 * arguments into one request and returns the session's answer or error as it came.
 */
#include "platform/pluvane/PlvURLSession.h"

#include "platform/sys/Check.h"

namespace pluvane {

StatusOr<UrlResponse> PlvPlatformURLSession::post(const std::string& url,
                                                  const std::vector<std::string>& headers,
                                                  const std::string& body,
                                                  std::optional<std::chrono::milliseconds> timeout) {
  UrlRequest request;
  request.url = url;
  request.method = "POST";
  request.headers = headers;
  request.body = body;
  request.timeout = timeout;
  return session_->send(request);
}

std::shared_ptr<PlvURLSession> AsPlvURLSession(std::shared_ptr<UrlSession> session) {
  // Each post needs a session, so null is checked here, before an adapter exists.
  HV_CHECK(session != nullptr, "no URL session to adapt");
  return std::make_shared<PlvPlatformURLSession>(std::move(session));
}

}  // namespace pluvane
