/*
 * Copies one file named by a plug-in from its private directory into a new file in the collection
 * directory. The path is first cut down to a part relative to the private directory, then opened
 * through that directory's descriptor, and ownership and type are checked on the open file. Only
 * then is a target name claimed and the data copied, plain or through gzip. The copy is synced
 * before the original may be removed, and a failed copy or sync unlinks the new file.
 */
#include "tools/cavelle-host/Collect.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>

#include "platform/sys/ScopedFd.h"

namespace cavellehost {

namespace {

constexpr mode_t kCollectedMode = 0600;
constexpr int kMaxNameTries = 100;
constexpr std::size_t kChunk = 64 * 1024;

// Opens a path below dirfd, refusing every link and every way out of it.
int OpenBeneath(int dirfd, const std::string& relative, int flags) {
  // The kernel applies these limits to every component of the path, not just the last: a link
  // gives ELOOP, and leaving dirfd or crossing a mount point gives EXDEV.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how));
}

// The candidate names of the collected file: NAME.gz, NAME.2.gz, ...
std::string CandidateName(const std::string& base, bool compressed, int attempt) {
  // With base "log", compression and attempt 3 this gives "log.3.gz"; attempt 1 adds no number.
  std::string name = base;
  if (attempt > 1) name += "." + std::to_string(attempt);
  if (compressed) name += ".gz";
  return name;
}

StatusOr<std::pair<ScopedFd, std::string>> CreateCollected(const CollectionPlace& place,
                                                           const std::string& base, bool compressed) {
  // O_EXCL makes the check for a free name and its creation one step, so an existing file is never
  // opened or overwritten. Only EEXIST moves on to the next name; after 100 names it is the
  // result.
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    std::string name = CandidateName(base, compressed, attempt);
    ScopedFd fd(::openat(place.collectionDirFd, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kCollectedMode));
    if (fd) {
      // The umask may have taken bits from the mode given to openat.
      if (::fchmod(fd.get(), kCollectedMode) != 0) return Status::FromErrno("fchmod", name);
      return std::make_pair(std::move(fd), name);
    }
    if (errno != EEXIST) return Status::FromErrno("create", place.collectionPath + "/" + name);
  }
  return Status::Error("create", place.collectionPath + "/" + base, EEXIST);
}

Status CopyPlain(int from, int to) {
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", "attachment");
    if (n == 0) return Status::Ok();
    // A write may take fewer bytes than asked, so done tracks the part of this chunk already
    // written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status::FromErrno("write", "collected file");
      done += w;
    }
  }
}

Status CopyCompressed(int from, int to) {
  // gzclose closes the descriptor it was given. A duplicate leaves the caller's own open for the
  // fsync that follows.
  int owned = ::fcntl(to, F_DUPFD_CLOEXEC, 0);
  if (owned < 0) return Status::FromErrno("dup", "collected file");
  gzFile out = ::gzdopen(owned, "wb");
  if (out == nullptr) {
    ::close(owned);
    return Status::Error("gzdopen", "collected file", ENOMEM);
  }
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  Status status;
  for (;;) {
    ssize_t n = ::read(from, buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = Status::FromErrno("read", "attachment");
      break;
    }
    if (n == 0) break;
    if (::gzwrite(out, buffer.get(), static_cast<unsigned>(n)) != n) {
      status = Status::Error("gzwrite", "collected file", EIO);
      break;
    }
  }
  // gzclose writes out the remaining data and the gzip trailer, so its failure means an incomplete
  // file. It runs after an earlier error too, to free the stream, but that first error is the one
  // kept.
  if (::gzclose(out) != Z_OK && status) status = Status::Error("gzclose", "collected file", EIO);
  return status;
}

// Removes the original, provided the name still holds the file read.
Status RemoveOriginal(const CollectionPlace& place, const std::string& relative, const struct stat& read) {
  // For "a/b/x.log" the parent "a/b" is opened under the same rules as the source and "x.log" is
  // looked up in it.
  std::size_t slash = relative.rfind('/');
  ScopedFd parent;
  int parentFd = place.privateDirFd;
  if (slash != std::string::npos) {
    parent.reset(OpenBeneath(place.privateDirFd, relative.substr(0, slash), O_RDONLY | O_DIRECTORY));
    if (!parent) return Status::FromErrno("open", relative.substr(0, slash));
    parentFd = parent.get();
  }
  std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  struct stat now;
  if (::fstatat(parentFd, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return Status::FromErrno("lstat", relative);
  // The caller still holds the file read open, so its inode number cannot have been reused, and
  // equal device and inode mean the same file.
  if (now.st_dev != read.st_dev || now.st_ino != read.st_ino)
    return Status::Error("remove", relative, ESTALE);
  if (::unlinkat(parentFd, leaf.c_str(), 0) != 0) return Status::FromErrno("unlink", relative);
  return Status::Ok();
}

}  // namespace

StatusOr<std::string> CollectAttachment(const CollectionPlace& place, const cavelle::CvAttachmentItem& item) {
  const std::string& path = item.pathURL().path();
  // The slash matters: with a private path of "/p/run", the path "/p/run2/x" must not pass as
  // lying inside it.
  std::string prefix = place.privatePath + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size())
    return Status::Error("attachment", path, EINVAL);
  std::string relative = path.substr(prefix.size());
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is the name. A
  // trailing slash leaves it empty, which is refused.
  std::string base = relative.substr(relative.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") return Status::Error("attachment", path, EINVAL);
  // Non-blocking, so a pipe put in the file's place cannot hold the host.
  ScopedFd source(OpenBeneath(place.privateDirFd, relative, O_RDONLY | O_NONBLOCK));
  if (!source) return Status::FromErrno("open", path);
  struct stat st;
  if (::fstat(source.get(), &st) != 0) return Status::FromErrno("fstat", path);
  if (!S_ISREG(st.st_mode) || st.st_uid != place.owner || st.st_nlink != 1)
    return Status::Error("attachment", path, EPERM);
  StatusOr<std::pair<ScopedFd, std::string>> collected = CreateCollected(place, base, item.shouldCompress());
  if (!collected) return collected.status();
  auto& [out, name] = *collected;
  Status copied =
      item.shouldCompress() ? CopyCompressed(source.get(), out.get()) : CopyPlain(source.get(), out.get());
  if (copied && ::fsync(out.get()) != 0) copied = Status::FromErrno("fsync", name);
  if (!copied) {
    (void)::unlinkat(place.collectionDirFd, name.c_str(), 0);
    return copied;
  }
  if (item.deleteOnAttach()) {
    if (Status removed = RemoveOriginal(place, relative, st); !removed) return removed;
  }
  return place.collectionPath + "/" + name;
}

}  // namespace cavellehost
