/*
 * Runs kestrom captures, either one for all processes or one per pid joined into a single buffer,
 * and can keep raw captures on disk. Saving is separate from capturing: OpenKestromSaveFile has to
 * run before appends have an effect, and the bytes are passed in by the caller. gSaveFileMutex
 * guards the stream, while atomic flags limit capture failures to one log line for each of the two
 * kinds of capture.
 */
#include "core/CaptureKestrom.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Log.h"
#include "core/SafeOpen.h"

namespace {

constexpr std::uint64_t kMaxKestromBytes = 0xFFFFFFFFull;

std::atomic<bool> gAllProcessFailureLogged{false};
std::atomic<bool> gPerPidFailureLogged{false};

std::once_flag gSaveFileOnce;
std::mutex gSaveFileMutex;
FILE* gSaveFile = nullptr;  // guarded by gSaveFileMutex

// exchange tests and sets in one step, so when two threads fail together just one of them logs.
void LogFailureOnce(std::atomic<bool>& guard, int code) {
  if (!guard.exchange(true)) Log(LogLevel::kError, "Kestrom failed: %d", code);
}

void OpenSaveFileNow() {
  const char* value = std::getenv("HALVORK_SAVE_KESTROMS");
  if (!value || std::strcmp(value, "0") == 0) return;

  char path[1024];
  static const char kPrefix[] = "/var/tmp/kestroms.";
  std::size_t used = static_cast<std::size_t>(ClampedSnprintf(path, sizeof path, "%s", kPrefix));
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char date[256];
  std::size_t dateLength = std::strftime(date, sizeof date, "%Y-%m-%d-%T", &local);
  // The prefix has 18 characters and the date 19, so the 37 fit well within the 1023 available and
  // the pid suffix starts at index 37.
  if (used + dateLength > sizeof path - 1) {
    Log(LogLevel::kFault, "filePath %s cut off with date (needed %zu chars)", path, used + dateLength);
  }
  used += static_cast<std::size_t>(ClampedSnprintf(path + used, sizeof path - used, "%s", date));
  ClampedSnprintf(path + used, sizeof path - used, ".%d.buf", static_cast<int>(::getpid()));

  // The file holds the stacks of every process: only its owner reads it.
  ScopedFile stream =
      StreamOwningFd(ScopedFd(SafeOpen(path, O_WRONLY | O_CREAT | O_TRUNC, ::geteuid(), 0600)), "w");
  if (!stream.valid()) {
    // errno is saved before Log can change it.
    int error = errno;
    Log(LogLevel::kError, "Unable to open %s to save kestroms: %d (%s)", path, error, std::strerror(error));
    return;
  }
  Log(LogLevel::kDefault, "Saving kestroms to %s", path);
  std::lock_guard<std::mutex> lock(gSaveFileMutex);
  // Kept open for the rest of the process: every append flushes, so the
  // file is whole whenever the process ends.
  gSaveFile = stream.release();
}

}  // namespace

std::unique_ptr<KestromData> KestromData::View(const void* bytes, std::uint32_t size) {
  std::unique_ptr<KestromData> data(new KestromData());
  data->bytes_ = static_cast<const std::uint8_t*>(bytes);
  data->size_ = size;
  return data;
}

std::unique_ptr<KestromData> KestromData::Own(std::vector<std::uint8_t> bytes) {
  std::unique_ptr<KestromData> data(new KestromData());
  data->owned_ = std::move(bytes);
  // bytes_ points into owned_, so the vector must not change after this.
  data->bytes_ = data->owned_.data();
  data->size_ = data->owned_.size();
  return data;
}

std::unique_ptr<KestromData> CaptureKestrom(kestrom_config* configuration, std::set<pid_t>* pids) {
  if (!pids) {
    (void)kestrom_config_set_pid(configuration, -1);
    int code = kestrom_capture_with_config(configuration);
    if (code != 0) {
      LogFailureOnce(gAllProcessFailureLogged, code);
      return nullptr;
    }
    return KestromData::View(kestrom_config_get_kestrom_buffer(configuration),
                             kestrom_config_get_kestrom_size(configuration));
  }

  std::vector<std::uint8_t> joined;
  bool any = false;
  bool full = false;
  std::vector<pid_t> gone;
  for (pid_t pid : *pids) {
    (void)kestrom_config_set_pid(configuration, pid);
    int code = kestrom_capture_with_config(configuration);
    if (code == 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(configuration));
      std::uint32_t size = kestrom_config_get_kestrom_size(configuration);
      // Reaching the limit already counts as too much: with 0xFFFFFFF0 bytes joined, 14 more fit
      // and 15 do not. Once full is set, later captures are dropped however small, but the loop
      // goes on so that pids that have exited are still found.
      if (!full && joined.size() + size >= kMaxKestromBytes) {
        // Appending would make a buffer no 32-bit length can describe.
        Log(LogLevel::kError, "Kestrom of pid %d dropped: the joined capture would reach %llu bytes",
            static_cast<int>(pid), static_cast<unsigned long long>(joined.size()) + size);
        full = true;
      }
      if (!full && bytes) {
        joined.insert(joined.end(), bytes, bytes + size);
        any = true;
      }
      (void)kestrom_config_dealloc_buffer(configuration);
    } else if (code == ENOENT) {
      Log(LogLevel::kDebug, "pid %d doesn't exist", static_cast<int>(pid));
      // Erasing from the set here would invalidate the iterator of the running loop, so it waits
      // until the loop is done.
      gone.push_back(pid);
    } else {
      LogFailureOnce(gPerPidFailureLogged, code);
    }
  }
  for (pid_t pid : gone) pids->erase(pid);
  // One successful capture is enough for a result; failures of other pids do not discard it.
  if (!any) return nullptr;
  return KestromData::Own(std::move(joined));
}

void OpenKestromSaveFile() {
  std::call_once(gSaveFileOnce, OpenSaveFileNow);
}

void AppendKestromToSaveFile(const void* bytes, std::size_t size) {
  std::lock_guard<std::mutex> lock(gSaveFileMutex);
  if (!gSaveFile) return;
  // fwrite returns 0 for a zero size, which is not a failure here.
  bool written = std::fwrite(bytes, size, 1, gSaveFile) == 1 || size == 0;
  if (written && std::fflush(gSaveFile) != 0) written = false;
  if (!written) {
    int error = errno;
    Log(LogLevel::kError, "Unable to write kestrom: %d (%s)", error, std::strerror(error));
    std::fclose(gSaveFile);
    // With the stream null, later appends return early, and call_once keeps OpenKestromSaveFile
    // from opening another.
    gSaveFile = nullptr;
  }
}

bool KestromSaveFileIsOpen() {
  std::lock_guard<std::mutex> lock(gSaveFileMutex);
  return gSaveFile != nullptr;
}
