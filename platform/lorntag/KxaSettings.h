// The user's sharing choices and the remote tasking values, as the crash-log
// service keeps them: "key=value" lines in root-owned files under
// /var/db/lorntag (sys::ReadTrustedKeyValueFile). A file that is absent or
// that anyone but root could have written says nothing, so no one can opt a
// machine into sharing or retask its reporting. Each call reads the file
// afresh, so a changed choice counts from the next call; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

inline constexpr char kKxaSettingsPath[] = "/var/db/lorntag/settings.conf";
inline constexpr char kKxaTaskingPath[] = "/var/db/lorntag/tasking.conf";

// Keys of settings.conf; each is YES only for the value "1", "true" or "yes".
inline constexpr char kKxaSettingOptIn3rdParty[] = "opt_in_3rd_party";
inline constexpr char kKxaSettingShareback[] = "shareback_enabled";

class KxaSystemConfiguration {
 public:
  static const KxaSystemConfiguration& sharedInstance();
  // The user's choice to share crash data with the makers of other apps.
  bool optIn3rdParty() const;

 private:
  KxaSystemConfiguration() = default;
};

// Whether the user shares usage data with app developers.
bool SharebackEnabled();

// A tasking value: a number when its text is wholly a finite number ("12.5",
// "1e3"), else the text as it stands ("12x", "nan", "inf").
using KxaTaskingValue = std::variant<double, std::string>;

// The value tasking.conf gives the key; none when the key or a trusted file
// is absent.
std::optional<KxaTaskingValue> KxaGetQKTaskingValue(const std::string& key);
