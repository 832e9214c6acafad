/*
 * Posts and watches named counters kept as one small file per name. A post checks the name, makes
 * or verifies the directory, takes the directory lock, reads the old state and renames a new file
 * over it; a watcher gets the rename as an inotify event and drains it by name. Readers take no
 * lock, because the rename shows them either the old file or the new one. The lock therefore
 * orders posters only.
 */
#include "platform/sys/Notifications.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/sys/Bundle.h"
#include "platform/sys/TrustedPath.h"

namespace sys {

namespace {

constexpr std::size_t kStateMaxBytes = 256;
constexpr std::string_view kStateKey = "state";
constexpr mode_t kStateMode = 0644;

std::string PathOf(std::string_view name) {
  return std::string(kNotificationDirectory) + "/" + std::string(name);
}

Status CheckName(std::string_view name) {
  if (ValidNotificationName(name)) return Status::Ok();
  return Status::Error("notification name", std::string(name), EINVAL);
}

// A missing file means never posted and gives 0. The whole value has to parse, so 12x or a number
// too large for 64 bits gives EBADMSG rather than a partial count.
StatusOr<std::uint64_t> ReadState(const std::string& path) {
  StatusOr<KeyValues> keys = ReadTrustedKeyValueFile(path, kStateMaxBytes);
  if (!keys) {
    if (keys.status().error() == ENOENT) return std::uint64_t{0};
    return keys.status();
  }
  auto it = keys->find(kStateKey);
  std::uint64_t state = 0;
  if (it != keys->end()) {
    const std::string& text = it->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), state);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return state;
  }
  return Status::Error("no notification state", path, EBADMSG);
}

// Posts of one name read, bump and replace its state; an exclusive lock on
// the directory keeps two posters from writing the same next state.
StatusOr<ScopedFd> LockDirectory() {
  ScopedFd directory(::open(kNotificationDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return Status::FromErrno("open", kNotificationDirectory);
  while (::flock(directory.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::FromErrno("flock", kNotificationDirectory);
  }
  return directory;
}

Status WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("write", path);
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// Watchers hear of a post by its rename, so the state file is only ever
// seen whole.
Status ReplaceState(std::string_view name, std::uint64_t state) {
  std::string path = PathOf(name);
  // The leading dot keeps it apart from valid names, and sharing the directory keeps the rename
  // within one file system, where it is atomic.
  std::string staging = std::string(kNotificationDirectory) + "/." + std::string(name) + ".XXXXXX";
  ScopedFd fd(::mkostemp(staging.data(), O_CLOEXEC));
  if (!fd) return Status::FromErrno("mkostemp", staging);
  Status written = WriteAll(fd.get(), "state=" + std::to_string(state) + "\n", staging);
  // mkostemp creates the file with mode 0600; widening it before the rename means the file already
  // has its final mode when it appears under the name.
  if (written && ::fchmod(fd.get(), kStateMode) != 0) written = Status::FromErrno("fchmod", staging);
  fd.reset();
  if (written && ::rename(staging.c_str(), path.c_str()) != 0) written = Status::FromErrno("rename", path);
  if (!written) (void)::unlink(staging.c_str());
  return written;
}

}  // namespace

bool ValidNotificationName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Status PostNotification(std::string_view name) {
  if (Status valid = CheckName(name); !valid) return valid;
  if (Status directory = EnsureTrustedDirectory(kNotificationDirectory, nullptr); !directory)
    return directory;
  // Held until return, so the read and the rename below form one step: two posters starting at 7
  // end at 9, not both at 8.
  StatusOr<ScopedFd> lock = LockDirectory();
  if (!lock) return lock.status();
  // A state file that cannot be read is replaced by this post all the same:
  // no one but root writes in the directory, and a stuck name would never
  // wake its watchers again.
  StatusOr<std::uint64_t> state = ReadState(PathOf(name));
  return ReplaceState(name, (state ? *state : 0) + 1);
}

StatusOr<std::uint64_t> NotificationState(std::string_view name) {
  if (Status valid = CheckName(name); !valid) return valid;
  return ReadState(PathOf(name));
}

StatusOr<ScopedFd> OpenNotificationWatch() {
  if (Status directory = EnsureTrustedDirectory(kNotificationDirectory, nullptr); !directory)
    return directory;
  ScopedFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return Status::FromErrno("inotify_init1");
  // IN_MOVED_TO reports the rename but not the creation or writing of a staging file, so watchers
  // do not wake for a half-done post.
  if (::inotify_add_watch(fd.get(), kNotificationDirectory, IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    return Status::FromErrno("inotify_add_watch", kNotificationDirectory);
  }
  return fd;
}

// Needs a non-blocking descriptor: the loop ends at EAGAIN, where a blocking one would wait for
// the next post. Events for other names are consumed too, so a second call for another name on the
// same descriptor no longer sees them.
StatusOr<bool> DrainNotificationWatch(int watchFd, std::string_view name) {
  alignas(struct inotify_event) char buffer[16 * 1024];
  bool posted = false;
  for (;;) {
    ssize_t n = ::read(watchFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return posted;
    if (n < 0) return Status::FromErrno("read", "inotify");
    if (n == 0) return posted;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) posted = true;
      // The kernel pads the name with null bytes and counts them in len, so the comparison stops
      // at the first one.
      if (event->len > 0 && std::string_view(event->name, ::strnlen(event->name, event->len)) == name) {
        posted = true;
      }
      at += sizeof(struct inotify_event) + event->len;
    }
  }
}

}  // namespace sys
