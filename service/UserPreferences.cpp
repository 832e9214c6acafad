/*
 * Keeps one preference record per user id and finds the user id behind a pid. A lookup takes the
 * lock, and on a miss makes the record and derives its gather bits from the global preferences
 * before handing out the pointer. The bits are worked out that one time, so a later change to the
 * global preferences does not reach a record that already exists. The pid lookup stands apart: it
 * parses the process's status file under /proc and touches no record.
 */
#include "service/UserPreferences.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/Assert.h"
#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "platform/sys/TextFile.h"

namespace {

// The value of (uid_t)-1, which no real user has; 0 could not serve, as it is root.
constexpr std::uint32_t kNoUid = 0xFFFFFFFF;

// Guards the map and the pointer to it. It is held until a new record is filled, so no other
// thread is handed a half-filled one.
std::mutex user_preferences_lock;
// Made on first use and never destroyed: it owns every record, and a record
// handed out stays valid while other threads run during exit.
std::map<std::uint32_t, std::unique_ptr<UserPreferences>>* user_preferences_dict = nullptr;

void FillUserPreferences(UserPreferences& prefs) {
  const GlobalPreferences& g = global_preferences;
  const std::uint32_t uid = prefs.uid;
  prefs.user_value = -1;
  // Replaces the whole flag set, so the present-UI, requested and throttle bits read below are all
  // clear. Hang and spin gathering therefore follow the global submit bits alone, and the
  // short-spin bit ends up off. With only kPrefSubmitHangs and kPrefSubmitSpins set globally,
  // flags end as 8 + 256 + 512 = 776.
  prefs.flags = kUserServerMode;
  Log(LogLevel::kInfo, "UID %d: Present UI:%d due to server mode:%d admin:%d", uid, prefs.has(kUserPresentUi),
      prefs.has(kUserServerMode), prefs.has(kUserAdmin));
  Log(LogLevel::kDebug, "UID %d: User requested spins:%d hangs:%d unavilable on this platform", uid,
      prefs.has(kUserRequestedSpins), prefs.has(kUserRequestedHangs));
  prefs.set(kUserGatherHangs,
            prefs.has(kUserPresentUi) || g.has(kPrefSubmitHangs) || prefs.has(kUserRequestedHangs));
  Log(LogLevel::kInfo, "UID %d: Gather samples for hangs:%d due to present:%d submit:%d user requested:%d",
      uid, prefs.has(kUserGatherHangs), prefs.has(kUserPresentUi), g.has(kPrefSubmitHangs),
      prefs.has(kUserRequestedHangs));
  prefs.set(kUserGatherSpins, g.has(kPrefSubmitSpins) || prefs.has(kUserRequestedSpins));
  Log(LogLevel::kInfo, "UID %d: Gather samples for spins:%d due to submit:%d user requested:%d", uid,
      prefs.has(kUserGatherSpins), g.has(kPrefSubmitSpins), prefs.has(kUserRequestedSpins));
  prefs.set(kUserGatherStuckApps,
            g.has(kPrefInternal) && (g.has(kPrefSubmitSpins) || prefs.has(kUserRequestedSpins)));
  Log(LogLevel::kInfo,
      "UID %d: Gather samples for stuck apps:%d due to internal:%d submit:%d user requested:%d", uid,
      prefs.has(kUserGatherStuckApps), g.has(kPrefInternal), g.has(kPrefSubmitSpins),
      prefs.has(kUserRequestedSpins));
  prefs.set(kUserGatherServiceWatchdog, g.has(kPrefSubmitServiceWatchdog));
  Log(LogLevel::kInfo, "UID %d: Gather samples for service watchdog:%d due to submit:%d", uid,
      prefs.has(kUserGatherServiceWatchdog), g.has(kPrefSubmitServiceWatchdog));
  prefs.set(kUserDontThrottleShortSpins,
            prefs.has(kUserThrottlePrefIsset) && prefs.has(kUserThrottlePrefValue));
  Log(LogLevel::kInfo, "UID %d: Don't throttle short spin reports:%d due to pref isset:%d value:%d", uid,
      prefs.has(kUserDontThrottleShortSpins), prefs.has(kUserThrottlePrefIsset),
      prefs.has(kUserThrottlePrefValue));
}

// The effective id is the second field of the "Uid:" line.
std::optional<std::uint32_t> EffectiveUidOf(const std::string& status) {
  // The newline ties the match to the start of a line, so a process name containing "Uid:" is not
  // taken for the field. The 5 below skips the newline and those four characters. From "Uid: 1000
  // 0 0 0" the 1000 is passed over and 0 returned.
  std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* cursor = status.c_str() + at + 5;
  char* end = nullptr;
  (void)std::strtoul(cursor, &end, 10);
  if (end == cursor) return std::nullopt;
  cursor = end;
  unsigned long effective = std::strtoul(cursor, &end, 10);
  // strtoul also gives 0 when it finds no digits, which would read as root; an end pointer that
  // has not moved tells that case from a real 0.
  if (end == cursor) return std::nullopt;
  return static_cast<std::uint32_t>(effective);
}

}  // namespace

UserPreferences* get_user_preferences(std::uint32_t uid) {
  if (global_preferences.command_line()) {
    HV_ASSERT_FAIL(-1, "%s: Getting prefs for user %d as command-line", "!global_preferences.command_line",
                   static_cast<int>(uid));
  }
  std::lock_guard lock(user_preferences_lock);
  if (user_preferences_dict == nullptr) {
    user_preferences_dict = new std::map<std::uint32_t, std::unique_ptr<UserPreferences>>();
  }
  // For a new uid this inserts an empty pointer, which is then filled through the same reference.
  // Each record has its own heap allocation, so adding users does not move the ones already handed
  // out.
  std::unique_ptr<UserPreferences>& slot = (*user_preferences_dict)[uid];
  if (slot) return slot.get();
  slot = std::make_unique<UserPreferences>();
  slot->uid = uid;
  Log(LogLevel::kDebug, "Initializing prefs for user %d", static_cast<int>(uid));
  FillUserPreferences(*slot);
  return slot.get();
}

void SetUserPreferencesValue(std::uint32_t uid, std::int32_t value) {
  if (value == 0) return;
  get_user_preferences(uid)->user_value = value;
}

std::uint32_t UidForPid(pid_t pid) {
  // Cleared so that an error left by an earlier call is not reported as this one's.
  errno = 0;
  std::optional<std::string> status =
      pid < 0 ? std::nullopt : sys::ReadTextFile("/proc/" + std::to_string(pid) + "/status");
  std::optional<std::uint32_t> uid = status ? EffectiveUidOf(*status) : std::nullopt;
  if (uid) return *uid;
  // A negative pid reads no file, so errno is still 0 here and the message names ESRCH.
  int error = errno != 0 ? errno : ESRCH;
  LogPid(LogLevel::kError, pid, "Unable to get uid: %d (%s)", error, std::strerror(error));
  return kNoUid;
}
