// The trace-file operations of the sample store: whether a file is a trace
// of the kernel's trace facility (perf.data as `perf record -g` writes it) and
// reading one into a file-parsing store. Run synchronously on the caller's
// thread; nothing is kept open or mapped after a call returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/calyxon/KvPerfData.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/sys/Status.h"

// Why a trace file was declined or could not be read: errno-style code and a
// sentence that names the file.
struct KvVemmuxError {
  int code = 0;
  std::string description;
};

class KvVemmux {
 public:
  // Whether the path names a regular file that begins as a trace file. Opens
  // without blocking (a FIFO or device is refused, never waited on). False
  // with the reason in errorOut (when given) otherwise.
  static bool canOpenFileAsVemmuxFile(const char* path, std::optional<KvVemmuxError>* errorOut);

  // Reads the whole trace into the store: its tasks, threads, images and one
  // sample per sample record. Warnings (what the file holds but is not read)
  // are appended to warningsOut and never fail the read. False with the
  // reason in errorOut on a file that cannot be read or is malformed; the
  // store then holds nothing of it.
  static bool parseVemmuxFile(KvSampleStore& store, const char* path, std::vector<std::string>* warningsOut,
                              std::optional<KvVemmuxError>* errorOut);

  // Reads only the kestroms recorded in the trace. A perf.data trace records
  // event samples and never kestroms, so after the file has been checked this
  // answers false with that reason.
  static bool parseKestromsFromVemmuxFile(KvSampleStore& store, const char* path,
                                          std::vector<std::string>* warningsOut,
                                          std::optional<KvVemmuxError>* errorOut);
};

// Feeds a decoded trace into a store: one sample per trace sample, for its
// thread, with the images and names the trace gives. Kernel threads (children
// of kthreadd) and samples outside any task become threads of pid 0, the
// kernel. Fails, adding nothing, when the store would exceed its sample limit.
Status KvAddPerfDataTraceToStore(KvSampleStore& store, const KvPerfDataTrace& trace);
