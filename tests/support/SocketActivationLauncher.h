// hv_socket_activate running a service for a test, its progress lines
// ("listening SOCKET", "started PID", "exited STATUS") readable one at a
// time. Ends the launcher (and with it the service it runs) when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

class SocketActivationLauncher {
 public:
  // command: the launcher, its socket path, the service and its arguments.
  explicit SocketActivationLauncher(const std::vector<std::string>& command) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    lines_ = ::fdopen(out[0], "r");
  }
  ~SocketActivationLauncher() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (lines_ != nullptr) std::fclose(lines_);
  }
  SocketActivationLauncher(const SocketActivationLauncher&) = delete;
  SocketActivationLauncher& operator=(const SocketActivationLauncher&) = delete;

  // Blocks until the launcher reports its next step.
  std::string nextLine() {
    char line[256];
    if (lines_ == nullptr || std::fgets(line, sizeof line, lines_) == nullptr) return "(launcher ended)";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = -1;
  FILE* lines_ = nullptr;
};

}  // namespace testsupport
