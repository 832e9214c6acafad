// Starts a fixture program as a grandchild of the test (the test forks a
// keeper, the keeper forks and waits for the fixture), so the fixture is not
// a child of the capturing process. The fixture's standard input and output
// are pipes to the test; closing the input ends it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestromtest {

class FixtureProcess {
 public:
  ~FixtureProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (keeper_ > 0) {
      int status = 0;
      while (::waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Nothing when the program cannot be started or never says it is ready.
  static std::unique_ptr<FixtureProcess> start(const std::string& program,
                                               const std::vector<std::string>& args = {}) {
    auto process = launch(program, args);
    int ready = -1;
    if (!process || std::sscanf(process->readLine().c_str(), "ready %d", &ready) != 1 ||
        ready != process->pid_)
      return nullptr;
    return process;
  }

  // The same without waiting until it says it is ready (the chain fixture
  // takes a while to): pid() is known at once, its threads come soon after.
  static std::unique_ptr<FixtureProcess> launch(const std::string& program,
                                                const std::vector<std::string>& args = {}) {
    int in[2], out[2], ids[2];
    if (program.empty() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(ids, O_CLOEXEC) != 0)
      return nullptr;
    pid_t keeper = ::fork();
    if (keeper < 0) return nullptr;
    if (keeper == 0) {
      pid_t fixture = ::fork();
      if (fixture == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
      }
      (void)!::write(ids[1], &fixture, sizeof fixture);
      // The keeper never execs, so it would hold every descriptor of the
      // test (other fixtures' input pipes among them) open; it needs none.
      ::close_range(3, ~0u, 0);
      int status = 0;
      if (fixture > 0) ::waitpid(fixture, &status, 0);
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(ids[1]);
    std::unique_ptr<FixtureProcess> process(new FixtureProcess());
    process->keeper_ = keeper;
    process->input_ = in[1];
    process->output_ = out[0];
    pid_t fixture = -1;
    bool known = ::read(ids[0], &fixture, sizeof fixture) == sizeof fixture && fixture > 0;
    ::close(ids[0]);
    if (!known) return nullptr;
    process->pid_ = fixture;
    return process;
  }

  pid_t pid() const { return pid_; }

  // One line of the fixture's output, without the newline; empty at its end.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1) {
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  // Writes to the fixture's input (its main thread reads it).
  bool send(const std::string& text) {
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Closes the fixture's input, so it ends.
  void finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

 private:
  FixtureProcess() = default;
  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace kestromtest
