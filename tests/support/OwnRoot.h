// A root of a test's own, entered inside a private mount namespace, where
// fixed paths that the machine lacks (the data directory under /private)
// can be made without touching it: the machine's system directories and
// the test's extra ones are bound in, everything else is a fresh tmpfs.
// Also the exhaustion tests' fixture: a process holding files open until
// its fatal port closes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys/ScopedFd.h"

namespace testsupport {

// Mounts a tmpfs on root, binds the system directories (and extra, absolute
// directories, with their parents made) into it, and enters it; /var and
// /tmp are fresh unless given. False when a step failed.
// The first component of an absolute path ("/work" of "/work/build/x"), to
// bind a build tree in.
inline std::string TopDirectoryOf(const std::string& path) {
  return "/" + path.substr(1, path.find('/', 1) - 1);
}

inline bool EnterOwnRoot(const std::string& root, const std::vector<std::string>& extra = {}) {
  namespace fs = std::filesystem;
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  std::vector<std::string> dirs = {"/usr", "/etc",   "/proc", "/dev",  "/sys",
                                   "/lib", "/lib64", "/bin",  "/sbin", "/run"};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const std::string& dir : dirs) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) continue;
    std::string inside = root + dir;
    std::error_code error;
    if (fs::exists(inside, error)) continue;  // an extra one already bound
    if (S_ISLNK(st.st_mode)) {
      fs::create_symlink(fs::read_symlink(dir, error), inside, error);
      if (error) return false;
      continue;
    }
    fs::create_directories(inside, error);
    if (error || ::mount(dir.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  }
  return ::chroot(root.c_str()) == 0 && ::chdir("/") == 0;
}

// Inside an own root: program copied to /usr/local/bin/NAME, in a fresh
// directory only root may write, as the spawn table wants it. program must
// be reachable in the root.
inline bool InstallInOwnRoot(const std::string& program, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories("/usr/local/bin", error);
  if (!fs::exists("/usr/local/bin/.own") && ::mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") != 0)
    return false;
  ::close(::open("/usr/local/bin/.own", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  fs::copy_file(program, "/usr/local/bin/" + name, fs::copy_options::overwrite_existing, error);
  return !error && ::chmod(("/usr/local/bin/" + name).c_str(), 0755) == 0;
}

// A process that ran out: `count` files of directory open, waiting for its
// fatal port (the write end of a pipe, for the event) to be closed.
struct HeldFilesProcess {
  pid_t pid = -1;
  ScopedFd fatalPort;

  HeldFilesProcess(const std::string& directory, int count) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ends[1]);
      for (int i = 0; i < count; ++i) {
        std::string path = directory + "/file-" + std::to_string(i);
        if (::open(path.c_str(), O_RDWR | O_CREAT, 0600) < 0) ::_exit(2);
      }
      char byte;
      while (::read(ends[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(ends[0]);
    fatalPort.reset(ends[1]);
  }
  // Whether it ended by itself, its port closed.
  bool endedByItself() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

}  // namespace testsupport
