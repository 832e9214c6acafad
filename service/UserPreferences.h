// Per-user preferences of automated reporting: one record per user id,
// created on first use and kept for the life of the process. Nothing in the
// service reads them yet; they are offered for report kinds that gather per
// user (spins, hangs), none of which exist on this platform.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/GlobalPreferences.h"

// Bits of a record's flag set; bit 4 and bits 13 to 15 are not assigned.
enum UserPreferenceFlag : std::uint16_t {
  kUserThrottlePrefIsset = 1u << 0,
  kUserThrottlePrefValue = 1u << 1,
  kUserAdmin = 1u << 2,
  kUserServerMode = 1u << 3,
  kUserPresentUi = 1u << 5,
  kUserRequestedSpins = 1u << 6,
  kUserRequestedHangs = 1u << 7,
  kUserGatherHangs = 1u << 8,
  kUserGatherSpins = 1u << 9,
  kUserGatherStuckApps = 1u << 10,
  kUserGatherServiceWatchdog = 1u << 11,
  kUserDontThrottleShortSpins = 1u << 12,
};

struct UserPreferences {
  std::uint32_t uid = 0;
  std::int32_t user_value = -1;
  std::uint16_t flags = 0;

  bool has(UserPreferenceFlag flag) const { return HasPreferenceBit(flags, flag); }
  void set(UserPreferenceFlag flag, bool on) { SetPreferenceBit(flags, flag, on); }
};

// The record of a user, made from the global preferences on first use; the
// pointer stays valid for the life of the process. Safe from any thread.
// Only for the service role: called while the command-line bit is set, it
// logs why and aborts through the assertion procedure.
UserPreferences* get_user_preferences(std::uint32_t uid);

// Sets the user's value, making the record if need be; 0 changes nothing
// and makes no record.
void SetUserPreferencesValue(std::uint32_t uid, std::int32_t value);

// The effective user id of a process, or 0xFFFFFFFF (logged, with the
// process named) when it cannot be read.
std::uint32_t UidForPid(pid_t pid);
