// Readers of the /proc and /sys files a capture is made from. Each ReadX does
// the I/O and answers nothing when the file is gone or unreadable (a process
// that exits mid-capture is normal); each ParseX is pure and answers nothing
// on text it cannot make sense of.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kestrom/Telvar.h"
#include "platform/sys/ScopedFd.h"

namespace kestrom {

// The flag of a kernel thread in /proc/PID/stat.
inline constexpr std::uint64_t kPfKthread = 0x00200000;

// /proc/PID/stat and /proc/PID/task/TID/stat.
struct StatInfo {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t parentPid = 0;
  std::uint64_t flags = 0;
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::int32_t nice = 0;
  std::int32_t threadCount = 0;
  std::uint64_t startTicks = 0;  // clock ticks since boot
  std::int32_t processor = -1;
  std::uint32_t rtPriority = 0;
  std::int32_t policy = 0;
};
std::optional<StatInfo> ParseStat(std::string_view text);

// The fields of /proc/PID/status a capture uses.
struct StatusInfo {
  std::uint32_t uid = 0;  // real uid
  pid_t tgid = 0;
  pid_t tracerPid = 0;
  std::uint64_t voluntarySwitches = 0;
  std::uint64_t involuntarySwitches = 0;
};
std::optional<StatusInfo> ParseStatus(std::string_view text);

// /proc/PID/task/TID/schedstat: time on the cpu, time waiting, times run.
struct SchedStat {
  std::uint64_t runNs = 0;
  std::uint64_t waitNs = 0;
  std::uint64_t timeslices = 0;
  bool operator==(const SchedStat&) const = default;
  // A kernel built without scheduler statistics reports zeros; a thread has
  // run at least once to exist, so zeros tell nothing about it.
  bool known() const { return runNs != 0 || timeslices != 0; }
};
std::optional<SchedStat> ParseSchedstat(std::string_view text);

// /proc/PID/task/TID/syscall of a thread blocked in a system call: its
// number, its six arguments, and the user stack pointer and program counter.
// Nothing for a thread that is running or blocked outside a system call.
struct SyscallSite {
  std::int64_t number = -1;
  std::uint64_t arguments[6] = {};
  std::uint64_t stackPointer = 0;
  std::uint64_t programCounter = 0;
};
std::optional<SyscallSite> ParseSyscall(std::string_view text);

// /proc/PID/io.
std::optional<telvar::IoStats> ParseIo(std::string_view text);

// One line of /proc/PID/maps.
struct MapEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool readable = false;
  bool executable = false;
  std::uint64_t offset = 0;
  std::uint32_t devMajor = 0;
  std::uint32_t devMinor = 0;
  std::uint64_t inode = 0;
  std::string path;  // may be empty, "[vdso]", or end in " (deleted)"
  bool operator==(const MapEntry&) const = default;
};
std::optional<std::vector<MapEntry>> ParseMaps(std::string_view text);

// /proc/PID/task/TID/stack: "[<addr>] symbol+0xoff/0xsize [module]" lines.
struct KernelStackLine {
  std::uint64_t address = 0;  // 0 where the kernel hides it
  std::string symbol;
  std::uint64_t offset = 0;
};
std::optional<std::vector<KernelStackLine>> ParseKernelStack(std::string_view text);

// /proc/PID/cgroup: the cgroup v2 path (the "0::" line); nothing without one.
std::optional<std::string> ParseCgroupV2Path(std::string_view text);

// Symbol addresses of /proc/kallsyms. Where the kernel prints zeros (no
// privilege, kptr_restrict) the table is empty and frames keep symbol+offset.
//
// A kernel has some hundred thousand text symbols, and a capture looks up
// a few dozen of them, for as long as the engine lives: each is kept as the
// 64-bit hash of its name and its address, sorted by hash, without the name
// (the names alone would be megabytes). Two of a hundred thousand names
// share a hash about once in three billion tables; a name that is not there
// meets another's hash as seldom.
class KernelSymbols {
 public:
  static KernelSymbols Parse(std::string_view text);
  // The same for a file, read piece by piece; nothing when it cannot be read.
  static std::optional<KernelSymbols> Read(const char* path);
  // Address of a symbol, 0 when unknown or hidden.
  std::uint64_t addressOf(std::string_view symbol) const;
  bool empty() const { return symbols_.empty(); }

