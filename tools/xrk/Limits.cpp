/*
 * Finds the open files line in the limits text and reads its first two words as soft and hard
 * limit.
 */
#include "tools/xrk/Limits.h"

#include "tools/toolkit/Text.h"

namespace xrk {
namespace {

constexpr std::string_view kOpenFilesLabel = "Max open files";

// "unlimited" or a decimal count; false for anything else.
bool ParseLimitValue(std::string_view word, std::optional<std::uint64_t>& value) {
  if (word == "unlimited") {
    value.reset();
    return true;
  }
  std::uint64_t number = 0;
  if (!toolkit::ParseWhole(word, number)) return false;
  value = number;
  return true;
}

}  // namespace

std::optional<DescriptorLimit> ParseDescriptorLimit(std::string_view limitsText) {
  std::optional<DescriptorLimit> found;
  bool seen = false;
  toolkit::ForEachLine(limitsText, [&](std::string_view line) {
    if (seen || !line.starts_with(kOpenFilesLabel)) return;
    // Set before parsing, so a malformed first line ends the search instead of a later one being
    // taken.
    seen = true;
    std::string_view rest = line.substr(kOpenFilesLabel.size());
    DescriptorLimit limit;
    // The words are consumed in order, soft then hard: "1024 unlimited files" gives 1024 and no
    // hard value.
    if (ParseLimitValue(toolkit::NextWord(rest), limit.soft) &&
        ParseLimitValue(toolkit::NextWord(rest), limit.hard)) {
      found = limit;
    }
  });
  return found;
}

}  // namespace xrk
