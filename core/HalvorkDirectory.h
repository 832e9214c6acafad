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
