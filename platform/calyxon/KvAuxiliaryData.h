// Occasional data: a snapshot of the system beside the stack samples, taken
// every few seconds while sampling and once at the end. It holds each
// process's CPU time and memory footprint and the system's memory pressure
// (PSI). Built on the caller's thread from /proc, then handed to the store;
// immutable once built.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/calyxon/KvTimestamp.h"
#include "platform/sys/StatusOr.h"

struct KvProcessUsage {
  std::uint64_t cpuTimeNs = 0;       // user + system time of all its threads
  std::uint64_t footprintBytes = 0;  // resident memory not backed by files
  friend bool operator==(const KvProcessUsage&, const KvProcessUsage&) = default;
};

// The pressure tree's "memory" (/proc/pressure/memory on the machine): the
// share of time some or all tasks stalled on memory.
struct KvMemoryPressure {
  double someAvg10 = 0;
  double someAvg60 = 0;
  double fullAvg10 = 0;
  double fullAvg60 = 0;
  std::uint64_t someTotalUs = 0;
  std::uint64_t fullTotalUs = 0;
  friend bool operator==(const KvMemoryPressure&, const KvMemoryPressure&) = default;
};

class KvAuxiliaryData {
 public:
  // A snapshot as of now, stamped with the given time point (now when none).
  // Processes that vanish while being read are left out; a system without PSI
  // has no memory pressure.
  static std::shared_ptr<KvAuxiliaryData> auxiliaryDataForTimestamp(std::shared_ptr<KvTimestamp> timestamp);

  // For readers of saved data and tests: a snapshot from known values.
  static std::shared_ptr<KvAuxiliaryData> create(std::shared_ptr<KvTimestamp> timestamp,
                                                 std::map<pid_t, KvProcessUsage> usageByPid,
                                                 std::optional<KvMemoryPressure> memoryPressure);

  const std::shared_ptr<KvTimestamp>& timestamp() const { return timestamp_; }
  const std::map<pid_t, KvProcessUsage>& usageByPid() const { return usageByPid_; }
  const std::optional<KvMemoryPressure>& memoryPressure() const { return memoryPressure_; }

 private:
  KvAuxiliaryData() = default;
  std::shared_ptr<KvTimestamp> timestamp_;
  std::map<pid_t, KvProcessUsage> usageByPid_;
  std::optional<KvMemoryPressure> memoryPressure_;
};

// The memory pressure as of now. Fails when the file cannot be read (a kernel
// without PSI) or is not in its form.
StatusOr<KvMemoryPressure> ReadPressureMemory();

// Pure parsers of the /proc texts the snapshot reads (exposed for tests).
// Nothing for text that is not in the expected form.
std::optional<KvMemoryPressure> ParsePressureMemory(std::string_view text);
// utime + stime of /proc/PID/stat, in clock ticks.
std::optional<std::uint64_t> ParseProcStatCpuTicks(std::string_view text);
// resident − shared pages of /proc/PID/statm.
std::optional<std::uint64_t> ParseStatmFootprintPages(std::string_view text);
