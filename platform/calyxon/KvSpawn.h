// Starting platform binaries: programs that must carry a required signing
// identifier. On Linux the identifier selects one entry of a compiled-in
// table of absolute paths; the file and every directory above it must be
// root-owned and writable by no one else, and the program is executed
// through the very descriptor that was checked, so it cannot be swapped
// between check and exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

// One entry of the table: the identifier, the paths callers may pass for it
// (the historical path and this system's), where it is on this system, and
// whether the running executable itself also counts (halvork re-executing
// from a build tree).
struct KvPlatformBinary {
  std::string_view identifier;
  std::string_view requestedPath;
  std::string_view installedPath;
  bool acceptsRunningExecutable;
};

// The table in force. Defined by the deliverable's table (binaries/); test
// binaries link a table of their own in its place.
std::span<const KvPlatformBinary> KvPlatformBinaryTable();

// Option bits of KvSpawnPlatformBinaryWithSigningIdentifier.
enum KvSpawnOptions : int {
  // The child leads a process group of its own (its pid), so that it can be
  // ended with everything it started.
  kKvSpawnOwnProcessGroup = 0x1,
};

// Starts path as the platform binary with that signing identifier, with argv
// and envp (envp null: an empty environment). For each standard stream a
// non-null slot receives the parent's end of a new pipe (the write end for
// standard input, the read end for output and error); otherwise the child
// inherits the parent's stream when its inherit flag is set, or /dev/null.
// The child starts with an empty signal mask, default dispositions and every
// descriptor above 2 closed. A non-null pidfdSlot receives a pidfd of the
// child (close-on-exec), which names it even after it was reaped. Answers
// the child's pid, or -1 with errno: EPERM for an unknown identifier, a path
// that is not the identifier's, or a file or directory that fails the
// checks; ENOENT for a missing file; the failing call's errno otherwise
// (also when exec itself fails, or the pidfd cannot be had: the child is
// then killed and reaped).
pid_t KvSpawnPlatformBinaryWithSigningIdentifier(const char* path, const char* signingIdentifier,
                                                 char* const argv[], char* const envp[], int* stdinSlot,
                                                 bool inheritStdin, int* stdoutSlot, bool inheritStdout,
                                                 int* stderrSlot, bool inheritStderr, int options = 0,
                                                 int* pidfdSlot = nullptr);

// The checks alone: whether path is a trustworthy platform binary for the
// identifier. Returns an open O_PATH-free descriptor (O_RDONLY|O_CLOEXEC) of
// the verified file, or -1 with errno as above.
int KvOpenVerifiedPlatformBinary(const char* path, const char* signingIdentifier);
