/*
 * Builds a snapshot of each process's CPU time and memory footprint, plus the system's memory
 * pressure, from the texts under /proc. auxiliaryDataForTimestamp walks the numeric entries, runs
 * their stat and statm through the parsers, scales ticks and pages to nanoseconds and bytes, and
 * hands the map to create. The parsers open no files and answer nullopt for malformed text. A
 * process that fails to parse is therefore skipped, and a failed pressure read leaves that part
 * empty, while the snapshot is still made.
 */
#include "platform/calyxon/KvAuxiliaryData.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sys/SystemRoots.h"
#include "platform/sys/TextFile.h"

namespace {

// The words are views into text, not copies, so the text must outlive them. Runs of blanks give no
// empty words, and blank text gives an empty list.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view word) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Both checks are needed: the error covers an empty word, a sign or a value above 64 bits, and
  // the end pointer covers trailing characters, so "12kB" is refused rather than read as 12.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view word) {
  // strtod needs a terminating zero, which a view into a longer text does not have at the word's
  // end.
  std::string copy(word);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // For an empty word strtod stops where it began, which is also the end of the string; without
  // the empty test it would count as a valid 0.
  if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<KvMemoryPressure> ParsePressureMemory(std::string_view text) {
  KvMemoryPressure pressure;
  bool sawSome = false;
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::vector<std::string_view> words = SplitWords(text.substr(lineStart, lineEnd - lineStart));
    // Steps past the newline. On a last line without one this becomes size + 1, which still ends
    // the loop.
    lineStart = lineEnd + 1;
    if (words.empty()) continue;
    bool some = words[0] == "some";
    bool full = words[0] == "full";
    if (!some && !full) return std::nullopt;
    // Keys other than the three handled, such as avg300, are skipped so that extra fields do no
    // harm, but a word without '=' rejects the whole text.
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::size_t eq = words[i].find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view key = words[i].substr(0, eq);
      std::string_view value = words[i].substr(eq + 1);
      if (key == "total") {
        std::optional<std::uint64_t> total = ParseUnsigned(value);
        if (!total) return std::nullopt;
        (some ? pressure.someTotalUs : pressure.fullTotalUs) = *total;
      } else if (key == "avg10" || key == "avg60") {
        std::optional<double> avg = ParseDouble(value);
        if (!avg) return std::nullopt;
        if (key == "avg10") {
          (some ? pressure.someAvg10 : pressure.fullAvg10) = *avg;
        } else {
          (some ? pressure.someAvg60 : pressure.fullAvg60) = *avg;
        }
      }
    }
    sawSome = sawSome || some;
  }
  // The "some" line is required and the "full" line is optional; without it the full values stay
  // 0.
  if (!sawSome) return std::nullopt;
  return pressure;
}

std::optional<std::uint64_t> ParseProcStatCpuTicks(std::string_view text) {
  // The command name may hold blanks and parentheses: the fields start after
  // the last closing parenthesis.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // The list starts at field 3, so field n sits at index n - 3: utime (14) at 11 and stime (15) at
  // 12, hence the minimum of 13 words.
  std::vector<std::string_view> fields = SplitWords(text.substr(close + 1));
  // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  std::optional<std::uint64_t> user = ParseUnsigned(fields[11]);
  std::optional<std::uint64_t> system = ParseUnsigned(fields[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<std::uint64_t> ParseStatmFootprintPages(std::string_view text) {
  std::vector<std::string_view> fields = SplitWords(text);
  if (fields.size() < 3) return std::nullopt;
  std::optional<std::uint64_t> resident = ParseUnsigned(fields[1]);
  std::optional<std::uint64_t> shared = ParseUnsigned(fields[2]);
  if (!resident || !shared) return std::nullopt;
  // The values are unsigned, so a shared count above the resident one would wrap to a huge number;
  // it gives 0 instead. With 500 resident and 120 shared pages the result is 380.
  return *resident > *shared ? *resident - *shared : 0;
}

std::shared_ptr<KvAuxiliaryData> KvAuxiliaryData::create(std::shared_ptr<KvTimestamp> timestamp,
                                                         std::map<pid_t, KvProcessUsage> usageByPid,
                                                         std::optional<KvMemoryPressure> memoryPressure) {
  std::shared_ptr<KvAuxiliaryData> data(new KvAuxiliaryData());
  data->timestamp_ = timestamp ? std::move(timestamp) : KvTimestamp::timestamp();
  data->usageByPid_ = std::move(usageByPid);
  data->memoryPressure_ = memoryPressure;
  return data;
}

std::shared_ptr<KvAuxiliaryData> KvAuxiliaryData::auxiliaryDataForTimestamp(
    std::shared_ptr<KvTimestamp> timestamp) {
  // Taken before the walk over /proc, so a default time stamp marks the start of the reading, not
  // its end.
  std::shared_ptr<KvTimestamp> when = timestamp ? std::move(timestamp) : KvTimestamp::timestamp();
  std::map<pid_t, KvProcessUsage> usage;
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // sysconf answers -1 when it has no value; the fallback keeps a zero or negative rate out of the
  // division below.
  if (ticksPerSecond <= 0) ticksPerSecond = 100;
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) pageSize = 4096;
  if (DIR* dir = opendir("/proc")) {
    while (struct dirent* entry = readdir(dir)) {
      std::optional<std::uint64_t> pid = ParseUnsigned(entry->d_name);
      // Names such as "self" have already failed to parse as a number. The upper bound is the
      // largest 32-bit signed value, so the cast to pid_t below keeps the number intact.
      if (!pid || *pid == 0 || *pid > 0x7fffffff) continue;
      std::string base = std::string("/proc/") + entry->d_name;
      std::optional<std::string> stat = sys::ReadTextFile(base + "/stat");
      std::optional<std::string> statm = sys::ReadTextFile(base + "/statm");
      if (!stat || !statm) continue;  // gone meanwhile
      std::optional<std::uint64_t> ticks = ParseProcStatCpuTicks(*stat);
      std::optional<std::uint64_t> pages = ParseStatmFootprintPages(*statm);
      if (!ticks || !pages) continue;
      KvProcessUsage entryUsage;
      // At 100 ticks per second one tick is 10,000,000 ns, so 250 ticks give 2.5 s. Dividing first
      // keeps the intermediate product small and is exact for rates that divide a billion.
      entryUsage.cpuTimeNs = *ticks * (1000000000ull / static_cast<std::uint64_t>(ticksPerSecond));
      entryUsage.footprintBytes = *pages * static_cast<std::uint64_t>(pageSize);
      usage[static_cast<pid_t>(*pid)] = entryUsage;
    }
    closedir(dir);
  }
  std::optional<KvMemoryPressure> pressure;
  // The failure status is dropped on purpose of the result type: an absent pressure is a valid
  // snapshot.
  if (StatusOr<KvMemoryPressure> psi = ReadPressureMemory(); psi.ok()) pressure = *psi;
  return create(std::move(when), std::move(usage), pressure);
}

StatusOr<KvMemoryPressure> ReadPressureMemory() {
  std::string path = sys::SystemRoot(sys::SystemTree::kPressure) + "/memory";
  std::optional<std::string> text = sys::ReadTextFile(path);
  if (!text) return Status::FromErrno("read", path);
  std::optional<KvMemoryPressure> pressure = ParsePressureMemory(*text);
  if (!pressure) return Status::Error("parse", path, EINVAL);
  return *pressure;
}
