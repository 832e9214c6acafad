/*
 * Checks which table-listed tools the spawn function agrees to run and what state the child starts
 * in. The tests fill a global table, which the platform lookup defined here returns, with copies
 * of system programs placed in a temporary directory. The fixture must therefore set up the
 * directory and empty the table before a test adds entries, and entries must be added before the
 * spawn that needs them. Accepted tools are judged by their piped output and exit status, refused
 * ones by a return of -1 and the errno left behind.
 */
#include "platform/calyxon/KvSpawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

// This test binary's own table of platform binaries, in place of the
// deliverable's: tools copied into a root-owned directory the test makes.
namespace {
std::vector<KvPlatformBinary> gTable;
std::vector<std::string> gPaths;  // backing store of the table's paths
}  // namespace

// The span views gTable as it is at the call, so adding an entry afterwards can reallocate the
// table and leave an earlier span dangling.
std::span<const KvPlatformBinary> KvPlatformBinaryTable() {
  return gTable;
}

namespace {

namespace fs = std::filesystem;

class KvSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) HV_SKIP_OR_FAIL("platform binaries must be root-owned: needs root");
    // Not in the build tree: its parents need not be trusted (a user's home).
    trusted_ = std::make_unique<testsupport::TrustedTempDir>();
    dir_ = trusted_->path();
    ASSERT_FALSE(dir_.empty());
    gPaths.clear();
    // The table holds views into these strings. Growing the vector would move them, and a short
    // string keeps its characters inside the object, so its view would dangle. Each entry takes
    // two strings, so 32 slots hold 16 entries; a test needing more must raise this.
    gPaths.reserve(32);
    gTable.clear();
  }
  void TearDown() override {
    trusted_.reset();
    gTable.clear();
  }

  // Installs a copy of a system program as a tool under an identifier.
  std::string AddTool(const std::string& identifier, const std::string& name, const char* program,
                      mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    // The copy belongs to root because the test runs as root. The mode is then set explicitly, so
    // neither the source file's permissions nor the umask decides it.
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), mode);
    AddEntry(identifier, path);
    return path;
  }
  void AddEntry(const std::string& identifier, const std::string& path) {
    gPaths.push_back(identifier);
    std::string_view id = gPaths.back();
    gPaths.push_back(path);
    std::string_view where = gPaths.back();
    gTable.push_back({id, where, where, false});
  }

  // Runs a tool with standard output on a pipe; answers its output and status.
  std::string RunForOutput(const std::string& path, const char* identifier, std::vector<const char*> args,
                           int* status) {
    std::vector<char*> argv;
    for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
    // The argument vector must end in a null pointer, as exec requires.
    argv.push_back(nullptr);
    int out = -1;
    pid_t pid = KvSpawnPlatformBinaryWithSigningIdentifier(path.c_str(), identifier, argv.data(), nullptr,
                                                           nullptr, false, &out, false, nullptr, true);
    // This return leaves the caller's status untouched. Callers start it at -1, whose low seven
    // bits are 0x7f, so WIFEXITED is false and a failed spawn can't pass for a clean exit.
    if (pid <= 0) return "spawn failed: " + std::string(std::strerror(errno));
    // The pipe is drained to its end before the wait: a child blocked on a full pipe would never
    // exit if the parent waited first.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out);
    ::waitpid(pid, status, 0);
    return text;
  }

  std::unique_ptr<testsupport::TrustedTempDir> trusted_;
  std::string dir_;
};

