// Named notifications between root processes: a poster bumps the state of a
// name, and everyone watching that name hears of it. Each name is a file in a
// directory only root can write, holding "state=N"; a post writes the next
// state to a new file and renames it over the name, which inotify reports to
// the watchers of the directory. Watchers wake only for a post, never for a
// file someone else could have put there, because the directory is trusted
// before anything in it is read or watched.
//
// The queue-side half (a handler run on a queue for each post) lives in the
// dispatch layer; this is the part that needs no threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"

namespace sys {

inline constexpr char kNotificationDirectory[] = "/run/quennet/notify";

// A name is non-empty, holds no "/" and does not start with "." (the posts'
// own staging files do).
[[nodiscard]] bool ValidNotificationName(std::string_view name);

// Bumps the state of a name by one and tells its watchers. Makes the
// directory when it is missing (EnsureTrustedDirectory); posts of one name
// from several processes never lose a bump. Fails with EINVAL for a bad name,
// the failing call's errno otherwise (EPERM for an untrusted directory).
[[nodiscard]] Status PostNotification(std::string_view name);

// The state of a name: 0 when it was never posted. Fails with EINVAL for a
// bad name, EPERM for an untrusted directory or state file, EBADMSG for a
// state file that holds no state, the failing call's errno otherwise.
[[nodiscard]] StatusOr<std::uint64_t> NotificationState(std::string_view name);

// A non-blocking inotify descriptor that becomes readable when a name of the
// directory is posted; the directory is made when it is missing. Fails like
// PostNotification, or with the errno of inotify.
[[nodiscard]] StatusOr<ScopedFd> OpenNotificationWatch();

// Reads every event waiting on a watch descriptor: whether name was posted
// among them. A queue overflow counts as a post, since it may have hidden
// one. Fails with the errno of read.
[[nodiscard]] StatusOr<bool> DrainNotificationWatch(int watchFd, std::string_view name);

}  // namespace sys
