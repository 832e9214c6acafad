#include "platform/qorrin/CollectorSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/oslog/SystemLog.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace qorrin {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kMinute = 60;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;
// A settings file is a few dozen lines; more is not a settings file.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// The CPU budget the defaults stand for: each sample costs one DWARF unwind
// of about 0.1-0.2 ms, and at most 10 cpu-clock + 10 sleep + 10 write-stack
// samples are taken per cpu per second, so the collector spends at most
// 3-6 ms of every cpu-second (0.3-0.6% of each cpu) unwinding, and less on a
// machine that neither sleeps nor writes that often. The age is a ceiling:
// on a busy machine of many cpus the size bound is reached first and decides
// how far back the ordinary ring reaches.
RingBounds DefaultRing(std::uint64_t maxBytes, std::uint64_t writeBytesPerHour) {
  return RingBounds{maxBytes, std::chrono::seconds(kDay), writeBytesPerHour, 8 * kMiB,
                    std::chrono::seconds(10 * kMinute)};
}

using Setter = void (*)(CollectorSettings&, std::uint64_t);

struct SettingKey {
  std::string_view key;
  Setter set;
  std::uint64_t min;
  std::uint64_t max;
};

std::uint32_t U32(std::uint64_t v) {
  return static_cast<std::uint32_t>(v);
}
std::chrono::seconds Seconds(std::uint64_t v) {
  return std::chrono::seconds(static_cast<std::int64_t>(v));
}
// The kernel maps rings of a power of two pages.
std::size_t PowerOfTwoBelow(std::uint64_t v) {
  return static_cast<std::size_t>(std::bit_floor(v));
}

const SettingKey kSettingKeys[] = {
    {"cpu_clock_hz", [](CollectorSettings& s, std::uint64_t v) { s.events.cpuClockHz = U32(v); }, 1, 1000},
    {"sleep_hz", [](CollectorSettings& s, std::uint64_t v) { s.events.sleepHz = U32(v); }, 1, 1000},
    {"write_stack_hz", [](CollectorSettings& s, std::uint64_t v) { s.events.writeStackHz = U32(v); }, 1,
     1000},
    // The kernel takes a multiple of 8 bytes.
    {"user_stack_bytes",
     [](CollectorSettings& s, std::uint64_t v) { s.events.userStackBytes = U32(v & ~7ull); }, 512, 65528},
    {"ring_bytes_per_cpu",
     [](CollectorSettings& s, std::uint64_t v) { s.events.ringBytesPerCpu = PowerOfTwoBelow(v); }, 64 * kKiB,
     256 * kMiB},
    {"ordinary_max_bytes", [](CollectorSettings& s, std::uint64_t v) { s.store.ordinary.maxBytes = v; },
     256 * kKiB, 64 * kGiB},
    {"ordinary_max_age_seconds",
     [](CollectorSettings& s, std::uint64_t v) { s.store.ordinary.maxAge = Seconds(v); }, kMinute, 30 * kDay},
    {"io_max_bytes", [](CollectorSettings& s, std::uint64_t v) { s.store.io.maxBytes = v; }, 256 * kKiB,
     64 * kGiB},
    {"io_max_age_seconds", [](CollectorSettings& s, std::uint64_t v) { s.store.io.maxAge = Seconds(v); },
     kMinute, 30 * kDay},
    {"ordinary_write_bytes_per_hour",
     [](CollectorSettings& s, std::uint64_t v) { s.store.ordinary.maxWriteBytesPerHour = v; }, 1 * kMiB,
     64 * kGiB},
    {"io_write_bytes_per_hour",
     [](CollectorSettings& s, std::uint64_t v) { s.store.io.maxWriteBytesPerHour = v; }, 1 * kMiB, 64 * kGiB},
    {"segment_bytes",
     [](CollectorSettings& s, std::uint64_t v) {
       s.store.ordinary.segmentBytes = s.store.io.segmentBytes = v;
     },
     64 * kKiB, 256 * kMiB},
    {"segment_seconds",
     [](CollectorSettings& s, std::uint64_t v) {
       s.store.ordinary.segmentSpan = s.store.io.segmentSpan = Seconds(v);
     },
     10, kDay},
    {"max_deliveries",
     [](CollectorSettings& s, std::uint64_t v) { s.maxDeliveries = static_cast<std::size_t>(v); }, 1, 64},
};

const oslog::SystemLog& Log() {
  return oslog::SystemLog::forCategory("com.quennet.qorrin", "settings");
}

std::string_view Trim(std::string_view text) {
  const char* blanks = " \t\r";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A whole unsigned decimal number; values past 64 bits count as the largest,
// so they clamp like any other value over the range.
bool ParseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) value = std::numeric_limits<std::uint64_t>::max();
  return end == text.data() + text.size();
}

void ApplyLine(std::string_view line, std::size_t number, CollectorSettings& settings) {
  line = Trim(line.substr(0, line.find('#')));
  if (line.empty()) return;
  std::size_t equals = line.find('=');
  std::string_view key = Trim(line.substr(0, equals));
  std::string_view text =
      equals == std::string_view::npos ? std::string_view() : Trim(line.substr(equals + 1));
  const SettingKey* entry = std::find_if(std::begin(kSettingKeys), std::end(kSettingKeys),
                                         [key](const SettingKey& k) { return k.key == key; });
  std::string where = "collector settings line " + std::to_string(number) + ": ";
  if (entry == std::end(kSettingKeys)) {
    Log().send(oslog::LogType::kError, where + "unknown key \"" + std::string(key) + "\", ignored");
    return;
  }
  std::uint64_t value = 0;
  if (!ParseNumber(text, value)) {
    Log().send(oslog::LogType::kError, where + "\"" + std::string(text) + "\" is not a number, ignored");
    return;
  }
  std::uint64_t clamped = std::clamp(value, entry->min, entry->max);
  if (clamped != value)
    Log().send(oslog::LogType::kError, where + std::string(key) + " " + std::to_string(value) +
                                           " clamped to " + std::to_string(clamped));
  entry->set(settings, clamped);
}

// The file's text when only root could have written it.
StatusOr<std::string> ReadTrustedFile(const std::string& path) {
  // O_NOFOLLOW makes the descriptor's fstat what lstat would see, without
  // the race of looking first and opening after.
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("fstat", path);
  if (!S_ISREG(st.st_mode) || !sys::TrustedEntry(st)) return Status::Error("trust", path, EPERM);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", path);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) return Status::Error("read", path, EFBIG);
  }
}

}  // namespace

CollectorSettings DefaultCollectorSettings() {
  CollectorSettings settings;
  settings.store.ordinary = DefaultRing(256 * kMiB, 1 * kGiB);
  settings.store.io = DefaultRing(64 * kMiB, 256 * kMiB);
  return settings;
}

void ApplyCollectorSettings(std::string_view text, CollectorSettings& settings) {
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    ApplyLine(text.substr(0, end), ++number, settings);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

CollectorSettings LoadCollectorSettings(const std::string& path) {
  CollectorSettings settings = DefaultCollectorSettings();
  StatusOr<std::string> text = ReadTrustedFile(path);
  if (!text.ok()) {
    // No file is the ordinary case (the defaults are meant to be enough),
    // anything else a mistake root should hear of.
    oslog::LogType type = text.status().error() == ENOENT ? oslog::LogType::kInfo : oslog::LogType::kError;
    Log().send(type, "collector settings not used, defaults instead: " + text.status().describe());
    return settings;
  }
  ApplyCollectorSettings(*text, settings);
  return settings;
}

}  // namespace qorrin
