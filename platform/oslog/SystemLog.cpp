/*
 * Hands out one shared handle per subsystem and category from a locked registry, and sends their
 * messages through the process's single syslog connection. A signpost is put together as one line,
 * its message rendered by walking the format and pairing each conversion with the next argument,
 * and then goes out through send like other messages. The list of disabled signposts is read once
 * for all handles, and each handle caches its own verdict. sendSignpost does not consult that
 * verdict, so callers ask signpostsEnabled first.
 */
#include "platform/oslog/SystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sys/Bundle.h"
#include "platform/sys/Check.h"

namespace oslog {

namespace {

// The lock covers finding and adding handles. Using a handle needs no lock: its names do not
// change after construction and its cached verdict is atomic.
struct Registry {
  std::mutex lock;
  // Handles are never freed, so the references handed out stay valid.
  std::deque<std::unique_ptr<SystemLog>> logs;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives every static destructor
  return *registry;
}

void OpenOnce() {
  static std::once_flag once;
  // openlog may keep the pointer it is given instead of a copy, so the name must outlive the call,
  // as a literal does.
  std::call_once(once, [] { ::openlog("halvork", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
}

// The settings file is a few lines; anything larger is not one.
constexpr std::size_t kLogConfigMaxBytes = 64 * 1024;
constexpr std::string_view kListSeparators = ", \t";

// What kLogConfigDisableSignposts names, read once: the log settings are
// the machine's, not the caller's, and signposts are asked for on hot paths.
const std::vector<std::string>& SignpostsDisabled() {
  static const std::vector<std::string>* disabled = [] {
    auto* names = new std::vector<std::string>;
    StatusOr<sys::KeyValues> config = sys::ReadTrustedKeyValueFile(kLogConfigPath, kLogConfigMaxBytes);
    // Without a usable file the list stays empty, which leaves signposts enabled.
    if (!config) return names;
    auto it = config->find(kLogConfigDisableSignposts);
    if (it == config->end()) return names;
    std::string_view list = it->second;
    // For ", a:b c" the first round drops ", ", takes "a:b" and leaves " c"; the second takes "c".
    // The min turns "no separator found" into the end of the list. Names are copied because config
    // dies with this lambda.
    while (!list.empty()) {
      std::size_t start = list.find_first_not_of(kListSeparators);
      if (start == std::string_view::npos) break;
      list.remove_prefix(start);
      std::size_t end = std::min(list.find_first_of(kListSeparators), list.size());
      names->emplace_back(list.substr(0, end));
      list.remove_prefix(end);
    }
    return names;
  }();
  return *disabled;
}

// Indexed by SignpostType, so the order must match the enum.
constexpr std::array<std::string_view, 3> kSignpostTypeWords = {"begin", "end", "event"};

// One printf conversion of a signpost format, without its length modifier.
struct Conversion {
  std::string spec;  // "%", flags, width and precision
  char letter = 0;
};

// Reads the conversion that follows a '%' at format[at], skipping an
// annotation in braces and any length modifier; at ends after it.
Conversion ReadConversion(std::string_view format, std::size_t& at) {
  // After the '%' of "%{public}-5llu" this skips "{public}", collects "%-5", drops "ll" and ends
  // with the letter 'u'.
  Conversion conversion{"%", 0};
  if (at < format.size() && format[at] == '{') {
    std::size_t close = format.find('}', at);
    HV_CHECK(close != std::string_view::npos, "unclosed annotation in signpost format \"%.*s\"",
             static_cast<int>(format.size()), format.data());
    at = close + 1;
  }
  // '*' is not among these, so in "%*d" it becomes the letter and AppendArgument refuses it: a
  // width cannot come from an argument.
  constexpr std::string_view kSpecBytes = "-+ #0123456789.";
  constexpr std::string_view kLengthBytes = "hljztLq";
  while (at < format.size() && kSpecBytes.find(format[at]) != std::string_view::npos)
    conversion.spec += format[at++];
  while (at < format.size() && kLengthBytes.find(format[at]) != std::string_view::npos) ++at;
  HV_CHECK(at < format.size(), "signpost format \"%.*s\" ends inside a conversion",
           static_cast<int>(format.size()), format.data());
  conversion.letter = format[at++];
  return conversion;
}

template <typename... T>
void AppendFormatted(std::string& out, const std::string& spec, T... values) {
  // The first call only measures. For "-42" after 10 bytes, out grows to 14 to hold the terminator
  // snprintf writes, then shrinks to 13. The values must have the types spec names, which the
  // caller ensures.
  int length = std::snprintf(nullptr, 0, spec.c_str(), values...);
  HV_CHECK(length >= 0, "signpost conversion \"%s\" cannot be formatted", spec.c_str());
  std::size_t used = out.size();
  out.resize(used + static_cast<std::size_t>(length) + 1);
  std::snprintf(out.data() + used, static_cast<std::size_t>(length) + 1, spec.c_str(), values...);
  out.resize(used + static_cast<std::size_t>(length));
}

// Appends one argument under its conversion; the kinds must agree.
void AppendArgument(std::string& out, const Conversion& conversion, const SignpostArgument& argument) {
  const SignpostArgument::Value& value = argument.value();
  const std::int64_t* asSigned = std::get_if<std::int64_t>(&value);
  const std::uint64_t* asUnsigned = std::get_if<std::uint64_t>(&value);
  switch (conversion.letter) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      HV_CHECK(asSigned || asUnsigned, "signpost conversion %%%c takes an integer", conversion.letter);
      // The format's own length modifier is gone, so "ll" can be set to match the long long casts
      // below.
      std::string spec = conversion.spec + "ll" + conversion.letter;
      // Each conversion reads its own signedness, as printf would.
      if (conversion.letter == 'd' || conversion.letter == 'i') {
        AppendFormatted(out, spec,
                        asSigned ? static_cast<long long>(*asSigned) : static_cast<long long>(*asUnsigned));
      } else {
        // A signed -1 under %u prints 18446744073709551615, whatever the width of the caller's
        // integer, since it was widened to 64 bits.
        AppendFormatted(out, spec,
                        asSigned ? static_cast<unsigned long long>(*asSigned)
                                 : static_cast<unsigned long long>(*asUnsigned));
      }
      return;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      const double* number = std::get_if<double>(&value);
      HV_CHECK(number != nullptr, "signpost conversion %%%c takes a double", conversion.letter);
      AppendFormatted(out, conversion.spec + conversion.letter, *number);
      return;
    }
    case 's':
    case '@': {
      const auto* text = std::get_if<std::optional<std::string_view>>(&value);
      HV_CHECK(text != nullptr, "signpost conversion %%%c takes a string", conversion.letter);
      // A string_view need not end in a zero byte, which %s relies on, hence the copy.
      std::string owned = *text ? std::string(**text) : std::string("(null)");
      AppendFormatted(out, conversion.spec + "s", owned.c_str());
      return;
    }
    default:
      HV_FATAL("signpost conversion %%%c is not one signposts use", conversion.letter);
  }
}

}  // namespace

int SyslogPriority(LogType type) {
  // Indexed by LogType: a new type needs its entry at the same position.
  static constexpr std::array<int, 5> kPriorities = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_ERR, LOG_CRIT};
  return kPriorities[static_cast<std::size_t>(type)];
}

std::string RenderSignpostMessage(std::string_view format, std::span<const SignpostArgument> arguments) {
  std::string out;
  std::size_t next = 0;
  // No step in the loop header, because each branch moves at by its own amount, ReadConversion
  // through its reference. "pid %{public}u: 5%%" with 42 gives "pid 42: 5%", and "%%" uses up no
  // argument.
  for (std::size_t at = 0; at < format.size();) {
    char c = format[at++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (at < format.size() && format[at] == '%') {
      out += '%';
      ++at;
      continue;
    }
    Conversion conversion = ReadConversion(format, at);
    HV_CHECK(next < arguments.size(), "signpost format \"%.*s\" wants more than %zu arguments",
             static_cast<int>(format.size()), format.data(), arguments.size());
    AppendArgument(out, conversion, arguments[next++]);
  }
  HV_CHECK(next == arguments.size(), "signpost format \"%.*s\" takes %zu arguments, given %zu",
           static_cast<int>(format.size()), format.data(), next, arguments.size());
  return out;
}

SystemLog& SystemLog::forCategory(std::string_view subsystem, std::string_view category) {
  OpenOnce();
  Registry& registry = TheRegistry();
  // Held over both search and insertion, so two threads asking for the same new pair get the same
  // handle.
  std::lock_guard<std::mutex> guard(registry.lock);
  for (const std::unique_ptr<SystemLog>& log : registry.logs) {
    if (log->subsystem_ == subsystem && log->category_ == category) return *log;
  }
  // The constructor is private, which rules out make_unique.
  registry.logs.push_back(std::unique_ptr<SystemLog>(new SystemLog(subsystem, category)));
  return *registry.logs.back();
}

bool SystemLog::typeEnabled(LogType type) const {
  int saved = errno;
  // A mask of 0 changes nothing and returns the current one.
  int mask = ::setlogmask(0);
  errno = saved;
  return (mask & LOG_MASK(SyslogPriority(type))) != 0;
}

void SystemLog::send(LogType type, std::string_view text) const {
  // Logging often happens amid error handling, so the caller's errno is kept across syslog.
  int saved = errno;
  ::syslog(SyslogPriority(type), "[%.*s:%.*s] %.*s", static_cast<int>(subsystem_.size()), subsystem_.data(),
           static_cast<int>(category_.size()), category_.data(), static_cast<int>(text.size()), text.data());
  errno = saved;
}

bool SystemLog::signpostsEnabled() const {
  // Relaxed order is enough: the verdict guards no other data, and threads that race here work out
  // the same answer from a list that no longer changes.
  Signposts known = signposts_.load(std::memory_order_relaxed);
  if (known == Signposts::kUnknown) {
    int saved = errno;
    const std::vector<std::string>& disabled = SignpostsDisabled();
    // Matches are exact: "a.b:net" turns off one category, "a.b" every category of that subsystem,
    // but not those of "a.b.c".
    std::string pair = subsystem_ + ":" + category_;
    bool off = std::find(disabled.begin(), disabled.end(), pair) != disabled.end() ||
               std::find(disabled.begin(), disabled.end(), subsystem_) != disabled.end();
    errno = saved;
    known = off ? Signposts::kDisabled : Signposts::kEnabled;
    signposts_.store(known, std::memory_order_relaxed);
  }
  return known == Signposts::kEnabled;
}

void SystemLog::sendSignpost(SignpostType type, std::string_view name, SignpostId id, std::string_view format,
                             std::span<const SignpostArgument> arguments) const {
  // A begin with id 7 reads "signpost begin name=load id=7 " and then the message; send puts
  // "[subsystem:category]" in front.
  std::string line = "signpost ";
  line += kSignpostTypeWords[static_cast<std::size_t>(type)];
  line += " name=";
  line += name;
  line += id == kSignpostIdExclusive ? std::string(" id=exclusive") : " id=" + std::to_string(id);
  line += ' ';
  line += RenderSignpostMessage(format, arguments);
  send(LogType::kDefault, line);
}

}  // namespace oslog
