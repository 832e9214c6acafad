// Small process-wide helpers the whole of halvork shares. Each is callable
// from any thread; none keeps state beyond the audio probe's once-only lookup.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Whether a pid is alive: true for pid 0 (the kernel) without asking; false
// for a negative pid (kill(-1, 0) would test "any process"); otherwise
// whether a null signal can be sent to it.
bool ProcessExists(pid_t pid);

// Whether audio is running. Its first failure turns the probe off for good,
// after one fault message; a machine without a sound layer is known on the
// first call to play none, for good and without a message.
bool AudioIsActive();

// Local time "%Y-%m-%d %T", with an optional ".ffffff" fraction, then " %z".
// The time is seconds since 2001-01-01 00:00:00 UTC. Returns the characters
// written; 0 with an empty text when even the date does not fit.
int FormatTimestamp(char* buffer, std::size_t size, bool withFraction, double time);

// Report kinds.
enum ReportType : std::uint32_t {
  DID_SPIN = 0,
  DID_HANG = 1,
  DID_TIMEOUT = 2,
  DID_MANUAL = 3,
  DID_SHUTDOWN_STALL = 4,
  DID_CPU_RESOURCE = 5,
  DID_WAKEUPS_RESOURCE = 6,
  DID_DISK_WRITES_RESOURCE = 7,
  DID_QORRIN = 8,
  DID_QORRIN_IO = 9,
  DID_MANUAL_MICROKESTROMS = 10,
  DID_MANUAL_MICROKESTROMS_IO = 11,
  DID_SLEEP_WAKE_FAILURE = 12,
  DID_PROGRESS_WATCHDOG = 13,
  DID_SERVICE_PROGRESS_WATCHDOG = 14,
};

// The name of a report kind ("hang" for anything above 14), "-lite" added
// with the lite flag.
const char* ReportTypeName(std::uint32_t type, bool lite);

// Whether a path exists, not following a final symbolic link.
bool FileExists(const char* path);

// Absolute time now: seconds since 2001-01-01 00:00:00 UTC.
double CurrentAbsoluteTime();
inline constexpr double kUnixToAbsoluteOffset = 978307200.0;
