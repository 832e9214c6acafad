#include "tools/memgaze/MappedFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace memgaze {
namespace {

constexpr const char kNotRegular[] = "not a regular file";
constexpr const char kNotMapped[] = "not the mapped file";

Status CheckFile(const struct stat& info, const std::string& path, const FileIdentity& mapped) {
  if (!S_ISREG(info.st_mode)) return Status::Error(kNotRegular, path, ENOTSUP);
  if (info.st_dev != mapped.device || info.st_ino != mapped.inode) {
    return Status::Error(kNotMapped, path, ESTALE);
  }
  return Status::Ok();
}

}  // namespace

StatusOr<ScopedFd> OpenMappedFile(const std::string& path, const FileIdentity& mapped) {
  // A look before opening keeps devices from being opened at all (an open can
  // have effects of its own); the second look, on the descriptor, closes the
  // window in which the path could change.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Status::FromErrno("lstat", path);
  if (Status status = CheckFile(info, path, mapped); !status) return status;
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return Status::FromErrno("open", path);
  if (::fstat(fd.get(), &info) != 0) return Status::FromErrno("fstat", path);
  if (Status status = CheckFile(info, path, mapped); !status) return status;
  return fd;
}

std::string RefusalText(const Status& refusal) {
  if (refusal.operation() == kNotRegular || refusal.operation() == kNotMapped) return refusal.operation();
  return refusal.operation() + ": " + std::strerror(refusal.error());
}

}  // namespace memgaze
