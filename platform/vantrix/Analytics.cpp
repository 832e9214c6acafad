/*
 * Appends analytics events as JSON lines to a spool file, but only events the collector has
 * listed. The first query decides, once per process, whether the directories above the spool can
 * be relied on and which events are collected; later queries read that shared result. A send asks
 * it first, so for an event that is not collected no payload is built and the spool is not opened.
 * Otherwise it builds the line, checks directories and file anew, and appends.
 */
#include "platform/vantrix/Analytics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <type_traits>

#include "platform/sys/Bundle.h"
#include "platform/sys/JsonText.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"
#include "platform/sys/TrustedPath.h"

namespace vantrix {

namespace {

// The collector's list is a few lines; anything larger is not one.
constexpr std::size_t kCollectedMaxBytes = 64 * 1024;
constexpr std::string_view kCollectedValues[] = {"1", "true", "yes"};
// The spool holds what processes were doing: for the collector alone.
constexpr mode_t kSpoolMode = 0600;

// Compared exactly, so True or YES does not count.
bool IsCollectedValue(std::string_view value) {
  for (std::string_view yes : kCollectedValues) {
    if (value == yes) return true;
  }
  return false;
}

struct Binding {
  bool present = false;
  std::set<std::string, std::less<>> collected;
};

const Binding& TheBinding() {
  // Initialized once even when threads race, and never freed, so it stays usable while the process
  // exits.
  static const Binding* binding = [] {
    auto* made = new Binding;
    made->present = sys::CheckTrustedParents(kVantrixSpoolPath).ok();
    if (!made->present) return made;
    StatusOr<sys::KeyValues> list = sys::ReadTrustedKeyValueFile(kVantrixCollectedPath, kCollectedMaxBytes);
    // An unreadable list leaves the framework present with no event collected.
    if (!list) return made;
    for (const auto& [event, value] : *list) {
      if (IsCollectedValue(value)) made->collected.insert(event);
    }
    return made;
  }();
  return *binding;
}

Status AppendToSpool(const std::string& line) {
  if (Status parents = sys::CheckTrustedParents(kVantrixSpoolPath); !parents) return parents;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails instead.
  ScopedFd fd(::open(kVantrixSpoolPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     kSpoolMode));
  if (!fd) return Status::FromErrno("open", kVantrixSpoolPath);
  struct stat st;
  // Looks at the opened file rather than the path, which could name something else by now.
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("fstat", kVantrixSpoolPath);
  if (!S_ISREG(st.st_mode) || !sys::TrustedEntry(st)) {
    return Status::Error("untrusted spool", kVantrixSpoolPath, EPERM);
  }
  // One write, so lines of concurrent senders never interleave.
  ssize_t written = ::write(fd.get(), line.data(), line.size());
  if (written < 0) return Status::FromErrno("write", kVantrixSpoolPath);
  // Bytes already appended stay in the spool; the rest of the line is not retried.
  if (static_cast<std::size_t>(written) != line.size()) {
    return Status::Error("short write", kVantrixSpoolPath, EIO);
  }
  return Status::Ok();
}

}  // namespace

bool AnalyticsIsPresent() {
  return TheBinding().present;
}

bool AnalyticsIsEventUsed(std::string_view eventName) {
  const Binding& binding = TheBinding();
  return binding.present && binding.collected.find(eventName) != binding.collected.end();
}

Status AnalyticsSendEventLazy(std::string_view eventName, const AnalyticsPayloadBuilder& builder) {
  if (!AnalyticsIsEventUsed(eventName)) return Status::Ok();
  return AppendToSpool(AnalyticsEventLine(eventName, builder()));
}

// An event boot with the unsigned number 3 under n gives {"event":"boot","payload":{"n":3}} and a
// newline.
std::string AnalyticsEventLine(std::string_view eventName, const AnalyticsPayload& payload) {
  std::string line = "{\"event\":";
  sys::AppendJsonString(line, eventName);
  line += ",\"payload\":{";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i > 0) line += ',';
    sys::AppendJsonString(line, payload[i].first);
    line += ':';
    std::visit(
        [&line](const auto& value) {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            sys::AppendJsonString(line, value);
          } else {
            sys::AppendJsonNumber(line, value);
          }
        },
        payload[i].second);
  }
  line += "}}\n";
  return line;
}

}  // namespace vantrix
