// End to end: tokenry started by the socket-activation launcher as a spare
// uid, in a private mount namespace with its own configuration and grants,
// getting its tokens from a local HTTPS server that verifies the device's
// signatures with a verifier of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zelq/Value.h"
#include "tests/support/TestSupport.h"
#include "tools/zelq-send/SendArguments.h"

extern char** environ;

namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kConfiguration[] = "/etc/quennet/tokenry.conf";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Text(const std::string* value) {
  return value ? *value : "(none)";
}

// A child whose standard output is read line by line; ended (SIGTERM) and
// reaped when the object goes, unless it ended first.
class Child {
 public:
  explicit Child(const std::vector<std::string>& command) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line, without its newline; "(ended)" at the end of the output.
  std::string line() {
    char* text = nullptr;
    std::size_t capacity = 0;
    ssize_t length = output_ ? ::getline(&text, &capacity, output_) : -1;
    std::string line = length < 0 ? "(ended)" : std::string(text, static_cast<std::size_t>(length));
    std::free(text);
    if (length > 0 && line.back() == '\n') line.pop_back();
    return line;
  }
  // Everything left, then the exit status (-1 when it did not exit).
  int finish(std::string& rest) {
    for (std::string next; (next = line()) != "(ended)";) rest += next + "\n";
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

// uids with no account on this machine, so no one's files are theirs.
std::vector<uid_t> SpareUids(std::size_t count) {
  std::vector<uid_t> uids;
  for (uid_t uid = 61234; uids.size() < count && uid < 62000; ++uid) {
    if (::getpwuid(uid) == nullptr) uids.push_back(uid);
  }
  return uids;
}

std::vector<std::string> AsUid(uid_t uid, std::vector<std::string> command) {
  const std::string id = std::to_string(uid);
  command.insert(command.begin(), {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return command;
}

// zelq-send's exit status and the reply it printed, read back into a
// dictionary the way zelq-send reads its own arguments.
struct Reply {
  int status = -1;
  std::string text;
  zelq::Dictionary values;
};

class TokenryRun {
 public:
  TokenryRun(const testsupport::TempDir& dir, std::vector<uid_t> uids)
      : dir_(dir),
        uids_(std::move(uids)),
        tokenry_(testsupport::PlaceProgram(TOKENRY, dir.path())),
        send_(testsupport::PlaceProgram(ZELQ_SEND, dir.path())) {}

  uid_t service() const { return uids_[0]; }
  uid_t granted() const { return uids_[1]; }
  uid_t refused() const { return uids_[2]; }
  std::string state() const { return dir_.file("state"); }

  // tokenry as the service's uid, started at the first connection to socket;
  // with maxStarts, the launcher ends once that many starts ended.
  std::unique_ptr<Child> launch(const std::string& socket, int maxStarts = 0) {
    std::vector<std::string> command = {HV_SOCKET_ACTIVATE};
    if (maxStarts > 0) command.insert(command.end(), {"--max-starts", std::to_string(maxStarts)});
    command.push_back(dir_.file(socket));
    for (std::string& word : AsUid(service(), {tokenry_})) command.push_back(word);
    auto launcher = std::make_unique<Child>(command);
    EXPECT_EQ(launcher->line(), "listening " + dir_.file(socket));
    return launcher;
  }

  Reply ask(uid_t uid, const std::string& socket, const std::string& message = "message=int64:1") {
    Child send(AsUid(uid, {send_, "--socket", dir_.file(socket), "--reply", message}));
    Reply reply;
    reply.status = send.finish(reply.text);
    for (const std::string& line : Lines(reply.text)) {
      EXPECT_TRUE(zelqsend::AddArgument(line, reply.values).ok()) << line;
    }
    return reply;
  }

 private:
  const testsupport::TempDir& dir_;
  std::vector<uid_t> uids_;
  std::string tokenry_;
  std::string send_;
};

bool WriteConfiguration(const std::string& port, const std::string& caFile, const std::string& state,
                        mode_t mode) {
  return testsupport::WriteFile(kConfiguration,
                                "# the test's own server\nbase_url = https://127.0.0.1:" + port +
                                    "\nca_file = " + caFile + "\nstate_directory = " + state + "\n") &&
         ::chmod(kConfiguration, mode) == 0;
}

TEST(TokenryService, ServesTheServersTokenToEntitledPeersOnlyAndKeepsItsKeyToItself) {
  HV_REQUIRE_ROOT();
  if (::access(kPython, X_OK) != 0 || ::access(kSetpriv, X_OK) != 0)
    HV_SKIP_OR_FAIL("needs python3 and setpriv");
  std::vector<uid_t> uids = SpareUids(3);
  ASSERT_EQ(uids.size(), 3u);
  testsupport::TrustedTempDir dir;
  TokenryRun run(dir, uids);
  ASSERT_EQ(::mkdir(run.state().c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.state().c_str(), run.service(), run.service()), 0);
  ASSERT_EQ(::mkdir(dir.file("server").c_str(), 0755), 0);

  testsupport::SystemLogMessages log = testsupport::SystemLogMessagesOf(
      [&] {
        // The log socket the test made is root's; the service must reach it.
        EXPECT_EQ(::chmod("/dev/log", 0666), 0);
        EXPECT_EQ(::mkdir("/etc/zelq/entitlements.d", 0755), 0);
        EXPECT_TRUE(testsupport::WriteFile(
            "/etc/zelq/entitlements.d/tokenry.conf",
            "com.quennet.private.tokenry.client uid=" + std::to_string(run.granted()) + "\n"));
        // The first token is within the renewal margin of its end, so the
        // cache does not keep it; the second one is kept.
        Child server(
            {kPython, TOKEN_SERVER, dir.file("server"), run.state() + "/device-key.pub.pem", "30", "3600"});
        std::string port = server.line();
        EXPECT_EQ(port.rfind("port ", 0), 0u) << port;
        port = port.substr(5);
        const std::string exchanges = dir.file("server/exchanges");

        EXPECT_TRUE(WriteConfiguration(port, dir.file("server/cert.pem"), run.state(), 0644));
        {
          std::unique_ptr<Child> launcher = run.launch("served.sock");
          Reply first = run.ask(run.granted(), "served.sock");
          EXPECT_EQ(first.status, 0);
          EXPECT_EQ(Text(first.values.string("token")), "server-token-1") << first.text;
          EXPECT_TRUE(first.values.int64("expiry").has_value()) << first.text;
          Reply renewed = run.ask(run.granted(), "served.sock");
          EXPECT_EQ(Text(renewed.values.string("token")), "server-token-2") << renewed.text;
          Reply cached = run.ask(run.granted(), "served.sock");
          EXPECT_EQ(Text(cached.values.string("token")), "server-token-2") << cached.text;
          EXPECT_EQ(testsupport::ReadFile(exchanges), "ok 1 cache=no-cache\nok 2 cache=no-cache\n");

          Reply refused = run.ask(run.refused(), "served.sock");
          EXPECT_EQ(refused.values.int64("errno"), EPERM) << refused.text;
          EXPECT_EQ(refused.values.size(), 1u) << refused.text;
          Reply unknown = run.ask(run.granted(), "served.sock", "message=int64:2");
          EXPECT_EQ(unknown.values.int64("errno"), EINVAL) << unknown.text;
          EXPECT_EQ(testsupport::ReadFile(exchanges), "ok 1 cache=no-cache\nok 2 cache=no-cache\n");
          EXPECT_EQ(launcher->line().rfind("started ", 0), 0u);
        }

        // A server its trust anchor does not vouch for gets no request.
        EXPECT_TRUE(WriteConfiguration(port, dir.file("server/other-ca.pem"), run.state(), 0644));
        {
          std::unique_ptr<Child> launcher = run.launch("untrusting.sock");
          Reply untrusted = run.ask(run.granted(), "untrusting.sock");
          EXPECT_FALSE(untrusted.values.contains("token")) << untrusted.text;
          EXPECT_EQ(untrusted.values.int64("errno"), EPROTO) << untrusted.text;
        }
        EXPECT_EQ(Lines(testsupport::ReadFile(exchanges)).size(), 2u);

        // A configuration others may write stops the service before it
        // serves; one start, so the launcher then closes the socket and the
        // waiting client hears of it.
        EXPECT_TRUE(WriteConfiguration(port, dir.file("server/cert.pem"), run.state(), 0646));
        {
          std::unique_ptr<Child> launcher = run.launch("unconfigured.sock", 1);
          Reply unserved = run.ask(run.granted(), "unconfigured.sock");
          EXPECT_NE(unserved.status, 0) << unserved.text;
          EXPECT_EQ(launcher->line().rfind("started ", 0), 0u);
          std::string exited = launcher->line();
          EXPECT_EQ(exited.rfind("exited ", 0), 0u) << exited;
          EXPECT_NE(exited, "exited 0");
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      {"/etc/quennet", "/etc/zelq"});
  ASSERT_EQ(log.status, 0) << "checks in the private mount namespace failed (see above)";

  struct stat st {};
  ASSERT_EQ(::lstat((run.state() + "/device-key.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, run.service());
  // The service did log (the refusal), and no line carries any of the key.
  bool refusalLogged = false;
  const std::vector<std::string> keyLines = Lines(testsupport::ReadFile(run.state() + "/device-key.pem"));
  ASSERT_GT(keyLines.size(), 2u);
  for (const std::string& line : log.lines) {
    refusalLogged = refusalLogged || line.find("not entitled") != std::string::npos;
    for (const std::string& keyLine : keyLines) {
      if (keyLine.rfind("-----", 0) == 0) continue;
      EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(refusalLogged) << log.lines.size() << " log lines";
}

}  // namespace
