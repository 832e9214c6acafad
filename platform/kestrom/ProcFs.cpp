/*
 * Turns the text of /proc files, and of the cgroup files they lead to, into typed facts. The Parse
 * functions work on text alone; the Read functions pair them with a file that TaskPath names and
 * ReadSmallFile takes whole, and give an empty answer when it cannot be read. For repeated
 * captures ProcFile keeps its descriptor and rereads from offset 0, and CgroupFile builds on it,
 * searching for freezer files again only when the process's cgroup text changes. KernelSymbols is
 * filled by addLine and must be indexed before addressOf can search it.
 */
#include "platform/kestrom/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/sys/ScopedFd.h"

namespace kestrom {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Splits off the next whitespace-separated word.
std::string_view NextWord(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A newline ends a word but is never skipped, so at the end of a line each further call answers
  // an empty word, which the parsers take for a missing field.
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The whole word must be the number: from_chars stops at the first character it cannot use, so
// "12x" fails the pointer check, though out then already holds 12. A value too large for T fails
// too.
template <typename T>
bool ParseNumber(std::string_view word, T& out, int base = 10) {
  if (word.empty()) return false;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), out, base);
  return ec == std::errc() && ptr == word.data() + word.size();
}

// "0x1f" or "1f" in hexadecimal.
bool ParseHex(std::string_view word, std::uint64_t& out) {
  // A bare "0x" keeps its prefix and then fails on the x.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
  return ParseNumber(word, out, 16);
}

// Lines come without their newline; an empty line in the middle is passed on, but a newline at the
// very end adds none. The callback cannot stop the walk, so a parser that meets a bad line sets a
// flag and ignores the rest.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    fn(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

// A tid above 0 names one thread's file, 0 the process's own, whose stat times cover all its
// threads. Two ten-digit ids leave 62 characters for file; snprintf would cut a longer name short.
std::string TaskPath(pid_t pid, pid_t tid, const char* file) {
  char path[96];
  if (tid > 0) {
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/%s", pid, tid, file);
  } else {
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
  }
  return path;
}

}  // namespace

std::optional<StatInfo> ParseStat(std::string_view text) {
  // The name may hold spaces and parentheses, so it runs to the last ')'.
  std::size_t open = text.find('(');
  // In "7 (a) b) S 1" the name is "a) b" and the fields go on at S.
  std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatInfo info;
  if (!ParseNumber(Trim(text.substr(0, open)), info.pid)) return std::nullopt;
  info.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields from 3 (state) on, parsed as they come: this runs for every
  // thread of every capture.
  std::string_view rest = text.substr(close + 1);
  bool ok = true;
  int number = 3;
  for (std::string_view word = NextWord(rest); !word.empty() && ok && number <= 41;
       word = NextWord(rest), ++number) {
    switch (number) {
      case 3:
        ok = word.size() == 1;
        info.state = word[0];
        break;
      case 4:
        ok = ParseNumber(word, info.parentPid);
        break;
      case 9:
        ok = ParseNumber(word, info.flags);
        break;
      case 14:
        ok = ParseNumber(word, info.userTicks);
        break;
      case 15:
        ok = ParseNumber(word, info.systemTicks);
        break;
      case 19:
        ok = ParseNumber(word, info.nice);
        break;
      case 20:
        ok = ParseNumber(word, info.threadCount);
        break;
      case 22:
        ok = ParseNumber(word, info.startTicks);
        break;
      case 39:
        ok = ParseNumber(word, info.processor);
        break;
      case 40:
        ok = ParseNumber(word, info.rtPriority);
        break;
      case 41:
        ok = ParseNumber(word, info.policy);
        break;
      default:
        break;
    }
  }
  // Reading field 41 leaves number at 42, while a text that ends after field 40 leaves it at 41. A
  // failure in field 41 itself also reaches 42, so ok has to be tested as well.
  if (!ok || number <= 41) return std::nullopt;  // cut short
  return info;
}

