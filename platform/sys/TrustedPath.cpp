#include "platform/sys/TrustedPath.h"

#include <cerrno>

namespace sys {

bool TrustedEntry(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool TrustedParentDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (TrustedEntry(st) || (st.st_mode & S_ISVTX) != 0);
}

Status CheckTrustedParents(const std::string& path) {
  if (path.empty() || path.front() != '/') return Status::Error("trusted path", path, EINVAL);
  for (std::size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
    std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (::lstat(directory.c_str(), &st) != 0) return Status::FromErrno("lstat", directory);
    if (!TrustedParentDirectory(st)) return Status::Error("untrusted directory", directory, EPERM);
    if (slash == 0) return Status::Ok();
  }
}

}  // namespace sys
