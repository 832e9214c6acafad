// File URLs and the few file-system operations on them that a plug-in and the
// automation database need: where an attachment lies, whether something is
// already there, and taking it away.
#pragma once

#include <string>
#include <string_view>

#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"

namespace cavelle {

// A file URL is a path with a printed form; the path is kept exactly as
// given, so what is opened is what was named.
class FileUrl {
 public:
  static FileUrl fileURLWithPath(std::string path) { return FileUrl(std::move(path)); }

  // This path, a "/" unless it ends with one, and the component.
  FileUrl URLByAppendingPathComponent(std::string_view component) const;
  // Whether something (of any type, a link included) is at the path: the
  // link itself counts, since it is what would be in the way.
  bool checkResourceIsReachable() const;

  const std::string& path() const { return path_; }
  // "file://" and the path, each byte outside the unreserved set and "/"
  // percent-encoded: how the URL appears in messages.
  std::string description() const;

  bool operator==(const FileUrl&) const = default;

 private:
  explicit FileUrl(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes the one entry at the URL with unlink: a directory, or anything
// below it, is never removed, so a wrong path cannot take a tree with it.
// Fails with unlink's errno (EISDIR for a directory).
Status RemoveItemAtURL(const FileUrl& url);

// The process's temporary directory, from TMPDIR, only when no one else can
// reach into it: an absolute path to a real directory (not a link) owned by
// the effective user with mode 0700. There is no fall-back to a shared
// directory. Fails with ENOENT when TMPDIR is unset or empty, EINVAL for a
// relative path, ENOTDIR for a link or non-directory, EPERM for another
// owner or a wider mode, lstat's errno otherwise.
StatusOr<FileUrl> PrivateTemporaryDirectory();

}  // namespace cavelle
