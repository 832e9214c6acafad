// The directory a plug-in gets as its TMPDIR for one run: made by the host in
// its own root-owned work directory, then given to the user with mode 0700,
// so nothing else of the user's can be swapped in for it and no one else can
// look in. The host keeps a descriptor of it from the start and reaches what
// is inside only through that descriptor.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"

namespace cavellehost {

// Where the private directories are made: root's, mode 0755.
inline constexpr char kHostWorkDirectory[] = "/run/cavelle-host";

class PrivateDirectory {
 public:
  // Makes a new directory under base (made first when missing, root's and
  // mode 0755, every directory above it trusted). Fails with the errno of
  // the step that failed, EPERM for an untrusted base.
  static StatusOr<PrivateDirectory> create(const std::string& base, uid_t owner, gid_t group);

  PrivateDirectory(PrivateDirectory&&) = default;
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  // Removes the directory with everything in it, never following a link.
  ~PrivateDirectory();

  const std::string& path() const { return path_; }
  int fd() const { return dir_.get(); }

 private:
  PrivateDirectory(ScopedFd base, ScopedFd dir, std::string name, std::string path)
      : base_(std::move(base)), dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)) {}

  ScopedFd base_;
  ScopedFd dir_;
  std::string name_;
  std::string path_;
};

// Removes everything below the directory open at dirfd, not following links
// and going at most a fixed depth down (the tree is the user's making).
void RemoveContents(int dirfd, int depth = 0);

}  // namespace cavellehost
