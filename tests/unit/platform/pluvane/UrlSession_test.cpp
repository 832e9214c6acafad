// The URL session against a local HTTPS server (the tokenry tests' token
// server, run by Debian's python3) that it trusts through its own
// certificate.
#include "platform/pluvane/UrlSession.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/TestSupport.h"

// POSIX has the program declare this itself. It is handed to posix_spawn so that the server runs
// with the test's environment.
extern char** environ;

namespace pluvane {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// The server, listening once constructed; port() is empty when it did not
// start.
class TestServer {
 public:
  // Blocks until the server prints its first line, which carries the port. A failure at any step
  // leaves port_ empty, and the test checks that before it goes on.
  explicit TestServer(const testsupport::TempDir& dir) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the server. The copy made onto descriptor 1 does
    // not inherit the flag, so the server still has its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string key = dir.file("no-device-key.pem");
    char* argv[] = {const_cast<char*>(kPython), const_cast<char*>(TOKEN_SERVER),
                    const_cast<char*>(dir.path().c_str()), const_cast<char*>(key.c_str()), nullptr};
    // A failed spawn leaves the pid unspecified, so it is set back to -1 and the destructor
    // signals nobody.
    if (posix_spawn(&pid_, kPython, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The write end was closed just above, so a server that dies before printing gives end of file
    // here instead of a read that never returns.
    FILE* lines = ::fdopen(out[0], "r");
    char line[64] = {};
    if (lines != nullptr && std::fgets(line, sizeof line, lines) != nullptr &&
        std::string(line).rfind("port ", 0) == 0) {
      // For "port 8443\n" the digits start at 5 and the newline is at 9, so 4 characters are
      // taken.
      port_ = std::string(line + 5, std::string(line).find('\n') - 5);
    }
    if (lines != nullptr) std::fclose(lines);
  }
  // The guard matters because kill with -1 would signal every process it may reach. The wait reaps
  // the server, so none outlives the test as a zombie.
  ~TestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

TEST(PluvaneUrlSession, AnswersComeOnlyFromATrustedServerWithinTheirBounds) {
  if (::access(kPython, X_OK) != 0) HV_SKIP_OR_FAIL("needs Debian's python3");
  testsupport::TempDir dir;
  // Declared after dir, so the server is stopped before its directory goes.
  TestServer server(dir);
  ASSERT_FALSE(server.port().empty());
  const std::string base = "https://127.0.0.1:" + server.port();

  UrlSessionConfiguration trusting = UrlSessionConfiguration::defaultConfiguration();
  trusting.trustAnchorFile = dir.file("cert.pem");
  trusting.transferTimeout = std::chrono::milliseconds(500);
  // Copied after the timeout is set, so both variants keep the half-second limit and differ from
  // trusting in one field each.
  UrlSessionConfiguration untrusting = trusting;
  untrusting.trustAnchorFile = dir.file("other-ca.pem");
  UrlSessionConfiguration roomy = trusting;
  roomy.maximumResponseBytes = 256 * 1024;

  struct Case {
    const char* name;
    const UrlSessionConfiguration& configuration;
    std::string url;
    long status;  // 0: fails with error
    int error;
  };
  const Case cases[] = {
      {"a body within the limit", roomy, base + "/large", 200, 0},
      {"a body over the limit", trusting, base + "/large", 0, EFBIG},
      {"a redirect is an answer, not followed", roomy, base + "/moved", 302, 0},
      {"a refusal is an answer", trusting, base + "/v3/token", 401, 0},
      {"an untrusted certificate", untrusting, base + "/large", 0, EPROTO},
      {"plain http", roomy, "http://127.0.0.1:" + server.port() + "/large", 0, EINVAL},
      {"a server that never answers", trusting, base + "/stall", 0, ETIMEDOUT},
  };
  for (const Case& c : cases) {
    UrlRequest request;
    request.url = c.url;
    // The expected 401 also picks the one row that is sent as a POST with a body.
    if (c.status == 401) {
      request.method = "POST";
      request.body = "not a token";
    }
    StatusOr<UrlResponse> response = UrlSession::create(c.configuration)->send(request);
    // An expected error of 0 means success, so one comparison covers both outcomes. The status is
    // then checked only when there is a response.
    EXPECT_EQ(response.ok() ? 0 : response.status().error(), c.error)
        << c.name << ": " << response.status().describe();
    if (response) {
      EXPECT_EQ(response->status, c.status) << c.name;
    }
  }
}

}  // namespace
}  // namespace pluvane
