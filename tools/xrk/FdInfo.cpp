/*
 * Turns the text of an fdinfo entry into key and value pairs and a list of epoll targets.
 * ParseFdInfo sorts the lines into the two, and the FdInfo methods then search the pairs from the
 * front and convert on request.
 */
#include "tools/xrk/FdInfo.h"

#include "tools/toolkit/Text.h"

namespace xrk {
namespace {

using toolkit::ParseWhole;
using toolkit::Trim;

// The value after "key:" in a line of blank-separated "key: value" or
// "key:value" pairs, such as "tfd:        5 events:       19 data: 5  pos:0 ino:807".
std::optional<std::string_view> PairValue(std::string_view line, std::string_view key) {
  std::size_t at = 0;
  while ((at = line.find(key, at)) != std::string_view::npos) {
    // Only a whole key counts: looking for "ino" in "xino:8 ino:7", the match at 1 follows an x,
    // so the search goes on to the one at 7.
    bool wordStart = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
    std::size_t after = at + key.size();
    if (wordStart && after < line.size() && line[after] == ':') {
      std::string_view rest = line.substr(after + 1);
      return toolkit::NextWord(rest);
    }
    at = after;
  }
  return std::nullopt;
}

// The kernel prints the target in decimal, events, data and inode in hex.
std::optional<EpollTarget> ParseEpollLine(std::string_view line) {
  EpollTarget target;
  auto fd = PairValue(line, "tfd");
  auto events = PairValue(line, "events");
  if (!fd || !events || !ParseWhole(*fd, target.fd) || !ParseWhole(*events, target.events, 16)) {
    return std::nullopt;
  }
  // data and ino may be missing and then stay 0, but a malformed one drops the whole target.
  if (auto data = PairValue(line, "data"); data && !ParseWhole(*data, target.data, 16)) return std::nullopt;
  if (auto inode = PairValue(line, "ino"); inode && !ParseWhole(*inode, target.inode, 16))
    return std::nullopt;
  return target;
}

}  // namespace

std::optional<std::string_view> FdInfo::field(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<unsigned> FdInfo::flags() const {
  auto text = field("flags");
  unsigned value = 0;
  if (!text || !ParseWhole(*text, value, 8)) return std::nullopt;
  return value;
}

FdInfo ParseFdInfo(std::string_view text) {
  FdInfo info;
  toolkit::ForEachLine(text, [&](std::string_view line) {
    // Taken out before the split below, which would store the line as one field named tfd.
    if (line.starts_with("tfd:")) {
      if (auto target = ParseEpollLine(line)) info.epollTargets.push_back(*target);
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    // Splitting at the first colon keeps later pairs in the value: "inotify wd:1 ino:5" gives the
    // key "inotify wd". Repeated keys are all kept.
    info.fields.emplace_back(std::string(Trim(line.substr(0, colon))),
                             std::string(Trim(line.substr(colon + 1))));
  });
  return info;
}

}  // namespace xrk
