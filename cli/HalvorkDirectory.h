// The service's data directory for exhaustion reports.
#pragma once

inline constexpr const char* kHalvorkDirectory = "/private/var/db/halvork";

// Makes sure the data directory exists: a real root-owned directory, mode
// 0755, writable by no one else, with every missing parent made the same way.
// Anything else (not root, a link, another owner, group or other write, a
// non-directory, a failed creation) is a broken invariant of the service:
// the process ends through an assertion. Checks the file system once per
// process; the root check runs on every call.
void MakeHalvorkDirectory();

// The same for any absolute path; answers instead of asserting. The
// directories above it may also be root-owned sticky ones such as /tmp,
// where no one else can rename or remove root's entries. errno tells
// why it failed (ENOTDIR for a link or non-directory, EPERM for a wrong owner
// or mode, the failing call's otherwise); firstStatErrno receives the errno of
// the first failed look at path itself (0 when it existed).
bool EnsureTrustedDirectory(const char* path, int* firstStatErrno);
