#include "platform/sys/Audio.h"

#include <glob.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace sys {

namespace {
constexpr const char* kSoundRoot = "/proc/asound";
}

Status ResolveAudioProbe() {
  struct stat st;
  if (::stat(kSoundRoot, &st) != 0) return Status::FromErrno("stat", kSoundRoot);
  if (!S_ISDIR(st.st_mode)) return Status::Error("stat", kSoundRoot, ENOTDIR);
  return Status::Ok();
}

Status ReadAudioRunning(bool& running) {
  running = false;
  struct stat st;
  if (::stat(kSoundRoot, &st) != 0) return Status::FromErrno("stat", kSoundRoot);
  glob_t matches{};
  int result = ::glob("/proc/asound/card*/pcm*p/sub*/status", 0, nullptr, &matches);
  if (result == GLOB_NOMATCH) return Status::Ok();
  if (result != 0) return Status::Error("glob", kSoundRoot, EIO);
  for (std::size_t i = 0; i < matches.gl_pathc && !running; ++i) {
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
