#include "tools/memgaze/MappedFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace memgaze {
namespace {

constexpr const char kNotRegular[] = "not a regular file";
constexpr const char kNotMapped[] = "not the mapped file";

// An O_PATH descriptor names the file without opening it: a device's or a
// FIFO's own open, which may wait or act, never runs. A kernel without
// openat2 resolves the path in the caller's root instead.
int OpenPathInRoot(int root, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

Status CheckFile(int fd, const std::string& path, const FileIdentity& mapped) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Status::FromErrno("fstat", path);
  if (!S_ISREG(info.st_mode)) return Status::Error(kNotRegular, path, ENOTSUP);
  if (info.st_dev != mapped.device || info.st_ino != mapped.inode) {
    return Status::Error(kNotMapped, path, ESTALE);
  }
  return Status::Ok();
}

}  // namespace

StatusOr<ScopedFd> OpenMappedFile(int root, const std::string& path, const FileIdentity& mapped) {
  ScopedFd located(OpenPathInRoot(root, path));
  if (!located) return Status::FromErrno("open", path);
  if (Status status = CheckFile(located.get(), path, mapped); !status) return status;
  // Reopening through the descriptor opens the very inode just checked.
  std::string self = "/proc/self/fd/" + std::to_string(located.get());
  ScopedFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Status::FromErrno("open", path);
  if (Status status = CheckFile(fd.get(), path, mapped); !status) return status;
  return fd;
}

std::string RefusalText(const Status& refusal) {
  if (refusal.operation() == kNotRegular || refusal.operation() == kNotMapped) return refusal.operation();
  return refusal.operation() + ": " + std::strerror(refusal.error());
}

}  // namespace memgaze
