/*
 * Opens a file by looking at the path first, opening it without side effects, and comparing the
 * opened descriptor with what was seen. A missing path goes to exclusive creation instead.
 * Truncation and the return to blocking I/O wait until the checks have passed. Failures after an
 * open go through CloseAndFail, so closing cannot hide the errno being reported.
 */
#include "core/SafeOpen.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

int OpenAt2(const char* path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  // openat2 rejects a nonzero mode without O_CREAT with EINVAL, where open would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

int OpenPath(const char* path, int flags, mode_t mode, bool noSymlinks) {
  return noSymlinks ? OpenAt2(path, flags, mode) : ::open(path, flags, mode);
}

// lstat, or with noSymlinks the same look through a path descriptor that
// refuses a link in any component.
int LookAt(const char* path, struct stat& st, bool noSymlinks) {
  if (!noSymlinks) return ::lstat(path, &st);
  // O_PATH gets a descriptor without opening the object itself, so a FIFO or device is not
  // disturbed. Together with O_NOFOLLOW it yields a final link itself, which the caller then
  // refuses.
  ScopedFd fd(OpenAt2(path, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  int result = ::fstat(fd.get(), &st);
  int saved = errno;
  fd.reset();
  errno = saved;
  return result;
}

// The refusal of a file that fails a check.
int Refuse(int error) {
  errno = error;
  return -1;
}

// Back to blocking I/O once the file is known to be a plain regular file.
bool MakeBlocking(int fd) {
  int current = ::fcntl(fd, F_GETFL);
  return current >= 0 && ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) == 0;
}

int CloseAndFail(ScopedFd& fd, int error) {
  fd.reset();
  errno = error;
  return -1;
}

}  // namespace

int SafeOpen(const char* path, int flags, uid_t owner, mode_t mode) {
  if (path == nullptr) return Refuse(EINVAL);
  bool noSymlinks = (flags & kOpenNoSymlinksInPath) != 0;
  // Cleared before the flags reach the kernel, as openat2 refuses unknown bits.
  flags &= ~kOpenNoSymlinksInPath;
  bool create = (flags & O_CREAT) != 0;
  bool exclusive = create && (flags & O_EXCL) != 0;
  bool truncate = (flags & O_TRUNC) != 0;
  // Creation and truncation are held back, and O_NONBLOCK keeps a FIFO swapped in after the look
  // from hanging the open.
  int opening = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

  struct stat before;
  if (LookAt(path, before, noSymlinks) != 0) {
    if (!create || errno != ENOENT) return -1;
    // If another process creates the path after the look, O_EXCL makes this fail with EEXIST.
    ScopedFd fd(OpenPath(path, opening | O_CREAT | O_EXCL, mode, noSymlinks));
    if (!fd.valid()) return -1;
    if (!MakeBlocking(fd.get())) return CloseAndFail(fd, errno);
    return fd.release();
  }
  if (exclusive) return Refuse(EEXIST);
  if (S_ISLNK(before.st_mode)) return Refuse(ELOOP);
  // The mode must match exactly: an existing 0644 file is refused when 0600 is asked for.
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || before.st_uid != owner ||
      (before.st_mode & 07777) != (mode & 07777)) {
    return Refuse(EPERM);
  }
  ScopedFd fd(OpenPath(path, opening, 0, noSymlinks));
  if (!fd.valid()) return -1;
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return CloseAndFail(fd, errno);
  // Device and inode together identify the file; a different pair means the path was replaced
  // between look and open.
  if (after.st_nlink != before.st_nlink || after.st_uid != before.st_uid || after.st_mode != before.st_mode ||
      after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
    return CloseAndFail(fd, EPERM);
  }
  if (!MakeBlocking(fd.get())) return CloseAndFail(fd, errno);
  if (truncate && ::ftruncate(fd.get(), 0) != 0) return CloseAndFail(fd, errno);
  return fd.release();
}

ScopedFile StreamOwningFd(ScopedFd fd, const char* mode) {
  if (!fd.valid()) return ScopedFile();
  // fdopen takes over the descriptor only on success, so fd keeps it until then and lets go
  // afterwards to avoid a double close.
  ScopedFile stream(::fdopen(fd.get(), mode));
  if (!stream.valid()) {
    CloseAndFail(fd, errno);
    return stream;
  }
  (void)fd.release();
  return stream;
}