// Of the Uid columns only the first, the real uid, is taken. A text without Uid or Tgid is
// refused, while a missing tracer or switch count leaves StatusInfo's initial value.
std::optional<StatusInfo> ParseStatus(std::string_view text) {
  StatusInfo info;
  bool sawUid = false, sawTgid = false;
  ForEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    std::string_view first = NextWord(value);
    if (key == "Uid") {
      sawUid = ParseNumber(first, info.uid);
    } else if (key == "Tgid") {
      sawTgid = ParseNumber(first, info.tgid);
    } else if (key == "TracerPid") {
      (void)ParseNumber(first, info.tracerPid);
    } else if (key == "voluntary_ctxt_switches") {
      (void)ParseNumber(first, info.voluntarySwitches);
    } else if (key == "nonvoluntary_ctxt_switches") {
      (void)ParseNumber(first, info.involuntarySwitches);
    }
  });
  if (!sawUid || !sawTgid) return std::nullopt;
  return info;
}

std::optional<SchedStat> ParseSchedstat(std::string_view text) {
  SchedStat stat;
  if (!ParseNumber(NextWord(text), stat.runNs) || !ParseNumber(NextWord(text), stat.waitNs) ||
      !ParseNumber(NextWord(text), stat.timeslices))
    return std::nullopt;
  return stat;
}

// Answers only for a task blocked inside a system call. The kernel writes "running" for a task
// that is not blocked, which fails as a number, and -1 for one blocked outside a system call,
// which is refused although that line carries both registers.
std::optional<SyscallSite> ParseSyscall(std::string_view text) {
  SyscallSite site;
  if (!ParseNumber(NextWord(text), site.number) || site.number < 0) return std::nullopt;
  for (std::uint64_t& argument : site.arguments) {
    if (!ParseHex(NextWord(text), argument)) return std::nullopt;
  }
  if (!ParseHex(NextWord(text), site.stackPointer) || !ParseHex(NextWord(text), site.programCounter))
    return std::nullopt;
  return site;
}

// Unknown or missing keys are passed over; only a text without a single readable counter gives no
// answer.
std::optional<telvar::IoStats> ParseIo(std::string_view text) {
  telvar::IoStats io;
  int seen = 0;
  ForEachLine(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    std::uint64_t* target = nullptr;
    if (key == "rchar")
      target = &io.readChars;
    else if (key == "wchar")
      target = &io.writtenChars;
    else if (key == "syscr")
      target = &io.readSyscalls;
    else if (key == "syscw")
      target = &io.writeSyscalls;
    else if (key == "read_bytes")
      target = &io.readBytes;
    else if (key == "write_bytes")
      target = &io.writtenBytes;
    else if (key == "cancelled_write_bytes")
      target = &io.cancelledWriteBytes;
    if (target && ParseNumber(value, *target)) ++seen;
  });
  if (seen == 0) return std::nullopt;
  return io;
}

// One malformed line voids the whole list, so a table with holes is never taken for the address
// space. An empty text, as a kernel thread has, gives an empty list and not a failure.
std::optional<std::vector<MapEntry>> ParseMaps(std::string_view text) {
  std::vector<MapEntry> entries;
  bool ok = true;
  ForEachLine(text, [&](std::string_view line) {
    if (!ok || Trim(line).empty()) return;
    MapEntry entry;
    std::string_view rest = line;
    std::string_view range = NextWord(rest);
    std::string_view perms = NextWord(rest);
    std::string_view offset = NextWord(rest);
    std::string_view device = NextWord(rest);
    std::string_view inode = NextWord(rest);
    std::size_t dash = range.find('-');
    std::size_t colon = device.find(':');
    // Addresses, offset and both device numbers are hexadecimal, the inode is decimal: device
    // "fd:01" has major 253 and minor 1.
    if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() < 4 ||
        !ParseHex(range.substr(0, dash), entry.start) || !ParseHex(range.substr(dash + 1), entry.end) ||
        !ParseHex(offset, entry.offset) || !ParseNumber(device.substr(0, colon), entry.devMajor, 16) ||
        !ParseNumber(device.substr(colon + 1), entry.devMinor, 16) || !ParseNumber(inode, entry.inode) ||
        entry.end < entry.start) {
      ok = false;
      return;
    }
    entry.readable = perms[0] == 'r';
    entry.executable = perms[2] == 'x';
    // The path is the rest of the line after the padding; it may hold spaces.
    std::string_view path = rest;
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
    if (!path.empty() && path.back() == '\r') path.remove_suffix(1);
    entry.path = std::string(path);
    entries.push_back(std::move(entry));
  });
  if (!ok) return std::nullopt;
  return entries;
}

