#include "platform/sys/TrustedPath.h"

#include <sys/stat.h>

#include <cerrno>

namespace sys {

namespace {

constexpr mode_t kDirectoryMode = 0755;

// The directory itself must be root's alone; those above it need only keep
// it from being swapped (a sticky /tmp may lie on the way).
bool TrustedStep(const struct stat& st, bool last) {
  return last ? S_ISDIR(st.st_mode) && TrustedEntry(st) : TrustedParentDirectory(st);
}

// Why a step found in place is refused.
int Refusal(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? EPERM : ENOTDIR;
}

// Makes one missing step of the path with exactly 0755, whatever the umask.
// Another process making the same directory at the same moment is no
// failure: what it made is then checked like any directory found in place.
Status MakeOne(const std::string& path, bool last) {
  if (::mkdir(path.c_str(), kDirectoryMode) != 0) {
    if (errno != EEXIST) return Status::FromErrno("mkdir", path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Status::FromErrno("lstat", path);
    if (!TrustedStep(st, last)) return Status::Error("untrusted directory", path, Refusal(st));
    return Status::Ok();
  }
  if (::chmod(path.c_str(), kDirectoryMode) != 0) return Status::FromErrno("chmod", path);
  return Status::Ok();
}

}  // namespace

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

Status EnsureTrustedDirectory(const std::string& path, int* firstStatErrno) {
  if (firstStatErrno != nullptr) *firstStatErrno = 0;
  // Walk down from the root so a parent is trusted before anything is made in it.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    bool last = slash == std::string::npos;
    std::string prefix = last ? path : path.substr(0, slash);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (!TrustedStep(st, last)) return Status::Error("untrusted directory", prefix, Refusal(st));
    } else {
      Status missing = Status::FromErrno("lstat", prefix);
      if (last && firstStatErrno != nullptr) *firstStatErrno = missing.error();
      if (missing.error() != ENOENT) return missing;
      if (Status made = MakeOne(prefix, last); !made) return made;
    }
    if (last) return Status::Ok();
  }
}

}  // namespace sys