 private:
  struct Symbol {
    std::uint64_t hash = 0;
    std::uint64_t address = 0;
  };
  void addLine(std::string_view line);
  void index();

  std::vector<Symbol> symbols_;
};

// ---- I/O ----

// A whole small file (procfs files report size 0, so this reads to the end).
std::optional<std::string> ReadSmallFile(const char* path);
std::optional<StatInfo> ReadStat(pid_t pid, pid_t tid);  // tid 0: the process
std::optional<StatusInfo> ReadStatus(pid_t pid, pid_t tid);
std::optional<SchedStat> ReadSchedstat(pid_t pid, pid_t tid);
std::optional<telvar::IoStats> ReadIo(pid_t pid);
std::optional<std::vector<MapEntry>> ReadMaps(pid_t pid, std::string* rawText = nullptr);
std::optional<std::vector<KernelStackLine>> ReadKernelStack(pid_t pid, pid_t tid);
std::optional<std::string> ReadThreadName(pid_t pid, pid_t tid);
// The wait channel symbol; empty when the thread does not wait.
std::string ReadWaitChannel(pid_t pid, pid_t tid);
// Thread ids of a process, ascending; nothing when the process is gone.
std::optional<std::vector<pid_t>> ListThreads(pid_t pid);

std::uint64_t TicksToNs(std::uint64_t ticks);

// One procfs file kept open across captures: reading an open procfs file
// again from offset 0 makes the kernel generate it afresh, for one system
// call instead of a path walk, an open, a read and a close. Opened on first
// use. The descriptor stays bound to its task, so a reused pid never reads
// another task's file: reads then fail as for a vanished task. Move-only;
// owned by the capture engine's caches.
class ProcFile {
 public:
  ProcFile() = default;
  explicit ProcFile(std::string path) : path_(std::move(path)) {}
  // A file the kernel generates as one record (stat, status, schedstat,
  // stack, cgroup): a read that returns less than asked for returned all of
  // it, so no second read is needed to see its end.
  ProcFile(std::string path, bool oneRecord) : path_(std::move(path)), oneRecord_(oneRecord) {}

  // The whole file as of now, valid until the next read; nothing when it
  // cannot be opened or read.
  std::optional<std::string_view> read();
  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }  // -1 until opened
  void close() { fd_.reset(); }

 private:
  std::string path_;
  ScopedFd fd_;
  bool oneRecord_ = false;
  std::string buffer_;
};

// Path of a file of a task ("/proc/PID/task/TID/FILE"), or of the process
// with tid 0 ("/proc/PID/FILE").
std::string TaskFilePath(pid_t pid, pid_t tid, const char* file);

// What a process's cgroup tells of it: the inode of its cgroup v2 directory
// (its coalition id; 0 when it sits in no v2 hierarchy the reader finds) and
// whether a freezer holds it, through the v2 cgroup.events or the v1
// freezer.state of its cgroup, either of which may freeze it on a machine
// that mounts both.
struct CgroupFacts {
  std::uint64_t id = 0;
  bool frozen = false;
};

// The cgroup of one process, kept open across reads: a capture reads it for
// every process every time, so the cgroup's own files are looked up again
// only when the process moves to another cgroup. Move-only; owned by the
// capture engine's caches, or made for one read by ReadCgroup.
class CgroupFile {
 public:
  CgroupFile() = default;
  explicit CgroupFile(pid_t pid);

  // The facts as of now; nothing when /proc/PID/cgroup cannot be read (the
  // process is gone). A freezer file that cannot be read counts as thawed.
  std::optional<CgroupFacts> read();
  // The facts of the last read that answered, and whether there was one.
  const CgroupFacts& last() const { return last_; }
  bool known() const { return known_; }
  bool isOpen() const { return cgroup_.isOpen(); }

 private:
  void findFreezers();

  ProcFile cgroup_;
  std::string text_;  // /proc/PID/cgroup as last read
  ProcFile v2Events_;
  ProcFile v1State_;
  CgroupFacts last_;
  bool known_ = false;
};

// One read of a process's cgroup, as a capture of it would record it.
std::optional<CgroupFacts> ReadCgroup(pid_t pid);

}  // namespace kestrom
