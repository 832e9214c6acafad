#include "platform/lorntag/KxaSettings.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/sys/Bundle.h"

namespace {

// Settings files are a handful of lines; anything larger is not one.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::string_view kYes[] = {"1", "true", "yes"};

std::optional<std::string> ValueOf(const char* path, std::string_view key) {
  StatusOr<sys::KeyValues> keys = sys::ReadTrustedKeyValueFile(path, kMaxSettingsBytes);
  if (!keys) return std::nullopt;
  auto it = keys->find(key);
  if (it == keys->end()) return std::nullopt;
  return it->second;
}

bool SettingIsYes(std::string_view key) {
  std::optional<std::string> value = ValueOf(kKxaSettingsPath, key);
  if (!value) return false;
  for (std::string_view yes : kYes) {
    if (*value == yes) return true;
  }
  return false;
}

// A number only when the whole text is a finite one: a NaN percentage
// would compare as if it were no limit at all.
KxaTaskingValue ParseTaskingValue(const std::string& text) {
  double number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (!text.empty() && error == std::errc() && stop == end && std::isfinite(number)) return number;
  return text;
}

}  // namespace

const KxaSystemConfiguration& KxaSystemConfiguration::sharedInstance() {
  static const KxaSystemConfiguration instance;
  return instance;
}

bool KxaSystemConfiguration::optIn3rdParty() const {
  return SettingIsYes(kKxaSettingOptIn3rdParty);
}

bool SharebackEnabled() {
  return SettingIsYes(kKxaSettingShareback);
}

std::optional<KxaTaskingValue> KxaGetQKTaskingValue(const std::string& key) {
  std::optional<std::string> text = ValueOf(kKxaTaskingPath, key);
  if (!text) return std::nullopt;
  return ParseTaskingValue(*text);
}
