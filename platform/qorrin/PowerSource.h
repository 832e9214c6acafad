// Where the machine draws its power from, as /sys/class/power_supply says:
// on mains when a supply of type Mains (or USB) is online, on battery when a
// battery discharges with no mains online, unknown when the machine has no
// supplies to tell (a server, a virtual machine).
#pragma once

#include <cstdint>
#include <string>

#include "platform/calyxon/KvMicrokestromRecord.h"

namespace qorrin {

KvPowerSource ReadPowerSource(const std::string& root = "/sys/class/power_supply");

// The power source, read again at most every few seconds: every sample
// carries it, and the answer changes rarely.
class PowerSourceWatch {
 public:
  explicit PowerSourceWatch(std::string root = "/sys/class/power_supply") : root_(std::move(root)) {}
  KvPowerSource current();

 private:
  std::string root_;
  KvPowerSource source_ = KvPowerSource::kUnknown;
  std::int64_t readAtNs_ = -1;
};

}  // namespace qorrin
