#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

bool RunningUnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/hvtest.XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int RunInPrivateMounts(const std::vector<std::string>& tmpfsDirs, const std::function<int()>& body) {
  if (::geteuid() != 0) return -1;
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    for (const std::string& dir : tmpfsDirs) {
      std::error_code ignored;
      std::filesystem::create_directories(dir, ignored);
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
    }
    int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ifstream::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& contents, int mode) {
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
    if (build == build.root_path()) return {};
    build = build.parent_path();
  }
  for (const char* sub : {"cli", "tests/fixtures", "tools", "tokenry", "diagext"}) {
    std::filesystem::path candidate = build / sub / name;
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return {};
}

}  // namespace testsupport