// "[<0>] schedule+0x2e/0xb0" gives address 0, symbol "schedule" and offset 0x2e. A module name in
// brackets after the symbol is left out, and a line without the bracketed address voids the whole
// stack.
std::optional<std::vector<KernelStackLine>> ParseKernelStack(std::string_view text) {
  std::vector<KernelStackLine> frames;
  bool ok = true;
  ForEachLine(text, [&](std::string_view line) {
    line = Trim(line);
    if (!ok || line.empty()) return;
    KernelStackLine frame;
    if (line.size() < 4 || line.substr(0, 2) != "[<") {
      ok = false;
      return;
    }
    std::size_t close = line.find(">]");
    if (close == std::string_view::npos || !ParseHex(line.substr(2, close - 2), frame.address)) {
      ok = false;
      return;
    }
    std::string_view rest = line.substr(close + 2);
    std::string_view symbol = NextWord(rest);
    // "name+0xoff/0xsize"; a bare address or name is kept as it stands.
    std::size_t plus = symbol.rfind('+');
    if (plus != std::string_view::npos) {
      std::string_view offset = symbol.substr(plus + 1);
      std::size_t slash = offset.find('/');
      if (slash != std::string_view::npos) offset = offset.substr(0, slash);
      if (ParseHex(offset, frame.offset)) symbol = symbol.substr(0, plus);
    }
    frame.symbol = std::string(symbol);
    frames.push_back(std::move(frame));
  });
  if (!ok) return std::nullopt;
  return frames;
}

// "0::/user.slice" gives "/user.slice". Hierarchy 0 with no controllers named is the v2 one;
// without such a line there is no answer.
std::optional<std::string> ParseCgroupV2Path(std::string_view text) {
  std::optional<std::string> path;
  ForEachLine(text, [&](std::string_view line) {
    if (line.substr(0, 3) == "0::") path = std::string(Trim(line.substr(3)));
  });
  return path;
}

