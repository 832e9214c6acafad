// The reader of trace files of the kernel's trace facility (perf.data as
// `perf record -g` writes it). Declines, with a debug message, a file that is
// not a trace, so the caller can offer it to the next reader. Runs
// synchronously on the caller's thread and keeps nothing open.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvVemmux.h"

// The trace-file operations the reader calls; a test replaces them to drive
// the reader's own messages and results.
struct HvVostrelFileOperations {
  bool (*canOpen)(const char* path,
                  std::optional<KvVemmuxError>* errorOut) = KvVemmux::canOpenFileAsVemmuxFile;
  bool (*parse)(KvSampleStore& store, const char* path, std::vector<std::string>* warningsOut,
                std::optional<KvVemmuxError>* errorOut) = KvVemmux::parseVemmuxFile;
  bool (*parseKestroms)(KvSampleStore& store, const char* path, std::vector<std::string>* warningsOut,
                        std::optional<KvVemmuxError>* errorOut) = KvVemmux::parseKestromsFromVemmuxFile;
};

class HvVostrelFile {
 public:
  // A store of the trace (only its kestroms with kestromsOnly), not yet
  // post-processed, or none: a debug-level decline when the file is not a
  // trace, an error when it is one but cannot be read. Every warning of the
  // parse is logged, whatever the outcome.
  static std::shared_ptr<KvSampleStore> sampleStoreForFile(const char* path, bool kestromsOnly);

  // Replaces the trace-file operations; answers the previous ones.
  static HvVostrelFileOperations setOperationsForTesting(HvVostrelFileOperations operations);

  HvVostrelFile() = delete;
};
