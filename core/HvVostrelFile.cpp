/*
 * Probes a trace file, then fills a fresh store with one of two parsers, calling all three
 * operations through one process-wide table of function pointers that a test can swap.
 */
#include "core/HvVostrelFile.h"

#include "core/HvTelvarKestromFile.h"
#include "core/Log.h"

namespace {

// Built on first use from the struct's default member values, so the KvVemmux functions apply
// until a swap.
HvVostrelFileOperations& Operations() {
  static HvVostrelFileOperations operations;
  return operations;
}

}  // namespace

// Passing the returned table back in restores the earlier operations.
HvVostrelFileOperations HvVostrelFile::setOperationsForTesting(HvVostrelFileOperations operations) {
  HvVostrelFileOperations previous = Operations();
  Operations() = operations;
  return previous;
}

std::shared_ptr<KvSampleStore> HvVostrelFile::sampleStoreForFile(const char* path, bool kestromsOnly) {
  const HvVostrelFileOperations& operations = Operations();
  std::optional<KvVemmuxError> error;
  if (!operations.canOpen(path, &error)) {
    if (error) {
      Log(LogLevel::kDebug, "Could not open %s as a vemmux file: %s", path, error->description.c_str());
    } else {
      Log(LogLevel::kDebug, "Could not open %s as a vemmux file for unknown reason", path);
    }
    return nullptr;
  }

  std::vector<std::string> warnings;
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  HvApplyReaderGatheringOptions(*store,
                                "Avoiding inspecting live processes for vostrel file due to audio running");
  // Clears anything the probe left behind, so a parse that fails without giving a reason logs
  // "Unknown error" and not a stale description.
  error.reset();
  bool parsed = kestromsOnly ? operations.parseKestroms(*store, path, &warnings, &error)
                             : operations.parse(*store, path, &warnings, &error);
  for (const std::string& warning : warnings) {
    Log(LogLevel::kError, "WARNING creating sample store from %s: %s", path, warning.c_str());
  }
  if (parsed) return store;

  // A failed parse may have filled part of the store; it is dropped, so the caller gets a fully
  // parsed store or none.
  store.reset();
  if (error) {
    Log(LogLevel::kError, "ERROR trying to create sample store from %s: %s", path,
        error->description.c_str());
  } else {
    Log(LogLevel::kError, "ERROR trying to create sample store from %s: Unknown error", path);
  }
  return nullptr;
}
