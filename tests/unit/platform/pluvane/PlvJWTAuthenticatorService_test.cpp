#include "platform/pluvane/PlvJWTAuthenticatorService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/Check.h"

namespace pluvane {
namespace {

struct Post {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;
};

// Answers posts from a list, one each; with holdNext, the next post waits
// inside until release().
class FakeSession : public PlvURLSession {
 public:
  StatusOr<UrlResponse> post(const std::string& url, const std::vector<std::string>& headers,
                             const std::string& body,
                             std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    posts_.push_back({url, headers, body, timeout});
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holding_; });
    HV_CHECK(!answers_.empty(), "a post the test did not expect");
    StatusOr<UrlResponse> answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  void answer(StatusOr<UrlResponse> response) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(response));
  }
  void answerToken(const std::string& token, std::int64_t expiry) {
    answer(UrlResponse{200, R"({"token":")" + token + R"(","expiry":)" + std::to_string(expiry) + "}"});
  }
  void holdNext() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void waitForPosts(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return posts_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<StatusOr<UrlResponse>> answers_;
  std::vector<Post> posts_;
  bool holding_ = false;
};

class FakeSigner : public PlvSignerType {
 public:
  const std::string& keyId() const override { return keyId_; }
  StatusOr<std::string> signedToken(std::string_view claims) override {
    return "signed:" + std::string(claims);
  }

 private:
  std::string keyId_ = "device-kid";
};

// Collects what completions gave, from whatever thread they run on.
class Results {
 public:
  PlvJWTAuthenticatorServiceListenerDelegate::Completion add() {
    return [this](StatusOr<PlvToken> token) {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(token));
      changed_.notify_all();
    };
  }
  StatusOr<PlvToken> wait(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_.size() > index; });
    return results_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StatusOr<PlvToken>> results_;
};

class PluvaneAuthenticator : public ::testing::Test {
 protected:
  std::shared_ptr<PlvJWTAuthenticatorService> make(std::optional<std::chrono::milliseconds> timeout = {}) {
    StatusOr<Url> url = ParseBaseUrl("https://weather.example:8443");
    return std::make_shared<PlvJWTAuthenticatorService>(session_, std::make_shared<FakeSigner>(),
                                                        std::make_shared<PlvEndpoint>(*url), PlvVersion::v3,
                                                        timeout, [this] { return now_.load(); });
  }
  // The token the next request gets (or the failure), and the posts so far.
  StatusOr<PlvToken> request(PlvJWTAuthenticatorService& service) {
    service.requestToken(results_.add());
    return results_.wait(asked_++);
  }

  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::atomic<std::int64_t> now_{1'000'000};
  Results results_;
  std::size_t asked_ = 0;
};

TEST_F(PluvaneAuthenticator, ExchangePostsTheDeviceSignedClaimsToTheVersionsTokenUrl) {
  auto service = make(std::chrono::milliseconds(5000));
  session_->answerToken("weather-token", now_ + 3600);
  StatusOr<PlvToken> token = request(*service);
  ASSERT_TRUE(token.ok()) << token.status().describe();
  EXPECT_EQ(token->token, "weather-token");
  EXPECT_EQ(token->expiry, now_ + 3600);
  std::vector<Post> posts = session_->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://weather.example:8443/v3/token");
  EXPECT_EQ(posts[0].body,
            R"(signed:{"aud":"weather.example","exp":1000300,"iat":1000000,"iss":"device-kid","ver":"3"})");
  EXPECT_EQ(posts[0].headers,
            (std::vector<std::string>{"Content-Type: application/jwt", "Accept: application/json"}));
  EXPECT_EQ(posts[0].timeout, std::chrono::milliseconds(5000));
}

TEST_F(PluvaneAuthenticator, TokenComesFromTheCacheUntilOnlyTheRenewalMarginIsLeft) {
  auto service = make();
  const std::int64_t expiry = now_ + 3600;
  session_->answerToken("first", expiry);
  session_->answerToken("second", expiry + 3600);
  struct Step {
    std::int64_t now;
    const char* token;
    std::size_t posts;
  };
  const Step steps[] = {
      {expiry - 3600, "first", 1},
      {expiry - kRenewalMargin - 1, "first", 1},
      {expiry - kRenewalMargin, "second", 2},
      {expiry + 1, "second", 2},
  };
  for (const Step& step : steps) {
    now_ = step.now;
    StatusOr<PlvToken> token = request(*service);
    ASSERT_TRUE(token.ok()) << step.now;
    EXPECT_EQ(token->token, step.token) << step.now;
    EXPECT_EQ(session_->posts().size(), step.posts) << step.now;
  }
  EXPECT_EQ(session_->posts()[0].timeout, std::nullopt);
}

TEST_F(PluvaneAuthenticator, FailedExchangeReachesTheCallerAndTheNextRequestTriesAgain) {
  struct Case {
    const char* name;
    StatusOr<UrlResponse> answer;
    int error;
  };
  const Case cases[] = {
      {"no server", Status::Error("request to", "x", ECONNREFUSED), ECONNREFUSED},
      {"refused", UrlResponse{401, "{}"}, EACCES},
      {"forbidden", UrlResponse{403, "{}"}, EACCES},
      {"server error", UrlResponse{500, R"({"token":"t","expiry":9999999})"}, EPROTO},
      {"no token", UrlResponse{200, "<html>"}, EBADMSG},
      {"an ended token", UrlResponse{200, R"({"token":"t","expiry":1000000})"}, EBADMSG},
  };
  auto service = make();
  for (const Case& c : cases) {
    session_->answer(c.answer);
    StatusOr<PlvToken> failed = request(*service);
    EXPECT_FALSE(failed.ok()) << c.name;
    if (!failed) {
      EXPECT_EQ(failed.status().error(), c.error) << c.name;
    }
    session_->answerToken(c.name, now_ + 3600);
    StatusOr<PlvToken> retried = request(*service);
    ASSERT_TRUE(retried.ok()) << c.name;
    EXPECT_EQ(retried->token, c.name);
    now_ += 3600;  // past the token, so the next case exchanges
  }
  EXPECT_EQ(session_->posts().size(), 2 * std::size(cases));
}

TEST_F(PluvaneAuthenticator, RequestsDuringAnExchangeShareIt) {
  auto service = make();
  session_->holdNext();
  session_->answerToken("shared", now_ + 3600);
  service->requestToken(results_.add());
  session_->waitForPosts(1);
  service->requestToken(results_.add());
  service->requestToken(results_.add());
  session_->release();
  for (std::size_t i = 0; i < 3; ++i) {
    StatusOr<PlvToken> token = results_.wait(i);
    ASSERT_TRUE(token.ok()) << i;
    EXPECT_EQ(token->token, "shared");
  }
  EXPECT_EQ(session_->posts().size(), 1u);
}

}  // namespace
}  // namespace pluvane
