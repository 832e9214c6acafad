// The descriptor limit of a process, from /proc/PID/limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace xrk {

struct DescriptorLimit {
  std::optional<std::uint64_t> soft;  // nothing: unlimited
  std::optional<std::uint64_t> hard;
  bool operator==(const DescriptorLimit&) const = default;
};

// The "Max open files" line; nothing when the text has none or it is
// malformed.
std::optional<DescriptorLimit> ParseDescriptorLimit(std::string_view limitsText);

}  // namespace xrk
