// The system log of the platform, on Linux syslog(3).
//
// One SystemLog per (subsystem, category); the object lives for the whole
// process. Sending never fails visibly: with no log socket (/dev/log absent)
// the message is simply dropped, which is how the system log behaves when no
// one collects it.
//
// Signposts mark where an interval begins and ends, or one moment, on a
// category's log. Each is one line of that log: "signpost", its type, name
// and id, then the message. Their formats carry the annotations of the
// structured log ("%{public,name=pid}u"), which say how a collector may show
// a value; the line is a plain text, so the annotations are dropped when it is
// rendered and the same arguments always give the same text.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace oslog {

enum class LogType : std::uint8_t { kDebug, kInfo, kDefault, kError, kFault };

enum class SignpostType : std::uint8_t { kBegin, kEnd, kEvent };

// Ties the end of an interval to its begin.
using SignpostId = std::uint64_t;
// The id of signposts of which only one interval runs at a time.
inline constexpr SignpostId kSignpostIdExclusive = ~SignpostId{0};

// The root-owned settings of the log. The key kLogConfigDisableSignposts lists,
// separated by commas or blanks, "subsystem:category" pairs (or a whole
// "subsystem") whose signposts are not sent. A file anyone but root could have
// written says nothing.
inline constexpr char kLogConfigPath[] = "/etc/quennet/oslog.conf";
inline constexpr char kLogConfigDisableSignposts[] = "disable_signposts";

// One value for a placeholder of a signpost format. An absent string prints
// "(null)".
class SignpostArgument {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t, double, std::optional<std::string_view>>;

  template <std::signed_integral T>
  SignpostArgument(T value) : value_(static_cast<std::int64_t>(value)) {}  // NOLINT: implicit by design
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) SignpostArgument(T value)
      : value_(static_cast<std::uint64_t>(value)) {}         // NOLINT: implicit by design
  SignpostArgument(double value) : value_(value) {}          // NOLINT: implicit by design
  SignpostArgument(std::string_view text) : value_(text) {}  // NOLINT: implicit by design
  SignpostArgument(const std::optional<std::string>& text)   // NOLINT: implicit by design
      : value_(text ? std::optional<std::string_view>(*text) : std::nullopt) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// The message of a signpost: the format with its annotations dropped
// ("%{public}s" is "%s"), "%@" taking a string, the other conversions
// printf's (flags, width, precision; length modifiers are implied by the
// argument). A format whose placeholders do not match the arguments in count
// or kind is a broken invariant: the formats are the program's own.
std::string RenderSignpostMessage(std::string_view format, std::span<const SignpostArgument> arguments);

class SystemLog {
 public:
  // The shared handle for a subsystem and category. Always answers a handle.
  static SystemLog& forCategory(std::string_view subsystem, std::string_view category);

  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Whether messages of this type reach the log (setlogmask decides).
  bool typeEnabled(LogType type) const;
  // Sends one message; the text is sent as it stands, never as a format.
  void send(LogType type, std::string_view text) const;

  // Whether signposts of this category are sent: unless kLogConfigPath
  // disables them. The settings are read once per process, on the first ask
  // of any handle, so asking again costs nothing.
  bool signpostsEnabled() const;
  // Sends one signpost, as a line of the default type:
  // "signpost TYPE name=NAME id=ID MESSAGE", the type "begin", "end" or
  // "event", the id "exclusive" or decimal, the message rendered by
  // RenderSignpostMessage. Callers ask signpostsEnabled first.
  void sendSignpost(SignpostType type, std::string_view name, SignpostId id, std::string_view format,
                    std::span<const SignpostArgument> arguments) const;

  std::string_view subsystem() const { return subsystem_; }
  std::string_view category() const { return category_; }

 private:
  enum class Signposts : std::uint8_t { kUnknown, kEnabled, kDisabled };

  SystemLog(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}

  std::string subsystem_;
  std::string category_;
  mutable std::atomic<Signposts> signposts_{Signposts::kUnknown};
};

// The syslog priority a type is sent with (debug, info, notice, err, crit).
int SyslogPriority(LogType type);

}  // namespace oslog
