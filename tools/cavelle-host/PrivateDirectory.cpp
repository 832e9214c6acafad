/*
 * Makes a randomly named directory for one run and takes it down again, working through
 * descriptors. create opens the base once, then makes, opens and, on failure, removes the new
 * directory relative to that descriptor. The user becomes the owner last, when the host already
 * holds its own descriptor. The destructor calls RemoveContents before it unlinks the directory,
 * since only an empty one can be removed.
 */
#include "tools/cavelle-host/PrivateDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/sys/TrustedPath.h"

namespace cavellehost {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr int kMaxDepth = 32;

StatusOr<std::string> RandomName() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return Status::FromErrno("getrandom");
  // Eight random bytes give 16 digits, so a name has 20 characters. A name already taken makes
  // mkdirat fail with EEXIST, and create does not try another.
  std::string name = "run.";
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    name += hex;
  }
  return name;
}

}  // namespace

StatusOr<PrivateDirectory> PrivateDirectory::create(const std::string& base, uid_t owner, gid_t group) {
  if (Status trusted = sys::EnsureTrustedDirectory(base, nullptr); !trusted) return trusted;
  ScopedFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!baseFd) return Status::FromErrno("open", base);
  StatusOr<std::string> name = RandomName();
  if (!name) return name.status();
  std::string path = base + "/" + *name;
  if (::mkdirat(baseFd.get(), name->c_str(), kPrivateMode) != 0) return Status::FromErrno("mkdir", path);
  ScopedFd dir(::openat(baseFd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    Status failed = Status::FromErrno("open", path);
    (void)::unlinkat(baseFd.get(), name->c_str(), AT_REMOVEDIR);
    return failed;
  }
  // The umask can take bits off the mode given to mkdirat (0700 under umask 0200 becomes 0500), so
  // the mode is set again here.
  if (::fchmod(dir.get(), kPrivateMode) != 0 || ::fchown(dir.get(), owner, group) != 0) {
    Status failed = Status::FromErrno("chown", path);
    (void)::unlinkat(baseFd.get(), name->c_str(), AT_REMOVEDIR);
    return failed;
  }
  return PrivateDirectory(std::move(baseFd), std::move(dir), std::move(*name), std::move(path));
}

PrivateDirectory::~PrivateDirectory() {
  if (!dir_) return;
  RemoveContents(dir_.get());
  (void)::unlinkat(base_.get(), name_.c_str(), AT_REMOVEDIR);
}

void RemoveContents(int dirfd, int depth) {
  // A fresh open has its own read position, and closedir then closes this descriptor and not the
  // caller's dirfd.
  int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    ::close(copy);
    return;
  }
  // The listing ends before the first removal, so the removals below cannot disturb readdir.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Calls run at depths 0 to 32, and each keeps two descriptors open while it descends.
      if (depth >= kMaxDepth) continue;
      ScopedFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) RemoveContents(sub.get(), depth + 1);
      (void)::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(dirfd, name.c_str(), 0);
    }
  }
}

}  // namespace cavellehost
