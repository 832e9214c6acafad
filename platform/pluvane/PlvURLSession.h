// What the authenticator needs of an HTTP client: one POST at a time, with
// an optional time-out of its own. The platform's URL session is adapted to
// it here, so the authenticator can be tested with a session of the test's
// making.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pluvane/UrlSession.h"
#include "platform/sys/StatusOr.h"

namespace pluvane {

class PlvURLSession {
 public:
  virtual ~PlvURLSession() = default;
  // Fails as UrlSession::send fails; any HTTP status is an answer.
  virtual StatusOr<UrlResponse> post(const std::string& url, const std::vector<std::string>& headers,
                                     const std::string& body,
                                     std::optional<std::chrono::milliseconds> timeout) = 0;
};

// The platform session behind the interface; it holds the session.
class PlvPlatformURLSession : public PlvURLSession {
 public:
  explicit PlvPlatformURLSession(std::shared_ptr<UrlSession> session) : session_(std::move(session)) {}
  StatusOr<UrlResponse> post(const std::string& url, const std::vector<std::string>& headers,
                             const std::string& body,
                             std::optional<std::chrono::milliseconds> timeout) override;
  const std::shared_ptr<UrlSession>& platformSession() const { return session_; }

 private:
  std::shared_ptr<UrlSession> session_;
};

std::shared_ptr<PlvURLSession> AsPlvURLSession(std::shared_ptr<UrlSession> session);

}  // namespace pluvane
