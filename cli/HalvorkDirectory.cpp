#include "cli/HalvorkDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Assert.h"
#include "core/Log.h"
#include "platform/sys/TrustedPath.h"

namespace {

constexpr mode_t kDirectoryMode = 0755;

// The directory itself must be root's alone; those above it need only keep
// it from being swapped (a sticky /tmp may lie on the way).
bool Trusted(const struct stat& st, bool last) {
  return last ? S_ISDIR(st.st_mode) && sys::TrustedEntry(st) : sys::TrustedParentDirectory(st);
}

// Creates one directory with exactly 0755, whatever the umask.
bool MakeOne(const std::string& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) != 0) return false;
  return ::chmod(path.c_str(), kDirectoryMode) == 0;
}

int Refusal(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? EPERM : ENOTDIR;
}

}  // namespace

bool EnsureTrustedDirectory(const char* path, int* firstStatErrno) {
  if (firstStatErrno != nullptr) *firstStatErrno = 0;
  std::string full = path;
  // Walk down from the root so a parent is trusted before anything is made in it.
  for (std::size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    std::string prefix = slash == std::string::npos ? full : full.substr(0, slash);
    bool last = slash == std::string::npos;
    struct stat st;
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (!Trusted(st, last)) {
        errno = Refusal(st);
        return false;
      }
    } else {
      int error = errno;
      if (last && firstStatErrno != nullptr) *firstStatErrno = error;
      if (last)
        Log(LogLevel::kDebug, "Creating halvork directory %s after stat said %d", prefix.c_str(), error);
      if (error != ENOENT || !MakeOne(prefix)) {
        if (error != ENOENT) errno = error;
        return false;
      }
    }
    if (last) return true;
  }
}

void MakeHalvorkDirectory() {
  if (::geteuid() != 0) {
    HV_ASSERT_FAIL(-1, "%s: halvork must run as root to create halvork directory (running as %d)",
                   "geteuid() == 0", static_cast<int>(::geteuid()));
  }
  static std::once_flag once;
  std::call_once(once, [] {
    int statErrno = 0;
    if (EnsureTrustedDirectory(kHalvorkDirectory, &statErrno)) return;
    int error = errno;
    if (error == ENOTDIR || error == EPERM) {
      HV_ASSERT_FAIL(-1, "%s: /private/var/db/halvork already exists and isnt a directory!",
                     "(((st.st_mode) & 0170000) == 0040000)");
    }
    HV_ASSERT_FAIL(-1,
                   "%s: unable to create /private/var/db/halvork after state failed with %d (%s): %d (%s)",
                   "ret == 0", statErrno, std::strerror(statErrno), error, std::strerror(error));
  });
}
