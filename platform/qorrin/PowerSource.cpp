/*
 * Scans the supply directories under a root, folds what their type, online and status files say
 * into one power source, and keeps that answer between scans.
 */
#include "platform/qorrin/PowerSource.h"

#include <dirent.h>

#include <memory>
#include <optional>

#include "platform/dispatch/Time.h"
#include "platform/kestrom/ProcFs.h"

namespace qorrin {

namespace {

constexpr std::int64_t kRereadNs = 5'000'000'000;

// Sysfs values end in a newline, which would make the comparisons with "1" or "Discharging" fail.
std::optional<std::string> ReadLine(const std::string& path) {
  std::optional<std::string> text = kestrom::ReadSmallFile(path.c_str());
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

}  // namespace

KvPowerSource ReadPowerSource(const std::string& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return KvPowerSource::kUnknown;
  bool mainsOnline = false;
  bool discharging = false;
  while (dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string supply = root + "/" + name + "/";
    // A type that can't be read becomes "", which matches neither kind, so the entry counts for
    // nothing.
    const std::string type = ReadLine(supply + "type").value_or("");
    if (type == "Mains" || type == "USB") {
      mainsOnline = mainsOnline || ReadLine(supply + "online").value_or("0") == "1";
    } else if (type == "Battery") {
      discharging = discharging || ReadLine(supply + "status").value_or("") == "Discharging";
    }
  }
  // Mains is tested first: an online adapter beside a battery that still discharges gives kAC.
  if (mainsOnline) return KvPowerSource::kAC;
  if (discharging) return KvPowerSource::kBattery;
  return KvPowerSource::kUnknown;
}

KvPowerSource PowerSourceWatch::current() {
  const std::int64_t now = dispatch::Now();
  // readAtNs_ starts at -1, so the first call scans whatever the clock says.
  if (readAtNs_ < 0 || now - readAtNs_ >= kRereadNs) {
    source_ = ReadPowerSource(root_);
    readAtNs_ = now;
  }
  return source_;
}

}  // namespace qorrin
