#include "platform/oslog/SystemLog.h"

#include <syslog.h>

#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>

namespace oslog {

namespace {

struct Registry {
  std::mutex lock;
  // Deque keeps element addresses stable as handles are added.
  std::deque<std::pair<std::string, std::string>> names;
  std::deque<SystemLog> logs;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every static destructor
  return *registry;
}

void OpenOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::openlog("halvork", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
}

}  // namespace

int SyslogPriority(LogType type) {
  static constexpr std::array<int, 5> kPriorities = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_ERR, LOG_CRIT};
  return kPriorities[static_cast<std::size_t>(type)];
}

SystemLog& SystemLog::forCategory(std::string_view subsystem, std::string_view category) {
  OpenOnce();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (SystemLog& log : registry.logs) {
    if (log.subsystem_ == subsystem && log.category_ == category) return log;
  }
  auto& names = registry.names.emplace_back(std::string(subsystem), std::string(category));
  registry.logs.push_back(SystemLog(names.first, names.second));
  return registry.logs.back();
}

bool SystemLog::typeEnabled(LogType type) const {
  int saved = errno;
  int mask = ::setlogmask(0);
  errno = saved;
  return (mask & LOG_MASK(SyslogPriority(type))) != 0;
}

void SystemLog::send(LogType type, std::string_view text) const {
  int saved = errno;
  ::syslog(SyslogPriority(type), "[%.*s:%.*s] %.*s", static_cast<int>(subsystem_.size()), subsystem_.data(),
           static_cast<int>(category_.size()), category_.data(), static_cast<int>(text.size()), text.data());
  errno = saved;
}

}  // namespace oslog
