/*
 * Gets a service token by posting a freshly signed assertion to the endpoint, and shares one
 * running exchange among its callers. requestToken answers from the cached token or queues the
 * completion; the first one queued sends exchange to a global queue, and finishExchange stores the
 * result and calls those waiting. The mutex guards the cache, the flag and the waiting list, while
 * signing, posting and completions run outside it. A shared_ptr must own the object, since
 * starting an exchange calls shared_from_this.
 */
#include "platform/pluvane/PlvJWTAuthenticatorService.h"

#include <cerrno>
#include <ctime>

#include "platform/dispatch/Queue.h"
#include "platform/oslog/SystemLog.h"
#include "platform/pluvane/TokenResponse.h"
#include "platform/sys/Check.h"
#include "platform/sys/JsonText.h"

namespace pluvane {

namespace {

oslog::SystemLog& Log() {
  return oslog::SystemLog::forCategory("com.quennet.pluvane", "authenticator");
}

std::int64_t SystemSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void AppendMember(std::string& out, const char* key, std::string_view text) {
  sys::AppendJsonString(out, key);
  out += ':';
  sys::AppendJsonString(out, text);
}

void AppendMember(std::string& out, const char* key, std::int64_t seconds) {
  sys::AppendJsonString(out, key);
  out += ':';
  // A time before the epoch is written as 0, since the cast alone would turn -1 into a huge
  // number.
  sys::AppendJsonNumber(out, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
}

std::string Claims(const std::string& keyId, const std::string& audience, std::int64_t now,
                   PlvVersion version) {
  std::string out = "{";
  AppendMember(out, "aud", audience);
  out += ',';
  AppendMember(out, "exp", now + kAssertionLifetime);
  out += ',';
  AppendMember(out, "iat", now);
  out += ',';
  AppendMember(out, "iss", keyId);
  out += ',';
  AppendMember(out, "ver", PlvVersionClaim(version));
  return out + "}";
}

Status AnswerStatus(long status, const std::string& url) {
  const std::string subject = url + " (HTTP " + std::to_string(status) + ")";
  return Status::Error("token exchange", subject, status == 401 || status == 403 ? EACCES : EPROTO);
}

}  // namespace

PlvJWTAuthenticatorService::PlvJWTAuthenticatorService(std::shared_ptr<PlvURLSession> session,
                                                       std::shared_ptr<PlvSignerType> signer,
                                                       std::shared_ptr<PlvEndpoint> endpoint,
                                                       PlvVersion version,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       Clock clock)
    : session_(std::move(session)),
      signer_(std::move(signer)),
      endpoint_(std::move(endpoint)),
      version_(version),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : Clock(SystemSeconds)) {
  // Looks at the members, as the parameters have been moved from by now.
  HV_CHECK(session_ && signer_ && endpoint_, "an authenticator needs a session, a signer and an endpoint");
}

void PlvJWTAuthenticatorService::requestToken(Completion completion) {
  std::unique_lock lock(mutex_);
  // At clock 1000 a token ending at 1061 is handed out; one ending at 1060 has just the margin
  // left and is exchanged anew.
  if (cached_ && cached_->expiry - clock_() > kRenewalMargin) {
    PlvToken token = *cached_;
    // Released first, so that a completion may call requestToken again without deadlock.
    lock.unlock();
    completion(std::move(token));
    return;
  }
  // Queued before the flag is tested, so that an exchange already running answers this request
  // too.
  waiting_.push_back(std::move(completion));
  if (exchanging_) return;
  exchanging_ = true;
  cached_.reset();
  lock.unlock();
  std::shared_ptr<PlvJWTAuthenticatorService> self = shared_from_this();
  dispatch::Queue::Global(dispatch::Qos::kUtility)->async([self] { self->finishExchange(self->exchange()); });
}

StatusOr<PlvToken> PlvJWTAuthenticatorService::exchange() {
  const std::int64_t now = clock_();
  StatusOr<std::string> assertion =
      signer_->signedToken(Claims(signer_->keyId(), endpoint_->baseUrl().host, now, version_));
  if (!assertion) return assertion.status();
  const std::string url = endpoint_->tokenUrl(version_);
  StatusOr<UrlResponse> answer = session_->post(
      url, {"Content-Type: application/jwt", "Accept: application/json"}, *assertion, timeout_);
  if (!answer) return answer.status();
  if (answer->status != 200) return AnswerStatus(answer->status, url);
  StatusOr<TokenResponse> parsed = ParseTokenResponse(answer->body);
  if (!parsed) return Status::Error("token exchange", url + " (no token in the answer)", EBADMSG);
  // The clock is read again because the post may have taken a while since now.
  if (parsed->expiry <= clock_()) return Status::Error("token exchange", url + " (an ended token)", EBADMSG);
  return PlvToken{std::move(parsed->token), parsed->expiry};
}

void PlvJWTAuthenticatorService::finishExchange(const StatusOr<PlvToken>& result) {
  if (!result) Log().send(oslog::LogType::kError, result.status().describe());
  std::vector<Completion> waiting;
  {
    std::lock_guard lock(mutex_);
    // Flag, cache and list change under one lock: a request that comes later finds the new token
    // or starts its own exchange, and none is left in a list already taken.
    exchanging_ = false;
    if (result) cached_ = *result;
    waiting.swap(waiting_);
  }
  for (Completion& completion : waiting) completion(result);
}

}  // namespace pluvane
