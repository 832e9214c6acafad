// The system log of the platform, on Linux syslog(3).
//
// One SystemLog per (subsystem, category); the object lives for the whole
// process. Sending never fails visibly: with no log socket (/dev/log absent)
// the message is simply dropped, which is how the system log behaves when no
// one collects it.
#pragma once

#include <cstdint>
#include <string_view>

namespace oslog {

enum class LogType : std::uint8_t { kDebug, kInfo, kDefault, kError, kFault };

class SystemLog {
 public:
  // The shared handle for a subsystem and category. Always answers a handle.
  static SystemLog& forCategory(std::string_view subsystem, std::string_view category);

  // Whether messages of this type reach the log (setlogmask decides).
  bool typeEnabled(LogType type) const;
  // Sends one message; the text is sent as it stands, never as a format.
  void send(LogType type, std::string_view text) const;

  std::string_view subsystem() const { return subsystem_; }
  std::string_view category() const { return category_; }

 private:
  SystemLog(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}
  std::string_view subsystem_;
  std::string_view category_;
};

// The syslog priority a type is sent with (debug, info, notice, err, crit).
int SyslogPriority(LogType type);

}  // namespace oslog
