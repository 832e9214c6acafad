// Helpers of the request service's end-to-end tests: the service's world
// inside private mount and pid namespaces (halvork root's own at
// /usr/sbin/halvork, the symbolication marker, root's grant, the
// socket-activation launcher on the service socket), zelq-send as a client,
// and readers of its replies and of the system log.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/E2eSupport.h"
#include "tests/support/SocketActivationLauncher.h"

namespace servicetest {

namespace fs = std::filesystem;

inline constexpr char kCrashLogs[] = "/var/ruvane/Library/Logs/Lorntag";
inline constexpr char kSocket[] = "/run/zelq/com.quennet.halvork";
inline constexpr char kInstalled[] = "/usr/sbin/halvork";
inline constexpr uid_t kStranger = 4040;

inline int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; answers its standard output.
inline std::string RunProgram(const std::vector<std::string>& words, int* status = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[1024];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int exitStatus = Wait(child);
  if (status != nullptr) *status = exitStatus;
  return output;
}

// The programs, placed where a client of another uid can run them.
struct Programs {
  testsupport::TrustedTempDir dir;
  std::string send = testsupport::PlaceProgram(ZELQ_SEND, dir.path());
};

struct Reply {
  std::string errnoValue;  // "" when no reply was printed
  std::string path;
};

inline Reply ParseReply(const std::string& output) {
  Reply reply;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("errno=int64:", 0) == 0) reply.errnoValue = line.substr(12);
    if (line.rfind("path=string:", 0) == 0) reply.path = line.substr(12);
  }
  return reply;
}

// One message-9 request with a reply; extra words are KEY=TYPE:VALUE.
inline Reply Request(const Programs& programs, const std::vector<std::string>& words, uid_t uid = 0) {
  std::vector<std::string> command;
  if (uid != 0)
    command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
               "--clear-groups"};
  command.insert(command.end(),
                 {programs.send, "--socket", kSocket, "--reply", "message=int64:9", "callback=bool:true"});
  command.insert(command.end(), words.begin(), words.end());
  return ParseReply(RunProgram(command));
}

inline std::vector<std::string> ReportFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kCrashLogs, error))
    names.push_back(entry.path().filename());
  return names;
}

// The service's world inside the namespaces: halvork root's own at
// /usr/sbin/halvork (a tmpfs over /usr/sbin, so the machine's stays as it
// is), the marker, root's grant, and the launcher on the service socket.
class Service {
 public:
  explicit Service(const Programs& programs) {
    EXPECT_EQ(::mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755"), 0);
    std::error_code error;
    fs::copy_file(e2e::kHalvork, kInstalled, error);
    EXPECT_FALSE(error) << error.message();
    ::chmod(kInstalled, 0755);
    EXPECT_TRUE(testsupport::WriteFile("/var/db/.halvork_enable_symbolication", ""));
    fs::create_directories("/etc/zelq/entitlements.d");
    EXPECT_TRUE(testsupport::WriteFile("/etc/zelq/entitlements.d/halvork.conf",
                                       "com.quennet.private.halvork.generatehalvork uid=0\n"));
    launcher_ = std::make_unique<testsupport::SocketActivationLauncher>(
        std::vector<std::string>{HV_SOCKET_ACTIVATE, kSocket, kInstalled});
    EXPECT_EQ(nextLine(), std::string("listening ") + kSocket);
    (void)programs;
  }
  // The pid of the service the launcher started last, once it has.
  pid_t servicePid() {
    for (std::string line = nextLine(); line != "(launcher ended)"; line = nextLine()) {
      if (line.rfind("started ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(8)));
    }
    return -1;
  }
  std::string nextLine() { return launcher_->nextLine(); }

 private:
  std::unique_ptr<testsupport::SocketActivationLauncher> launcher_;
};

// Runs body as the first process of a new pid namespace (with its own
// /proc) inside SystemLogMessagesOf's private mounts; answers what was
// logged. Checks made in body fail the test through the exit status.
inline testsupport::SystemLogMessages InServiceNamespaces(const std::vector<std::string>& tmpfsDirs,
                                                          const std::function<void()>& body) {
  std::vector<std::string> dirs = {"/var/ruvane", "/var/db", "/etc/zelq", "/run/zelq"};
  dirs.insert(dirs.end(), tmpfsDirs.begin(), tmpfsDirs.end());
  return testsupport::SystemLogMessagesWhileRunning(
      [&] {
        if (::unshare(CLONE_NEWPID) != 0) return 77;
        std::fflush(nullptr);
        pid_t init = ::fork();
        if (init == 0) {
          if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(77);
          body();
          std::fflush(nullptr);
          ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        return Wait(init);
      },
      dirs);
}

inline bool Logged(const testsupport::SystemLogMessages& log, const std::string& text) {
  for (const std::string& line : log.lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

inline std::string AllOf(const testsupport::SystemLogMessages& log) {
  std::string text;
  for (const std::string& line : log.lines) text += line + "\n";
  return text;
}

}  // namespace servicetest
