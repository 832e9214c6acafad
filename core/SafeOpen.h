// Safe opening of report and data files: never follows a planted link, never
// writes into a file someone else prepared, never blocks on a swapped-in FIFO.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "platform/sys/ScopedResource.h"

// Caller flag: refuse a symbolic link anywhere in the path, not only at its
// end. Never passed on to the kernel's open flags.
inline constexpr int kOpenNoSymlinksInPath = 0x40000000;

// Opens path for the given owner and mode. A missing file is created
// exclusively with mode (less the umask) when O_CREAT is given. An existing
// one must be a regular file with one link, owned by owner, with exactly
// mode as permission bits, and must still be that file once opened; only then
// is it truncated (O_TRUNC). O_CREAT|O_EXCL refuses an existing path.
// Returns the descriptor (close-on-exec, blocking), or -1 with errno:
// EEXIST (exclusive and present), ELOOP (a symbolic link), EPERM (a check
// refused the file, or it was replaced while opening), or the failing call's.
int SafeOpen(const char* path, int flags, uid_t owner, mode_t mode);

namespace core::internal {
inline void CloseStream(FILE* stream) {
  (void)std::fclose(stream);
}
}  // namespace core::internal

// An owned stdio stream whose close result nobody needs; a writer that must
// know whether the last bytes reached the file releases it and closes it
// itself.
using ScopedFile = ScopedResource<FILE*, core::internal::CloseStream, nullptr>;

// A stdio stream that owns fd from then on. On failure (fd invalid, or
// fdopen refused) the stream is empty, fd is closed and errno is kept.
ScopedFile StreamOwningFd(ScopedFd fd, const char* mode);
