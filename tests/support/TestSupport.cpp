/*
 * Gives tests their surroundings: temporary directories, copies and lookups of built programs,
 * small file helpers, and bodies run as root under mounts of their own. The mount helpers share
 * one path: RunInPrivateMounts forks, detaches the child's mounts, runs the body there and hands
 * back an exit status as the only result. System log capture builds on it by staging a fresh /dev
 * in the child, binding the log socket there before the body runs, and passing messages back
 * through a temporary file that both processes hold open.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace testsupport {

// Only the exact value "true" counts; CI=1 or CI=TRUE reads as not under CI.
bool RunningUnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

namespace {

std::string TmpDirBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Whether a program root places in a directory here could be trusted and
// reached by anyone: the directory and all above it trusted as parents and
// searchable by others.
bool TrustedAndReachable(const std::string& base) {
  if (!sys::CheckTrustedParents(base + "/x").ok()) return false;
  // For "/a/b" this looks at "/a/b", then "/a", and stops when the cut leaves an empty string, so
  // "/" itself is not looked at here.
  for (std::string dir = base; !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// Takes the first candidate that passes. When none does, the failure is recorded here and the
// empty result makes TempDir's constructor return early, without a second failure.
std::string TrustedBase() {
  for (const std::string& base : {TmpDirBase(), std::string("/tmp"), std::string("/var/tmp")}) {
    if (TrustedAndReachable(base)) return base;
  }
  ADD_FAILURE() << "no root-owned directory that others may pass through for trusted test files";
  return {};
}

}  // namespace

TempDir::TempDir() : TempDir(TmpDirBase()) {}

TempDir::TempDir(const std::string& base) {
  if (base.empty()) return;
  // mkdtemp replaces the six X's inside this string, so it must be a writable buffer of its own.
  // On failure path_ stays empty, which the destructor takes as nothing to remove.
  std::string pattern = base + "/hvtest.XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp in " << base << " failed: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TrustedTempDir::TrustedTempDir() : TempDir(TrustedBase()) {
  // mkdtemp makes the directory with mode 0700; others need the search bit to reach programs
  // placed in it.
  if (!path().empty() && ::chmod(path().c_str(), 0755) != 0)
    ADD_FAILURE() << "chmod " << path() << ": " << std::strerror(errno);
}

std::string PlaceProgram(const std::string& program, const std::string& dir) {
  std::filesystem::path copy = std::filesystem::path(dir) / std::filesystem::path(program).filename();
  std::error_code error;
  if (program.empty() || dir.empty() ||
      !std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, error) ||
      ::chmod(copy.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot place '" << program << "' in '" << dir << "': " << error.message();
    return {};
  }
  return copy.string();
}

std::string ProgramBesideTest(const std::string& name) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::filesystem::path program = self.parent_path() / name;
  return !error && std::filesystem::exists(program) ? program.string() : std::string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int RunInPrivateMounts(const std::vector<std::string>& tmpfsDirs, const std::function<int()>& body) {
  if (::geteuid() != 0) return -1;
  // Text still buffered at the fork would exist in both processes and be printed twice, since the
  // child flushes its copy before it exits.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    // A new namespace can still share mount events with the one it was copied from. Making the
    // whole tree private keeps the mounts below from showing up outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    // Order matters for nested directories: with "/a" before "/a/b", the second is created inside
    // the first's tmpfs; the other way round, "/a" would cover it.
    for (const std::string& dir : tmpfsDirs) {
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
    }
    int status = body();
    // _exit skips the stdio flush, so the body's output would be lost without this one.
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only the low eight bits of the body's result arrive here. Setup steps that fail in the child
  // come back as 120 to 122, while -1 means that not root, the fork or the wait stopped it.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As a shell reports it: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ExpectChecksPassInPrivateMounts(const std::vector<std::string>& tmpfsDirs,
                                     const std::function<void()>& body) {
  // Expectations that fail in the child are recorded in the child's memory only, so they are
  // reduced to an exit status that the parent checks again.
  int status = RunInPrivateMounts(tmpfsDirs, [&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (status < 0) HV_SKIP_OR_FAIL("no private mount namespace");
  EXPECT_EQ(status, 0) << "checks in the private mount namespace failed (see above)";
}

namespace {

constexpr const char* kStagedDevices[] = {"null", "zero", "full", "urandom"};
constexpr char kLogSocketPath[] = "/dev/log";

// Puts a tmpfs over /dev holding the devices a program may need, each bound
// from the real node through a descriptor opened before the real /dev is
// covered.
bool StageDevices() {
  std::vector<ScopedFd> nodes;
  for (const char* name : kStagedDevices) {
    nodes.emplace_back(::open((std::string("/dev/") + name).c_str(), O_PATH | O_CLOEXEC));
    if (!nodes.back()) return false;
  }
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) return false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::string target = std::string("/dev/") + kStagedDevices[i];
    // A bind mount of a file needs an existing file to land on, hence the empty placeholder.
    ScopedFd placeholder(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    std::string source = "/proc/self/fd/" + std::to_string(nodes[i].get());
    if (!placeholder || ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

// Binding fails if the path already exists, so this relies on StageDevices having put an empty
// tmpfs over /dev first.
ScopedFd BindLogSocket() {
  ScopedFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kLogSocketPath);
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return ScopedFd();
  return sock;
}

// Copies every datagram waiting on sock to out, one line each.
void DrainDatagrams(int sock, int out) {
  ::fcntl(sock, F_SETFL, O_NONBLOCK);
  char buffer[16384];
  ssize_t n;
  // With the socket non-blocking, an empty queue makes recv fail and ends the loop instead of
  // waiting for more.
  while ((n = ::recv(sock, buffer, sizeof buffer, 0)) > 0) {
    std::string message(buffer, static_cast<std::size_t>(n));
    message += '\n';
    (void)!::write(out, message.data(), message.size());
  }
}

// Receives datagrams into out until an empty one says the body is done.
pid_t StartDrainer(int sock, int out) {
  pid_t drainer = ::fork();
  // The parent gets the pid, or -1 when the fork failed; the child stays in the loop below and
  // leaves only through _exit.
  if (drainer != 0) return drainer;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n == 0) ::_exit(0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    std::string message(buffer, static_cast<std::size_t>(n));
    message += '\n';
    (void)!::write(out, message.data(), message.size());
  }
}

// The empty datagram queues behind messages already sent, so the drainer copies those before it
// sees the end mark. If it can't be sent, the drainer is killed so that the wait below still ends.
void StopDrainer(pid_t drainer) {
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kLogSocketPath, sizeof address.sun_path - 1);
  bool sent = sock >= 0 &&
              ::sendto(sock, "", 0, 0, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  if (sock >= 0) ::close(sock);
  if (!sent) ::kill(drainer, SIGKILL);
  while (::waitpid(drainer, nullptr, 0) < 0 && errno == EINTR) {
  }
}

SystemLogMessages CollectSystemLog(const std::function<int()>& body,
                                   const std::vector<std::string>& tmpfsDirs, bool drainWhileRunning) {
  // A file, not a pipe: the child may send more than a pipe holds while
  // the parent only waits for it.
  std::unique_ptr<FILE, int (*)(FILE*)> sink(std::tmpfile(), std::fclose);
  SystemLogMessages messages;
  if (!sink) return messages;
  int sinkFd = ::fileno(sink.get());
  messages.status = RunInPrivateMounts(tmpfsDirs, [&] {
    if (!StageDevices()) return 123;
    ScopedFd sock = BindLogSocket();
    if (!sock) return 124;
    ::closelog();  // the next message connects to the socket above
    std::fflush(nullptr);
    pid_t drainer = drainWhileRunning ? StartDrainer(sock.get(), sinkFd) : -1;
    int status = body();
    // The drainer must be gone before DrainDatagrams runs: both use the same open socket, and
    // turning it non-blocking would make the drainer's recv fail. What is left in the queue, or
    // all of it when no drainer ran, is then copied.
    if (drainer > 0) StopDrainer(drainer);
    DrainDatagrams(sock.get(), sinkFd);
    return status;
  });
  // The child and the drainer inherited this open file and share its offset, so their writes
  // follow one another; the offset is now at the end and must go back to the start before reading.
  std::string all;
  char buffer[4096];
  ssize_t n;
  ::lseek(sinkFd, 0, SEEK_SET);
  while ((n = ::read(sinkFd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    messages.lines.push_back(all.substr(start, end - start));
  }
  return messages;
}

}  // namespace

SystemLogMessages SystemLogMessagesOf(const std::function<int()>& body,
                                      const std::vector<std::string>& tmpfsDirs) {
  return CollectSystemLog(body, tmpfsDirs, false);
}

// A datagram socket queues a limited number of messages, so a body that logs a lot needs them
// taken out while it runs.
SystemLogMessages SystemLogMessagesWhileRunning(const std::function<int()>& body,
                                                const std::vector<std::string>& tmpfsDirs) {
  return CollectSystemLog(body, tmpfsDirs, true);
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ifstream::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& contents, int mode) {
  // The umask can take bits from the mode given here, and an existing file keeps its old one, so
  // fchmod sets it again below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  ::fchmod(fd, mode);
  ::close(fd);
  return ok;
}

std::string BuiltProgram(const std::string& name) {
  // Test binaries live in <build>/tests/unit/<folder>/; programs are found by
  // their own target folder below <build>.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path build = self.parent_path();
  while (!build.empty() && !std::filesystem::exists(build / "CMakeCache.txt")) {
    // The parent of "/" is "/" again, so without this stop the climb would never end outside a
    // build tree.
    if (build == build.root_path()) return {};
    build = build.parent_path();
  }
  // The first folder holding the name wins, so the order decides between programs of the same
  // name.
  for (const char* sub : {"cli", "tests/fixtures", "tools", "tokenry", "diagext"}) {
    std::filesystem::path candidate = build / sub / name;
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return {};
}

}  // namespace testsupport
