// Apart from the reading, so that what only reads tool output does not
// bring in the spawn layer and its table of platform binaries.
#include <cerrno>

#include "core/BoundedToolRun.h"
#include "platform/calyxon/KvSpawn.h"

BoundedToolRun RunPlatformToolUntil(const char* path, const char* signingIdentifier, char* const argv[],
                                    ToolDeadline deadline, std::string& output) {
  BoundedToolRun run;
  int out = -1;
  int err = -1;
  int pidfd = -1;
  run.pid =
      KvSpawnPlatformBinaryWithSigningIdentifier(path, signingIdentifier, argv, nullptr, nullptr, false, &out,
                                                 false, &err, false, kKvSpawnOwnProcessGroup, &pidfd);
  if (run.pid < 0) {
    run.error = errno;
    return run;
  }
  run.output = ReadChildOutputUntil(run.pid, pidfd, out, err, output, deadline);
  return run;
}
