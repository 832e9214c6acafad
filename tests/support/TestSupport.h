// Shared helpers of the unit and end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace testsupport {

// True under CI (CI=true): there a privileged test that would skip is a failure,
// because the CI machine runs as root and must exercise every road.
bool RunningUnderCi();

// Skips the current test with the reason, or fails it under CI.
#define HV_SKIP_OR_FAIL(reason)                                         \
  do {                                                                  \
    if (::testsupport::RunningUnderCi()) {                              \
      FAIL() << "privileged test could not run under CI: " << (reason); \
    }                                                                   \
    GTEST_SKIP() << (reason);                                           \
  } while (0)

#define HV_REQUIRE_ROOT()                                \
  do {                                                   \
    if (::geteuid() != 0) HV_SKIP_OR_FAIL("needs root"); \
  } while (0)

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 protected:
  explicit TempDir(const std::string& base);

 private:
  std::string path_;
};

// A fresh root-owned directory, mode 0755, in a place whose every directory
// the platform layers' trust rule accepts and any user may pass through: for
// programs a test runs as platform binaries or re-executes, and for what an
// unprivileged child must reach. The checkout's own directories may be
// neither (a user's home, /root). The test fails when no such place exists.
class TrustedTempDir : public TempDir {
 public:
  TrustedTempDir();
};

// Copies a program into dir (mode 0755, owned by the caller); answers the
// copy's path, or empty (with a test failure) when it cannot be copied.
std::string PlaceProgram(const std::string& program, const std::string& dir);

// Path of a program built beside the running test binary (in its own build
// folder), such as a probe a test target builds for itself.
std::string ProgramBesideTest(const std::string& name);

// Runs body in a forked child inside a private mount namespace where each of
// the given directories is a fresh tmpfs, so tests can use the fixed system
// paths (/var/db, /var/tmp, ...) without touching the machine. Returns the
// child's exit status, or -1 when the namespace could not be made (no root).
// A child killed by a signal returns 128 + the signal.
int RunInPrivateMounts(const std::vector<std::string>& tmpfsDirs, const std::function<int()>& body);

// Runs body in RunInPrivateMounts and fails the test when a check made
// there failed; the child prints the messages of its own checks. Skips the
// test (fails it under CI) when the namespace cannot be made.
void ExpectChecksPassInPrivateMounts(const std::vector<std::string>& tmpfsDirs,
                                     const std::function<void()>& body);

// What a body sent to the system log. The body runs in a child as
// RunInPrivateMounts runs it, with the given directories as fresh tmpfs and
// /dev replaced, in that namespace only, by a tmpfs holding null, zero, full
// and urandom (bound from the real ones) and a socket of the test's own at
// /dev/log: the real /dev is the host's, where a socket bound at /dev/log
// would take the machine's log. status is the body's exit status, or that
// of the failed step (120-124) when the namespace could not be made, -1
// without root; lines are the datagrams syslog(3) sent, one each.
struct SystemLogMessages {
  int status = -1;
  std::vector<std::string> lines;
};
SystemLogMessages SystemLogMessagesOf(const std::function<int()>& body,
                                      const std::vector<std::string>& tmpfsDirs = {});

// The same for a body that runs long or logs much (a service): the log
// socket is read all the while, so no sender ever waits for room in it.
SystemLogMessages SystemLogMessagesWhileRunning(const std::function<int()>& body,
                                                const std::vector<std::string>& tmpfsDirs = {});

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, replacing it.
bool WriteFile(const std::string& path, const std::string& contents, int mode = 0644);

// Path of a program built in the same tree (tests/fixtures and the deliverables),
// found next to the test binary's build directory.
std::string BuiltProgram(const std::string& name);

}  // namespace testsupport
