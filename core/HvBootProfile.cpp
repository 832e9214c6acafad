/*
 * Captures the boot profile through the kestrom interface and turns it into a post-processed
 * sample store. A configuration owns the captured buffer; the raw bytes are optionally written to
 * disk, then parsed into a new store. Saving comes before parsing, so a profile that fails to
 * parse still leaves its raw file behind.
 */
#include "core/HvBootProfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/CaptureKestrom.h"
#include "core/HvTelvarKestromFile.h"
#include "core/Log.h"
#include "core/SafeOpen.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/kestrom/Kestrom.h"

namespace {

struct ConfigDeleter {
  void operator()(kestrom_config* config) const { kestrom_config_dealloc(config); }
};
using ConfigPtr = std::unique_ptr<kestrom_config, ConfigDeleter>;

// A variable set to anything but exactly "0" asks for a save: "1" does, and so does "no".
bool SavingRequested() {
  const char* value = std::getenv("HALVORK_SAVE_KESTROMS");
  return value != nullptr && std::strcmp(value, "0") != 0;
}

void SaveBuffer(const void* buffer, std::uint32_t size) {
  // The profile holds the stacks of every process: owner-only, like the raw
  // save file of a live run.
  ScopedFile file = StreamOwningFd(
      ScopedFd(SafeOpen(kBootProfileSavePath, O_WRONLY | O_CREAT | O_TRUNC, geteuid(), 0600)), "w");
  // errno is copied first, because logging may change it.
  if (!file.valid()) {
    int error = errno;
    Log(LogLevel::kError, "Unable to open bootprofile kestrom file %s: %d (%s)", kBootProfileSavePath, error,
        strerror(error));
    return;
  }
  // Cleared so that a failure that sets no errno is reported as EIO, not as some older error.
  errno = 0;
  // fwrite returns 0 for an item of size 0, which would look like a failure, so an empty buffer
  // skips it. The flush brings out errors of buffered bytes while they can still be reported.
  bool written = (size == 0 || std::fwrite(buffer, size, 1, file.get()) == 1) && std::fflush(file.get()) == 0;
  int error = errno != 0 ? errno : EIO;
  if (written) {
    Log(LogLevel::kDefault, "Wrote bootprofile kestrom to %s", kBootProfileSavePath);
  } else {
    Log(LogLevel::kError, "Unable to write bootprofile kestrom: %d (%s)", error, strerror(error));
  }
}

}  // namespace

std::shared_ptr<KvSampleStore> HvBootProfile::sampleStore() {
  ConfigPtr config(kestrom_config_create());
  if (!config) {
    Log(LogLevel::kError, "Unable to capture boot profile kestroms: %d (%s)", ENOMEM, strerror(ENOMEM));
    return nullptr;
  }
  (void)kestrom_config_set_flags(config.get(), kKestromFlagsBootProfile);
  double start = KvMachAbsTimeSecondsGetCurrent();
  int result = kestrom_capture_with_config(config.get());
  if (result != 0) {
    Log(LogLevel::kError, "Unable to capture boot profile kestroms: %d (%s)", result, strerror(result));
    return nullptr;
  }
  Log(LogLevel::kDebug, "Gathering boot profile took %.0fus",
      (KvMachAbsTimeSecondsGetCurrent() - start) * 1e6);

  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForLiveSampling();
  HvApplyReaderGatheringOptions(
      *store, "Avoiding inspecting live processes for boot profile file due to audio running");

  const auto* buffer = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config.get()));
  std::uint32_t size = kestrom_config_get_kestrom_size(config.get());
  // With size 0 a missing buffer becomes an empty span and an empty save, and no null pointer is
  // read.
  if (buffer == nullptr) size = 0;
  if (SavingRequested()) SaveBuffer(buffer, size);

  // The store parses the configuration's own buffer and keeps no reference
  // into it, so the configuration goes when this call ends.
  Status added = store->addTelvarKestroms(std::span<const std::uint8_t>(buffer, size), true);
  if (!added.ok()) {
    Log(LogLevel::kError, "Unable to read boot profile kestroms: %s", added.describe().c_str());
    return nullptr;
  }
  store->postprocess();
  return store;
}
