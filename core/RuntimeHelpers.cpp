/*
 * Helpers that answer small questions about processes, files, report names, time and audio,
 * falling back to a plain value instead of raising an error. The audio probe is the one piece of
 * shared state: a once-only lookup sets its flag, and a later failed read clears it. Absolute
 * times count from 2001, so the clock reader subtracts the offset that the formatter adds back
 * before asking for local time.
 */
#include "core/RuntimeHelpers.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/Log.h"
#include "platform/sys/Audio.h"

bool ProcessExists(pid_t pid) {
  if (pid == 0) return true;
  if (pid < 0) return false;
  // The null signal sets errno when it fails, so the caller's value is put back.
  int saved = errno;
  bool alive = ::kill(pid, 0) == 0;
  errno = saved;
  return alive;
}

namespace {

// The audio probe's state: resolved once; a failure switches it off. A
// machine without a sound layer plays no audio, which is no failure: the
// probe stays off without a word.
std::once_flag gAudioProbeOnce;
// Starts false, so a failed lookup only has to leave it alone.
std::atomic<bool> gAudioProbeOn{false};

void ResolveAudioActiveMib() {
  StatusOr<bool> present = sys::ResolveAudioProbe();
  if (!present.ok()) {
    int error = present.status().error();
    errno = error;
    Log(LogLevel::kFault, "sysctlnametomib for security.mac.sandbox.audio_active failed: %d (%s)", error,
        std::strerror(error));
    return;
  }
  gAudioProbeOn.store(*present, std::memory_order_relaxed);
}

}  // namespace

bool AudioIsActive() {
  // Callers arriving together wait here until the one lookup has finished, so the relaxed load
  // below sees its result.
  std::call_once(gAudioProbeOnce, ResolveAudioActiveMib);
  if (!gAudioProbeOn.load(std::memory_order_relaxed)) return false;
  bool running = false;
  Status status = sys::ReadAudioRunning(running);
  if (!status.ok()) {
    Log(LogLevel::kFault, "sysctl for security.mac.sandbox.audio_active failed: %d (%s)", status.error(),
        std::strerror(status.error()));
    gAudioProbeOn.store(false, std::memory_order_relaxed);
    return false;
  }
  return running;
}

int FormatTimestamp(char* buffer, std::size_t size, bool withFraction, double time) {
  if (buffer == nullptr || size == 0) return 0;
  // Whole seconds from the absolute time itself: adding the epoch offset first
  // would round a fraction close to 1 away in the double.
  auto seconds = static_cast<time_t>(std::trunc(time)) + static_cast<time_t>(kUnixToAbsoluteOffset);
  // A time before 2001 gives a negative fraction here, which the test below leaves out of the
  // text.
  double fraction = std::fmod(time, 1.0);
  char fractionText[16] = "";
  if (withFraction && fraction > 0) {
    std::snprintf(fractionText, sizeof fractionText, "%f", fraction);
    if (fractionText[0] == '1') {
      // Rounded up to a whole second: carry it, so 12:00:00.9999999 does not
      // read as 12:00:00.000000.
      seconds += 1;
      std::snprintf(fractionText, sizeof fractionText, "%f", 0.0);
    }
  }
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  std::size_t length = std::strftime(buffer, size, "%Y-%m-%d %T", &local);
  // When strftime returns 0 the buffer's contents are unspecified, so the text is emptied
  // explicitly.
  if (length == 0) {
    buffer[0] = '\0';
    return 0;
  }
  if (fractionText[0] != '\0') {
    // Skips the leading "0", since the whole seconds are already in the date.
    const char* digits = fractionText + 1;  // ".250000"
    std::size_t digitsLength = std::strlen(digits);
    std::size_t room = size - length;
    std::snprintf(buffer + length, room, "%s", digits);
    // The fraction was cut to fit. With size 24 the date takes 19, room is 5, ".250" is written
    // and 23 is returned.
    if (room <= digitsLength) return static_cast<int>(size - 1);
    length += digitsLength;
  }
  char zone[16];
  std::size_t zoneLength = std::strftime(zone, sizeof zone, " %z", &local);
  // The zone is added whole or not at all. Date, fraction and " +0100" make 19 + 7 + 6 = 32
  // characters, so a 32-byte buffer drops the zone and 33 bytes hold it with its NUL.
  if (zoneLength > 0 && length + zoneLength < size) {
    std::memcpy(buffer + length, zone, zoneLength + 1);
    length += zoneLength;
  }
  return static_cast<int>(length);
}

const char* ReportTypeName(std::uint32_t type, bool lite) {
  struct Names {
    const char* plain;
    const char* lite;
  };
  static constexpr std::array<Names, 15> kNames = {{
      {"spin", "spin-lite"},
      {"hang", "hang-lite"},
      {"timeout", "timeout-lite"},
      {"manual", "manual-lite"},
      {"shutdown stall", "shutdown stall-lite"},
      {"cpu usage", "cpu usage-lite"},
      {"wakeups", "wakeups-lite"},
      {"disk writes", "disk writes-lite"},
      {"voltrum", "voltrum-lite"},
      {"disk writes", "disk writes-lite"},
      {"voltrum", "voltrum-lite"},
      {"disk writes", "disk writes-lite"},
      {"Sleep Wake Failure", "Sleep Wake Failure-lite"},
      {"progress watchdog", "progress watchdog-lite"},
      {"service progress watchdog", "service progress watchdog-lite"},
  }};
  // The table is indexed by ReportType, so its rows must keep the enum's order. Type 20 with lite
  // gives "hang-lite".
  const Names& names = type < kNames.size() ? kNames[type] : kNames[DID_HANG];
  return lite ? names.lite : names.plain;
}

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  struct stat st;
  int saved = errno;
  // A dangling link counts as existing; any lstat failure, not just a missing path, gives false.
  bool exists = ::lstat(path, &st) == 0;
  errno = saved;
  return exists;
}

double CurrentAbsoluteTime() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // For example, 978307201 s and 500000000 ns give 1.5.
  return static_cast<double>(now.tv_sec) - kUnixToAbsoluteOffset + static_cast<double>(now.tv_nsec) / 1e9;
}
