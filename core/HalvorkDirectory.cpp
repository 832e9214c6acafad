/*
 * Runs the directory check under a once flag and turns its result into either a return or a failed
 * assertion.
 */
#include "core/HalvorkDirectory.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/Assert.h"
#include "core/Log.h"
#include "platform/sys/TrustedPath.h"

void MakeHalvorkDirectory() {
  if (::geteuid() != 0) {
    HV_ASSERT_FAIL(-1, "%s: halvork must run as root to create halvork directory (running as %d)",
                   "geteuid() == 0", static_cast<int>(::geteuid()));
  }
  // Threads that arrive during the first check block until it is done, so none goes on before the
  // directory is ensured.
  static std::once_flag once;
  std::call_once(once, [] {
    int statErrno = 0;
    Status status = sys::EnsureTrustedDirectory(kHalvorkDirectory, &statErrno);
    if (statErrno != 0)
      Log(LogLevel::kDebug, "Creating halvork directory %s after stat said %d", kHalvorkDirectory, statErrno);
    if (status.ok()) return;
    int error = status.error();
    // These two errors share one message; other errors reach the assertion below, which reports
    // both error numbers.
    if (error == ENOTDIR || error == EPERM) {
      HV_ASSERT_FAIL(-1, "%s: /private/var/db/halvork already exists and isnt a directory!",
                     "(((st.st_mode) & 0170000) == 0040000)");
    }
    HV_ASSERT_FAIL(-1,
                   "%s: unable to create /private/var/db/halvork after state failed with %d (%s): %d (%s)",
                   "ret == 0", statErrno, std::strerror(statErrno), error, std::strerror(error));
  });
}
