/*
 * Joins and prints paths as plain strings and makes a few system calls on them. Nothing is
 * normalized or resolved, and lstat is used throughout, so a link is judged as itself. Failures
 * are returned as a Status, except that checkResourceIsReachable() reduces them to false.
 */
#include "platform/cavelle/FileUrl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace cavelle {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;

bool KeptInDescription(unsigned char byte) {
  constexpr std::string_view kKept = "-._~/";
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         kKept.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

FileUrl FileUrl::URLByAppendingPathComponent(std::string_view component) const {
  std::string path = path_;
  // "/tmp" and "/tmp/" with "a" both give "/tmp/a"; an empty path gives "/a".
  if (path.empty() || path.back() != '/') path += '/';
  path += component;
  return FileUrl(std::move(path));
}

bool FileUrl::checkResourceIsReachable() const {
  struct stat st;
  // False does not prove absence: a parent directory that may not be searched gives it too.
  return ::lstat(path_.c_str(), &st) == 0;
}

std::string FileUrl::description() const {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  // Unsigned bytes keep the table index within 0 to 15: 0xC3 prints as "%C3".
  for (unsigned char byte : path_) {
    if (KeptInDescription(byte)) {
      text += static_cast<char>(byte);
    } else {
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
  }
  return text;
}

Status RemoveItemAtURL(const FileUrl& url) {
  if (::unlink(url.path().c_str()) != 0) return Status::FromErrno("unlink", url.path());
  return Status::Ok();
}

StatusOr<FileUrl> PrivateTemporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || *value == '\0') return Status::Error("temporary directory", "TMPDIR", ENOENT);
  std::string path = value;
  if (path.front() != '/') return Status::Error("temporary directory", path, EINVAL);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Status::FromErrno("lstat", path);
  if (!S_ISDIR(st.st_mode)) return Status::Error("temporary directory", path, ENOTDIR);
  // The mask includes the setuid, setgid and sticky bits, so mode 01700 is refused as well.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != kPrivateDirectoryMode)
    return Status::Error("temporary directory", path, EPERM);
  return FileUrl::fileURLWithPath(std::move(path));
}

}  // namespace cavelle