namespace {

// The table keeps this hash in place of the name, so addLine and addressOf must hash alike.
// std::hash promises equal values only within one run of the program, so the table must not
// outlive it.
std::uint64_t SymbolHash(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

// The fields of a line as the kernel lays it out: the address in hex, a
// space, the type, a space and the name (a module's name follows a tab).
// False for anything else, which the word by word reading then takes.
bool KernelLayoutFields(std::string_view line, std::uint64_t& value, char& kind, std::string_view& name) {
  std::size_t i = 0;
  value = 0;
  // A 17th digit is read only so that i > 16 below can tell an address too long for 64 bits.
  for (; i < line.size() && i <= 16; ++i) {
    char c = line[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) break;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  // For "ffffffff81000000 T _text" i stops at 16, the type is at 17 and the name starts at 19. The
  // length test comes before the indexing, so line[i + 3] is known to exist.
  if (i == 0 || i > 16 || i + 3 >= line.size() || line[i] != ' ' || line[i + 2] != ' ') return false;
  kind = line[i + 1];
  std::size_t start = i + 3;
  if (kind == ' ' || kind == '\t' || line[start] == ' ' || line[start] == '\t') return false;
  // (find_first_of would look each character up in the set: a call per character.)
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  name = line.substr(start, end - start);
  return true;
}

}  // namespace

void KernelSymbols::addLine(std::string_view line) {
  std::uint64_t value = 0;
  char kind = 0;
  std::string_view name;
  // A line laid out otherwise, say with two spaces or a 0x prefix, is split by words instead, and
  // dropped if that fails too. value may hold leftover digits by then; ParseHex sets it anew.
  if (!KernelLayoutFields(line, value, kind, name)) {
    std::string_view rest = line;
    std::string_view address = NextWord(rest);
    std::string_view type = NextWord(rest);
    name = NextWord(rest);
    if (name.empty() || type.size() != 1 || !ParseHex(address, value)) return;
    kind = type[0];
  }
  // The kernel shows address 0 to a reader not allowed to see the real one, and addressOf answers
  // 0 for an unknown name, so such a line must stay out of the table.
  if (value == 0) return;
  // Text symbols only.
  if (kind != 'T' && kind != 't' && kind != 'W' && kind != 'w') return;
  symbols_.push_back(Symbol{SymbolHash(name), value});
}

// Has to run after the last addLine, because addressOf's binary search needs the order by hash.
void KernelSymbols::index() {
  // Stable: the first of a name stays first (later ones are local duplicates).
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.hash < b.hash; });
  symbols_.shrink_to_fit();
}

KernelSymbols KernelSymbols::Parse(std::string_view text) {
  KernelSymbols symbols;
  ForEachLine(text, [&](std::string_view line) { symbols.addLine(line); });
  symbols.index();
  return symbols;
}

