/*
 * Answers from the sound tree whether the machine has sound at all and whether anything is
 * playing. ResolveAudioProbe() looks only at the tree's root, while ReadAudioRunning() scans the
 * status files of the playback substreams.
 */
#include "platform/sys/Audio.h"

#include <glob.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/sys/SystemRoots.h"

namespace sys {

StatusOr<bool> ResolveAudioProbe() {
  std::string root = SystemRoot(SystemTree::kSound);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Status::FromErrno("stat", root);
  }
  if (!S_ISDIR(st.st_mode)) return Status::Error("stat", root, ENOTDIR);
  return true;
}

Status ReadAudioRunning(bool& running) {
  // Set first, so a failed read also leaves false behind.
  running = false;
  std::string root = SystemRoot(SystemTree::kSound);
  struct stat st;
  // Without this look a missing tree would end as GLOB_NOMATCH below and pass for silence.
  if (::stat(root.c_str(), &st) != 0) return Status::FromErrno("stat", root);
  glob_t matches{};
  std::string pattern = root + "/card*/pcm*p/sub*/status";
  int result = ::glob(pattern.c_str(), 0, nullptr, &matches);
  if (result == GLOB_NOMATCH) return Status::Ok();
  if (result != 0) return Status::Error("glob", root, EIO);
  for (std::size_t i = 0; i < matches.gl_pathc && !running; ++i) {
    // A file that cannot be opened yields no lines and counts as not running.
    std::ifstream status(matches.gl_pathv[i]);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("state:", 0) == 0 && line.find("RUNNING") != std::string::npos) {
        running = true;
        break;
      }
    }
  }
  ::globfree(&matches);
  return Status::Ok();
}

}  // namespace sys
