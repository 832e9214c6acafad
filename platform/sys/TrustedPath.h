// The one rule for what root may rely on in the file system: an entry it
// reads or runs must be root's alone, and no one else may be able to swap
// it for another, which is a matter of the directories above it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/sys/Status.h"

namespace sys {

// An entry (a file, or a directory used as itself): owned by root and
// writable by no one else. Says nothing of its type; callers check that.
[[nodiscard]] bool TrustedEntry(const struct stat& st);

// A directory some trusted entry lies in: a real directory owned by root,
// either writable by no one else or carrying the sticky bit, since in a
// sticky directory (/tmp, /var/tmp) only root can rename or remove root's
// entries, however many may add their own.
[[nodiscard]] bool TrustedParentDirectory(const struct stat& st);

// Every directory above an absolute path, from its parent up to "/", looked
// at without following links: each must be a TrustedParentDirectory. Fails
// with EINVAL for a relative path, EPERM for a link, a non-directory or an
// untrusted directory (naming it), the lstat errno for one that cannot be
// looked at.
[[nodiscard]] Status CheckTrustedParents(const std::string& path);

// Makes sure an absolute path is a directory root may rely on: the path itself
// a real directory that is a TrustedEntry, every directory above it a
// TrustedParentDirectory, and each missing one made mode 0755 whatever the
// umask, walking down so that nothing is made in a directory not yet trusted.
// Fails with ENOTDIR for a link or non-directory, EPERM for a wrong owner or
// mode, the failing call's errno otherwise. firstStatErrno (when given)
// receives the errno of the first failed look at the path itself, 0 when it
// existed: callers that log do so from it.
[[nodiscard]] Status EnsureTrustedDirectory(const std::string& path, int* firstStatErrno);

}  // namespace sys