std::optional<KernelSymbols> KernelSymbols::Read(const char* path) {
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Taken line by line as it comes: the whole text runs to megabytes, and
  // holding it would cost a page fault for every page of it.
  KernelSymbols symbols;
  // Room for a kernel's worth, so few of the table's pages are copied as it grows.
  symbols.symbols_.reserve(1 << 17);
  std::vector<char> buffer(1 << 16);
  std::size_t held = 0;  // the start of a line the last read cut off
  for (;;) {
    // Without the growth, read would be asked for 0 bytes, answer 0 and be taken for the end of
    // the file.
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
    ssize_t n = ::read(fd.get(), buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    std::string_view text(buffer.data(), held + static_cast<std::size_t>(n));
    if (n == 0) {
      if (!text.empty()) symbols.addLine(text);
      break;
    }
    std::size_t end = text.rfind('\n');
    // Only whole lines are handed on. Of "A\nB\nCd" whole is 4, and the 2 bytes "Cd" move to the
    // front for the next read to complete.
    std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
    ForEachLine(text.substr(0, whole), [&](std::string_view line) { symbols.addLine(line); });
    held = text.size() - whole;
    std::memmove(buffer.data(), buffer.data() + whole, held);
  }
  symbols.index();
  return symbols;
}

// Matches by hash alone. Among equal hashes lower_bound lands on the first, which the stable sort
// keeps as the one added first.
std::uint64_t KernelSymbols::addressOf(std::string_view symbol) const {
  std::uint64_t hash = SymbolHash(symbol);
  auto it = std::lower_bound(symbols_.begin(), symbols_.end(), hash,
                             [](const Symbol& held, std::uint64_t wanted) { return held.hash < wanted; });
  return it != symbols_.end() && it->hash == hash ? it->address : 0;
}

// Reads until the end because /proc files report no useful size. An error midway, such as the task
// exiting, drops what was already read, so half a text is never parsed.
std::optional<std::string> ReadSmallFile(const char* path) {
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<StatInfo> ReadStat(pid_t pid, pid_t tid) {
  auto text = ReadSmallFile(TaskPath(pid, tid, "stat").c_str());
  if (!text) return std::nullopt;
  return ParseStat(*text);
}

std::optional<StatusInfo> ReadStatus(pid_t pid, pid_t tid) {
  auto text = ReadSmallFile(TaskPath(pid, tid, "status").c_str());
  if (!text) return std::nullopt;
  return ParseStatus(*text);
}

std::optional<SchedStat> ReadSchedstat(pid_t pid, pid_t tid) {
  auto text = ReadSmallFile(TaskPath(pid, tid, "schedstat").c_str());
  if (!text) return std::nullopt;
  return ParseSchedstat(*text);
}

std::optional<telvar::IoStats> ReadIo(pid_t pid) {
  auto text = ReadSmallFile(TaskPath(pid, 0, "io").c_str());
  if (!text) return std::nullopt;
  return ParseIo(*text);
}

// rawText is filled whenever the file could be read, even if parsing then fails, and left alone
// otherwise. The move must follow ParseMaps, which works on views into the text.
std::optional<std::vector<MapEntry>> ReadMaps(pid_t pid, std::string* rawText) {
  auto text = ReadSmallFile(TaskPath(pid, 0, "maps").c_str());
  if (!text) return std::nullopt;
  auto maps = ParseMaps(*text);
  if (rawText) *rawText = std::move(*text);
  return maps;
}

std::optional<std::vector<KernelStackLine>> ReadKernelStack(pid_t pid, pid_t tid) {
  auto text = ReadSmallFile(TaskPath(pid, tid, "stack").c_str());
  if (!text) return std::nullopt;
  return ParseKernelStack(*text);
}

std::optional<std::string> ReadThreadName(pid_t pid, pid_t tid) {
  auto text = ReadSmallFile(TaskPath(pid, tid, "comm").c_str());
  if (!text) return std::nullopt;
  // Only the newline the kernel adds is removed; Trim would also take spaces that belong to the
  // name.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

// The kernel writes "0" for a task that is not waiting; that and an unreadable file both give an
// empty string.
std::string ReadWaitChannel(pid_t pid, pid_t tid) {
  auto text = ReadSmallFile(TaskPath(pid, tid, "wchan").c_str());
  if (!text || *text == "0") return {};
  std::string_view trimmed = Trim(*text);
  if (trimmed == "0") return {};
  return std::string(trimmed);
}

// A thread may exit between this listing and the reading of its files; the Read functions then
// give an empty answer for it. The entries "." and ".." drop out because they are no numbers.
std::optional<std::vector<pid_t>> ListThreads(pid_t pid) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(TaskPath(pid, 0, "task").c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<pid_t> tids;
  while (dirent* entry = ::readdir(dir.get())) {
    pid_t tid = 0;
    std::string_view name(entry->d_name);
    if (ParseNumber(name, tid) && tid > 0) tids.push_back(tid);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// At 100 ticks a second a tick is 10,000,000 ns, so 250 ticks give 2,500,000,000. Dividing first
// keeps the product small; ticks * 1000000000 would overflow 64 bits past about 18 billion ticks.
// The result is exact when the rate divides 1000000000 evenly.
std::uint64_t TicksToNs(std::uint64_t ticks) {
  static const long kTicksPerSecond = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 100;
  }();
  return ticks * (1000000000ull / static_cast<std::uint64_t>(kTicksPerSecond));
}

std::string TaskFilePath(pid_t pid, pid_t tid, const char* file) {
  return TaskPath(pid, tid, file);
}

// The first call opens the file; later ones reuse the descriptor. A failed open is tried again at
// the next call, and without a path there is nothing to read. The view points into buffer_ and
// holds only until this object is read again.
std::optional<std::string_view> ProcFile::read() {
  if (!fd_.valid()) {
    if (path_.empty()) return std::nullopt;
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) return std::nullopt;
  }
  // Read through one roomy buffer per thread, so that one read takes a
  // whole record, and kept at the size of the text: an engine keeps a file
  // or more open for every thread of the machine, and a page each would be
  // most of its memory.
  thread_local std::vector<char> scratch(4096);
  std::size_t used = 0;
  for (;;) {
    if (used == scratch.size()) scratch.resize(scratch.size() * 2);
    ssize_t n = ::pread(fd_.get(), scratch.data() + used, scratch.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bool short_ = static_cast<std::size_t>(n) < scratch.size() - used;
    used += static_cast<std::size_t>(n);
    // A read that leaves room in the buffer ends a one-record file and saves the call that would
    // answer 0: a 300-byte text takes one pread, not two.
    if (oneRecord_ && short_) break;
  }
  buffer_.assign(scratch.data(), used);
  // The rare long text (the maps of a process with tens of thousands of
  // mappings) does not keep the thread's buffer that long.
  constexpr std::size_t kLongestKeptScratch = 1 << 20;
  // Doubling from 4096 reaches exactly 1 MiB after eight steps, which is still kept; a buffer of 2
  // MiB is dropped. This has to follow the copy into buffer_.
  if (scratch.size() > kLongestKeptScratch) std::vector<char>(4096).swap(scratch);
  return std::string_view(buffer_.data(), used);
}

CgroupFile::CgroupFile(pid_t pid) : cgroup_(TaskFilePath(pid, 0, "cgroup"), true) {}

// Drops what was found for the former cgroup first, so a process moved to one without freezer
// files does not keep the old id or state.
void CgroupFile::findFreezers() {
  last_.id = 0;
  v2Events_ = ProcFile();
  v1State_ = ProcFile();
  if (auto v2 = ParseCgroupV2Path(text_)) {
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      std::string dir = std::string(root) + *v2;
      std::string events = dir + "/cgroup.events";
      struct stat st {};
      if (::stat(events.c_str(), &st) != 0) continue;  // no v2 hierarchy at this root
      // The directory's inode number serves as the id. It stays 0 when no events file is found, as
      // for the root cgroup, which has none.
      if (::stat(dir.c_str(), &st) == 0) last_.id = st.st_ino;
      v2Events_ = ProcFile(events);
      break;
    }
  }
  std::size_t at = text_.find(":freezer:");
  if (at != std::string::npos) {
    // Steps over the nine characters of ":freezer:", so "7:freezer:/box" gives the path "/box".
    std::size_t begin = at + 9;
    std::size_t end = text_.find('\n', begin);
    std::string path = text_.substr(begin, end == std::string::npos ? end : end - begin);
    v1State_ = ProcFile("/sys/fs/cgroup/freezer" + path + "/freezer.state");
  }
}

std::optional<CgroupFacts> CgroupFile::read() {
  auto text = cgroup_.read();
  if (!text) return std::nullopt;
  // known_ matters at the first call, when an empty text would match the initial text_ and the
  // search would be skipped.
  if (*text != text_ || !known_) {
    // Moved to another cgroup (or first seen): find its files again.
    text_ = std::string(*text);
    findFreezers();
  }
  // A freezer file that cannot be opened is not there (no such hierarchy
  // mounted where the cgroup says): not frozen, and not looked for again
  // until the process moves.
  bool frozen = false;
  if (auto state = v2Events_.read()) {
    frozen = state->find("frozen 1") != std::string_view::npos;
  } else if (!v2Events_.isOpen()) {
    v2Events_ = ProcFile();
  }
  if (auto state = v1State_.read()) {
    // Tests the start of the text, so "FREEZING" and "THAWED" do not count. Either hierarchy is
    // enough to call the process frozen.
    frozen = frozen || state->rfind("FROZEN", 0) == 0;
  } else if (!v1State_.isOpen()) {
    v1State_ = ProcFile();
  }
  last_.frozen = frozen;
  known_ = true;
  return last_;
}

// A new CgroupFile has no earlier text to compare with, so the search for freezer files is
// repeated at each call; keep a CgroupFile to read one process again and again.
std::optional<CgroupFacts> ReadCgroup(pid_t pid) {
  return CgroupFile(pid).read();
}

}  // namespace kestrom