TEST_F(KvSpawnTest, RunsATrustedToolWithACleanStart) {
  std::string shell = AddTool("com.test.sh", "tool-sh", "/bin/sh");
  // A blocked signal and an ignored one both survive fork and exec, so the child shows them unless
  // the spawn resets them.
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  ::signal(SIGUSR1, SIG_IGN);
  // If inherited, this descriptor would raise the count printed by the child from 4 to 5.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  int status = -1;
  std::string output = RunForOutput(
      shell, "com.test.sh",
      {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | wc -l; echo env=$FOO"},
      &status);
  ::close(leaked);
  ::signal(SIGUSR1, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The mask has one bit per signal, starting at signal 1. With SIGUSR2 as 12, an inherited block
  // would show as 800 at the end; with SIGUSR1 as 10, an inherited ignore would show as 200 below.
  EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
  EXPECT_NE(output.find("SigIgn:\t0000000000000000"), std::string::npos) << output;
  // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd.
  EXPECT_NE(output.find("\n4\n"), std::string::npos) << output;
  EXPECT_NE(output.find("env=\n"), std::string::npos) << output;
}

TEST_F(KvSpawnTest, RefusesUntrustedTools) {
  const std::vector<std::pair<const char*, std::function<void(std::string&, std::string&)>>> cases = {
      {"group-writable",
       [&](std::string& path, std::string& id) {
         // The assignment inside the call hands the same identifier to the table and to the spawn,
         // so the mode is the reason left for refusal.
         path = AddTool(id = "com.test.gw", "gw", "/bin/true", 0775);
       }},
      {"user-writable directory",
       [&](std::string& path, std::string& id) {
         fs::create_directory(dir_ + "/open");
         ::chmod((dir_ + "/open").c_str(), 0777);
         // The tool itself gets mode 0755, which leaves its 0777 parent directory as the flaw
         // under test.
         path = dir_ + "/open/tool";
         fs::copy_file("/bin/true", path);
         ::chmod(path.c_str(), 0755);
         AddEntry(id = "com.test.open", path);
       }},
      {"symbolic link",
       [&](std::string& path, std::string& id) {
         std::string real = AddTool("com.test.real", "real", "/bin/true");
         path = dir_ + "/link";
         ::symlink(real.c_str(), path.c_str());
         // The link's own path is listed, so the refusal can't come from a path missing from the
         // table.
         AddEntry(id = "com.test.link", path);
       }},
      {"path of another identifier",
       [&](std::string& path, std::string& id) {
         // Both tools are listed and well-formed; just the pairing of identifier and path is
         // wrong.
         AddTool("com.test.one", "one", "/bin/true");
         path = AddTool("com.test.two", "two", "/bin/true");
         id = "com.test.one";
       }},
      {"unknown identifier",
       [&](std::string& path, std::string& id) {
         path = AddTool("com.test.known", "known", "/bin/true");
         id = "com.test.unknown";
       }},
  };
  for (const auto& [name, prepare] : cases) {
    std::string path, identifier;
    prepare(path, identifier);
    char* argv[] = {const_cast<char*>("tool"), nullptr};
    // Cleared so that an EPERM left by an earlier case can't satisfy the check.
    errno = 0;
    pid_t pid = KvSpawnPlatformBinaryWithSigningIdentifier(path.c_str(), identifier.c_str(), argv, nullptr,
                                                           nullptr, false, nullptr, false, nullptr, false);
    EXPECT_EQ(pid, -1) << name;
    EXPECT_EQ(errno, EPERM) << name;
    // Reaps the child if a tool that should be refused was started after all.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
}

// Only root can rename or remove root's tool in a root-owned sticky
// directory, however many may write there.
TEST_F(KvSpawnTest, RunsAToolFromARootOwnedStickyDirectory) {
  std::string sticky = dir_ + "/sticky";
  ASSERT_TRUE(fs::create_directory(sticky));
  // The leading 1 is the sticky bit, which sets this directory apart from the refused 0777 one.
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  std::string path = sticky + "/tool";
  fs::copy_file("/bin/echo", path);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  AddEntry("com.test.sticky", path);
  int status = -1;
  EXPECT_EQ(RunForOutput(path, "com.test.sticky", {"echo", "ran"}, &status), "ran\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KvSpawnTest, AMissingToolIsNotFound) {
  std::string path = dir_ + "/absent";
  // Listing the path makes absence the sole problem, so ENOENT is expected here rather than the
  // EPERM of an unlisted tool.
  AddEntry("com.test.absent", path);
  char* argv[] = {const_cast<char*>("absent"), nullptr};
  EXPECT_EQ(KvSpawnPlatformBinaryWithSigningIdentifier(path.c_str(), "com.test.absent", argv, nullptr,
                                                       nullptr, false, nullptr, false, nullptr, false),
            -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
