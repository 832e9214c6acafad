// The statistics collector's own cost beside a whole-machine perf record at
// the same frequency (cpu-clock, DWARF call graphs, 10 Hz per cpu), on three
// machine states the bench makes itself: idle, busy (one spinning process
// per online cpu) and write-heavy (a few writers on a disk-backed file
// system). For each state the collector runs twice, once with only its
// cpu-clock events worth counting (the wake and write-stack rates at the
// lowest the settings allow: there is no setting that turns them off) and
// once with its defaults, and perf records once; all three over the same
// window, side by side (--apart: one after the other, each on its own).
//
// Each collector runs as root in a private mount namespace of its own, where
// /run/quennet, /var/db and /etc/quennet are fresh tmpfs and its settings
// file is written, so nothing of the machine is touched; what it recorded is
// fetched through the client library at the end. Its CPU is utime+stime of
// its process over the window, after a warm-up; perf's is both its process's
// over the window and its whole process tree's (RUSAGE_CHILDREN of a child
// that waited for it) over its run. Target: the collector's cpu-clock events
// cost no more than perf's.
//
// Usage: bench_collector [SECONDS] [--apart]   (default 10; run as root)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/magic.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/calyxon/KvPerfData.h"
#include "platform/qorrin/CollectorSettings.h"
#include "platform/qorrin/QorrinClient.h"
#include "platform/sys/ScopedResource.h"

namespace {

namespace fs = std::filesystem;

constexpr double kWarmupSeconds = 3;
constexpr int kWriters = 4;
constexpr std::size_t kWriteChunk = 64 << 10;
// Each writer starts its file again at this size, so the bench never fills
// the disk; the truncated pages are gone from the cache and get dirtied anew.
constexpr off_t kWriterFileBytes = 64 << 20;
constexpr int kPerfHz = 10;
// perf's sleep outlasts the window by this much, so its ending work is
// never inside the window.
constexpr double kPerfSlackSeconds = 1;

// The collector with only the cpu-clock events that count: the other rates
// at the settings' lowest.
constexpr const char* kCpuClockOnlySettings =
    "cpu_clock_hz = 10\n"
    "sleep_hz = 1\n"
    "write_stack_hz = 1\n";
constexpr const char* kDefaultSettings = "# the defaults\n";

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ifstream::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ofstream::binary | std::ofstream::trunc);
  out << text;
  return static_cast<bool>(out);
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t put = write(fd, at, size);
    if (put <= 0 && errno != EINTR) return;
    if (put > 0) at += put, size -= static_cast<std::size_t>(put);
  }
}

bool ReadAll(int fd, void* data, std::size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = read(fd, at, size);
    if (got == 0 || (got < 0 && errno != EINTR)) return false;
    if (got > 0) at += got, size -= static_cast<std::size_t>(got);
  }
  return true;
}

// utime+stime of a process in seconds, from /proc/PID/stat; negative when gone.
double ProcessCpuSeconds(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/PID/status, in KiB.
long StatusKiB(pid_t pid, const char* key) {
  std::istringstream lines(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

double RusageSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The cpus of a "0-3,8,10-11" list.
int CountCpuList(const std::string& list) {
  int count = 0;
  std::istringstream ranges(list);
  for (std::string range; std::getline(ranges, range, ',');) {
    int first = 0, last = 0;
    int got = std::sscanf(range.c_str(), "%d-%d", &first, &last);
    if (got == 1) count += 1;
    if (got == 2) count += last - first + 1;
  }
  return count;
}

int OnlineCpus() {
  return CountCpuList(ReadText("/sys/devices/system/cpu/online"));
}

std::string CpusLine() {
  int possible = CountCpuList(ReadText("/sys/devices/system/cpu/possible"));
  return std::to_string(OnlineCpus()) + " of " + std::to_string(possible) + " cpus online";
}

std::string LoadAverage() {
  std::istringstream words(ReadText("/proc/loadavg"));
  std::string one, five, fifteen;
  words >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A directory on a file system whose page cache is written back to a disk
// (the collector counts only such writes): beside the bench, else /var/tmp
// or /root; empty when none is.
std::string DiskDirectory(const char* self) {
  std::error_code ignored;
  for (std::string candidate :
       {fs::canonical(self, ignored).parent_path().string(), std::string("/var/tmp"), std::string("/root")}) {
    struct statfs info {};
    if (statfs(candidate.c_str(), &info) == 0 && info.f_type != TMPFS_MAGIC && info.f_type != RAMFS_MAGIC)
      return candidate;
  }
  return {};
}

// ---- machine states -------------------------------------------------------

// Child processes that make a machine state; killed when it ends.
class Load {
 public:
  Load() = default;
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  void start(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      _exit(0);
    }
    if (child > 0) children_.push_back(child);
  }

 private:
  std::vector<pid_t> children_;
};

void Spin() {
  volatile unsigned long sink = 0;
  for (;;) sink = sink + 1;
}

// Writes chunk after chunk to a file no one else sees (unlinked at once, so
// a killed bench leaves nothing behind).
void WriteForever(const std::string& directory, int index) {
  std::string path = directory + "/bench-collector-" + std::to_string(getpid()) + "-" + std::to_string(index);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  unlink(path.c_str());
  if (fd < 0) _exit(1);
  std::vector<char> chunk(kWriteChunk, 'w');
  for (off_t written = 0;; written += static_cast<off_t>(chunk.size())) {
    if (written >= kWriterFileBytes) {
      if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) _exit(1);
      written = 0;
    }
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) _exit(1);
  }
}

struct MachineState {
  const char* name;
  std::function<bool(Load&, const std::string& disk)> start;  // false: cannot be made here
};

const std::vector<MachineState>& MachineStates() {
  static const std::vector<MachineState> states = {
      {"idle", [](Load&, const std::string&) { return true; }},
      {"busy",
       [](Load& load, const std::string&) {
         for (int i = 0; i < OnlineCpus(); ++i) load.start(Spin);
         return true;
       }},
      {"write-heavy",
       [](Load& load, const std::string& disk) {
         if (disk.empty()) return false;
         for (int i = 0; i < kWriters; ++i) load.start([&disk, i] { WriteForever(disk, i); });
         return true;
       }},
  };
  return states;
}

// ---- the collector --------------------------------------------------------

// What a collector's host process sends back: plain values only, it crosses
// a pipe.
struct CollectorMeasure {
  char error[256] = {};
  double cpuPerSecond = 0;
  long peakRssKiB = 0;
  long finalRssKiB = 0;
  // Fetched through the library: the window's, and all it kept.
  std::uint64_t windowSamples[3] = {};  // interrupt, timer, I/O
  std::uint64_t keptSamples[3] = {};
  // Its counters line at SIGTERM, over its whole run.
  bool counted = false;
  unsigned long long interrupt = 0, timer = 0, switches = 0, io = 0, bytes = 0, lost = 0, unwound = 0,
                     leafOnly = 0, storeOrdinary = 0, storeIo = 0;
};

constexpr std::uint32_t kKinds[3] = {kKvMicrokestromInterrupt, kKvMicrokestromTimer, kKvMicrokestromIo};

void Fail(CollectorMeasure& measure, const std::string& why) {
  std::snprintf(measure.error, sizeof measure.error, "%s", why.c_str());
}

// Every record the collector kept, counted by kind (all, and those stamped
// within [from, to], Unix seconds).
bool FetchCounts(double from, double to, CollectorMeasure& measure) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> finished = done->get_future();
  zelq::Dictionary request;
  request.setUint64("time", 0);
  qorrin::Library::createForSystem()->getMicrokestroms(
      request, 0, [bytes, done](bool last, const zelq::Data* chunk, int error) {
        if (chunk) bytes->insert(bytes->end(), chunk->begin(), chunk->end());
        if (last) done->set_value(error);
      });
  if (int error = finished.get(); error != 0) {
    Fail(measure, std::string("fetch: ") + std::strerror(error));
    return false;
  }
  std::span<const std::uint8_t> rest(*bytes);
  while (!rest.empty()) {
    KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(rest);
    if (decoded.status != KvMicrokestromDecodeStatus::kRecord) {
      Fail(measure, "a delivery that is not whole records");
      return false;
    }
    if (auto* sample = std::get_if<KvMicrokestromSample>(&decoded.record)) {
      for (int kind = 0; kind < 3; ++kind) {
        if (sample->kind != kKinds[kind]) continue;
        ++measure.keptSamples[kind];
        const double unixSeconds = sample->wallTime + kKvWallTimeEpochOffset;
        if (unixSeconds >= from && unixSeconds <= to) ++measure.windowSamples[kind];
      }
    }
    rest = rest.subspan(decoded.length);
  }
  return true;
}

void ParseCounters(const std::string& log, CollectorMeasure& measure) {
  constexpr const char* kPrefix = "qorrin-collector: ";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kPrefix, 0) != 0) continue;
    CollectorMeasure m;
    int got =
        std::sscanf(line.c_str() + std::strlen(kPrefix),
                    "%llu interrupt and %llu timer samples (%llu blocking switches), %llu I/O records for "
                    "%llu bytes written, %llu events lost; stacks unwound %llu, leaf only %llu; store "
                    "%llu + %llu bytes",
                    &m.interrupt, &m.timer, &m.switches, &m.io, &m.bytes, &m.lost, &m.unwound, &m.leafOnly,
                    &m.storeOrdinary, &m.storeIo);
    if (got != 10) continue;
    measure.counted = true;
    measure.interrupt = m.interrupt, measure.timer = m.timer, measure.switches = m.switches;
    measure.io = m.io, measure.bytes = m.bytes, measure.lost = m.lost, measure.unwound = m.unwound;
    measure.leafOnly = m.leafOnly, measure.storeOrdinary = m.storeOrdinary, measure.storeIo = m.storeIo;
  }
}

// The collector's world: its own mount namespace (slave, so mounts the
// machine makes later still reach it for unwinding), with fresh tmpfs where
// it keeps and reads things.
bool EnterPrivateWorld(const std::string& settings, CollectorMeasure& measure) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    Fail(measure, std::string("private mount namespace: ") + std::strerror(errno));
    return false;
  }
  for (const char* dir : {"/run/quennet", "/var/db", "/etc/quennet"}) {
    std::error_code ignored;
    if (!fs::exists(dir)) fs::create_directories(dir, ignored);
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      Fail(measure, std::string("tmpfs on ") + dir + ": " + std::strerror(errno));
      return false;
    }
  }
  if (!WriteText("/etc/quennet/qorrin.conf", settings) || chmod("/etc/quennet/qorrin.conf", 0644) != 0) {
    Fail(measure, "cannot write the settings file");
    return false;
  }
  return true;
}

pid_t StartCollector(const std::string& log) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    dup2(out, 2);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    execl(COLLECTOR_BENCH_BINARY, COLLECTOR_BENCH_BINARY, "--config", "/etc/quennet/qorrin.conf", nullptr);
    _exit(127);
  }
  return pid;
}

// The host process of one collector: sets up its world, starts it, says
// 'r' once it answers, samples its CPU at the parent's 'b' (window begins)
// and 'e' (window ends), then fetches, stops it, and sends the measure.
void HostCollector(const std::string& settings, int control, int report) {
  CollectorMeasure measure;
  auto finish = [&](pid_t collector) {
    if (collector > 0) {
      kill(collector, SIGKILL);
      waitpid(collector, nullptr, 0);
    }
    WriteAll(report, "x", 1);
    WriteAll(report, &measure, sizeof measure);
    _exit(0);
  };
  if (!EnterPrivateWorld(settings, measure)) finish(-1);
  const std::string log = "/run/quennet/collector.log";
  pid_t collector = StartCollector(log);
  auto library = qorrin::Library::createForSystem();
  for (int i = 0; i < 300 && !library->present(); ++i) {
    if (waitpid(collector, nullptr, WNOHANG) == collector) {
      Fail(measure, "the collector ended: " + ReadText(log));
      finish(-1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!library->present()) {
    Fail(measure, "the collector never answered: " + ReadText(log));
    finish(collector);
  }
  WriteAll(report, "r", 1);
  char command = 0;
  if (!ReadAll(control, &command, 1) || command != 'b') finish(collector);
  const double cpuBefore = ProcessCpuSeconds(collector);
  const double wallFrom = WallSeconds();
  const double begun = MonotonicSeconds();
  if (!ReadAll(control, &command, 1) || command != 'e') finish(collector);
  const double cpuAfter = ProcessCpuSeconds(collector);
  const double wallTo = WallSeconds();
  measure.cpuPerSecond = (cpuAfter - cpuBefore) / (MonotonicSeconds() - begun);
  measure.peakRssKiB = StatusKiB(collector, "VmHWM:");
  measure.finalRssKiB = StatusKiB(collector, "VmRSS:");
  // Records of the window's last moments reach the store with the next
  // drain; the fetch flushes what is pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  FetchCounts(wallFrom, wallTo, measure);
  kill(collector, SIGTERM);
  waitpid(collector, nullptr, 0);
  ParseCounters(ReadText(log), measure);
  finish(-1);
}

// The bench's side of one collector host.
class CollectorRun {
 public:
  CollectorRun(std::string label, std::string settings)
      : label_(std::move(label)), settings_(std::move(settings)) {}
  ~CollectorRun() {
    control_.reset();
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
  }
  bool start() {
    int control[2], report[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    host_ = fork();
    if (host_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(control[1]);
      close(report[0]);
      HostCollector(settings_, control[0], report[1]);
    }
    close(control[0]);
    close(report[1]);
    control_.reset(control[1]);
    report_.reset(report[0]);
    // 'r' once it answers, or 'x' and its measure saying why not.
    return ReadAll(report_.get(), &tag_, 1) && tag_ == 'r';
  }
  void begin() { WriteAll(control_.get(), "b", 1); }
  void end() { WriteAll(control_.get(), "e", 1); }
  CollectorMeasure result() {
    CollectorMeasure measure;
    if (tag_ != 'x' && !ReadAll(report_.get(), &tag_, 1)) tag_ = 0;
    if (tag_ != 'x' || !ReadAll(report_.get(), &measure, sizeof measure))
      if (measure.error[0] == 0) Fail(measure, "the collector's host ended without a measure");
    waitpid(host_, nullptr, 0);
    host_ = -1;
    return measure;
  }
  // start() failed: its reason, read from the host.
  CollectorMeasure failure() { return result(); }
  const std::string& label() const { return label_; }
  const std::string& settings() const { return settings_; }

 private:
  std::string label_;
  std::string settings_;
  pid_t host_ = -1;
  ScopedFd control_;  // its end tells the host to stop its collector
  ScopedFd report_;
  char tag_ = 0;
};

// "cpu_clock_hz 10, sleep_hz 1, ..." as the collector reads the text.
std::string SettingsUsed(const std::string& text) {
  qorrin::CollectorSettings settings = qorrin::DefaultCollectorSettings();
  qorrin::ApplyCollectorSettings(text, settings);
  const qorrin::EventSettings& e = settings.events;
  return "cpu_clock_hz " + std::to_string(e.cpuClockHz) + ", sleep_hz " + std::to_string(e.sleepHz) +
         ", write_stack_hz " + std::to_string(e.writeStackHz) + ", user_stack_bytes " +
         std::to_string(e.userStackBytes);
}

// ---- perf -----------------------------------------------------------------

struct PerfMeasure {
  std::string error;  // empty when it ran
  double windowCpuPerSecond = 0;
  double treeCpuSeconds = 0;
  double runSeconds = 0;
  double sleepSeconds = 0;  // what it recorded over
  long peakRssKiB = 0;      // the largest of its process tree
  long windowPeakRssKiB = 0;
  std::size_t samples = 0;
  std::uint64_t lost = 0;
  std::uint64_t fileBytes = 0;
};

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// perf record in a child of a waiter, which reports perf's pid first and,
// once perf ended, the rusage of its process tree.
class PerfRun {
 public:
  PerfRun(std::string perf, std::string output) : perf_(std::move(perf)), output_(std::move(output)) {}
  ~PerfRun() {
    if (waiter_ > 0) {
      kill(perfPid_, SIGKILL);
      waitpid(waiter_, nullptr, 0);
    }
    unlink(output_.c_str());
  }
  bool start(double seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string sleepFor = std::to_string(seconds);
    std::fflush(nullptr);
    started_ = MonotonicSeconds();
    measure_.sleepSeconds = seconds;
    waiter_ = fork();
    if (waiter_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      pid_t perf = fork();
      if (perf == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // -N: no build-id cache in root's home, which would outlive the bench.
        const std::string hz = std::to_string(kPerfHz);
        execl(perf_.c_str(), perf_.c_str(), "record", "-a", "-e", "cpu-clock", "--call-graph", "dwarf", "-F",
              hz.c_str(), "-N", "-q", "-o", output_.c_str(), "--", "sleep", sleepFor.c_str(), nullptr);
        _exit(127);
      }
      WriteAll(fds[1], &perf, sizeof perf);
      int status = 0;
      waitpid(perf, &status, 0);
      rusage usage{};
      getrusage(RUSAGE_CHILDREN, &usage);
      WriteAll(fds[1], &status, sizeof status);
      WriteAll(fds[1], &usage, sizeof usage);
      _exit(0);
    }
    close(fds[1]);
    fromWaiter_.reset(fds[0]);
    return ReadAll(fromWaiter_.get(), &perfPid_, sizeof perfPid_);
  }
  void begin() {
    cpuBefore_ = ProcessCpuSeconds(perfPid_);
    begun_ = MonotonicSeconds();
  }
  void end() {
    measure_.windowCpuPerSecond = (ProcessCpuSeconds(perfPid_) - cpuBefore_) / (MonotonicSeconds() - begun_);
    measure_.windowPeakRssKiB = StatusKiB(perfPid_, "VmHWM:");
  }
  PerfMeasure result() {
    int status = 0;
    rusage usage{};
    if (!ReadAll(fromWaiter_.get(), &status, sizeof status) ||
        !ReadAll(fromWaiter_.get(), &usage, sizeof usage)) {
      measure_.error = "perf's waiter ended early";
      return measure_;
    }
    measure_.runSeconds = MonotonicSeconds() - started_;
    waitpid(waiter_, nullptr, 0);
    waiter_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      measure_.error = "perf record failed (status " + std::to_string(status) + ")";
      return measure_;
    }
    measure_.treeCpuSeconds = RusageSeconds(usage);
    measure_.peakRssKiB = usage.ru_maxrss;
    countSamples();
    return measure_;
  }

 private:
  void countSamples() {
    std::string bytes = ReadText(output_);
    measure_.fileBytes = bytes.size();
    std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    StatusOr<KvPerfDataTrace> trace = KvPerfDataParse(file);
    if (!trace.ok()) {
      measure_.error = "its perf.data: " + trace.status().describe();
      return;
    }
    measure_.samples = trace->samples.size();
    measure_.lost = trace->lostSamples;
  }

  std::string perf_;
  std::string output_;
  pid_t waiter_ = -1;
  pid_t perfPid_ = -1;
  ScopedFd fromWaiter_;
  double started_ = 0;
  double cpuBefore_ = 0;
  double begun_ = 0;
  PerfMeasure measure_;
};

// ---- one state ------------------------------------------------------------

struct Options {
  double seconds = 10;
  bool apart = false;
  std::string perf;  // empty: not installed
  std::string disk;
};

struct StateResult {
  std::vector<std::pair<const CollectorRun*, CollectorMeasure>> collectors;
  std::optional<PerfMeasure> perf;
  std::string load;
};

void Window(const Options& options, const std::function<void()>& begin, const std::function<void()>& end) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmupSeconds));
  begin();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  end();
}

CollectorMeasure MeasureCollectorAlone(const Options& options, CollectorRun& run) {
  if (!run.start()) return run.failure();
  Window(
      options, [&] { run.begin(); }, [&] { run.end(); });
  return run.result();
}

PerfMeasure MeasurePerfAlone(const Options& options, PerfRun& perf) {
  if (!perf.start(kWarmupSeconds + options.seconds + kPerfSlackSeconds))
    return PerfMeasure{"cannot start perf"};
  Window(
      options, [&] { perf.begin(); }, [&] { perf.end(); });
  return perf.result();
}

StateResult MeasureState(const Options& options, std::vector<std::unique_ptr<CollectorRun>>& runs,
                         const std::string& perfOutput) {
  StateResult result;
  std::unique_ptr<PerfRun> perf =
      options.perf.empty() ? nullptr : std::make_unique<PerfRun>(options.perf, perfOutput);
  if (options.apart) {
    for (auto& run : runs) result.collectors.emplace_back(run.get(), MeasureCollectorAlone(options, *run));
    if (perf) result.perf = MeasurePerfAlone(options, *perf);
    result.load = LoadAverage();
    return result;
  }
  std::vector<CollectorRun*> started;
  for (auto& run : runs) {
    if (run->start()) {
      started.push_back(run.get());
    } else {
      result.collectors.emplace_back(run.get(), run->failure());
    }
  }
  // perf last: the collectors' start-up (reading every process's maps) is
  // over before its window opens.
  bool perfStarted = perf && perf->start(kWarmupSeconds + options.seconds + kPerfSlackSeconds);
  if (perf && !perfStarted) result.perf = PerfMeasure{"cannot start perf"};
  Window(
      options,
      [&] {
        for (CollectorRun* run : started) run->begin();
        if (perfStarted) perf->begin();
      },
      [&] {
        for (CollectorRun* run : started) run->end();
        if (perfStarted) perf->end();
        result.load = LoadAverage();
      });
  for (CollectorRun* run : started) result.collectors.emplace_back(run, run->result());
  if (perfStarted) result.perf = perf->result();
  return result;
}

// ---- printing -------------------------------------------------------------

std::string Percent(double cpuPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.2f%%", cpuPerSecond * 100);
  return text;
}

std::string Ratio(double a, double b) {
  if (b <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "x%.2f", a / b);
  return text;
}

// perf's cost per second: its whole process tree over its run (its start,
// recording and the build-id pass at its end), as the comparison counts it.
double PerfCpuPerSecond(const PerfMeasure& p) {
  return p.runSeconds > 0 ? p.treeCpuSeconds / p.runSeconds : 0;
}

void PrintCollector(const char* state, const Options& options, const CollectorRun& run,
                    const CollectorMeasure& m, const StateResult& result) {
  if (m.error[0] != 0) {
    std::printf("%-11s %-24s failed: %s\n", state, run.label().c_str(), m.error);
    return;
  }
  const double perSecond[3] = {static_cast<double>(m.windowSamples[0]) / options.seconds,
                               static_cast<double>(m.windowSamples[1]) / options.seconds,
                               static_cast<double>(m.windowSamples[2]) / options.seconds};
  const double samplesPerSecond = perSecond[0] + perSecond[1] + perSecond[2];
  const bool perfRan = result.perf && result.perf->error.empty();
  std::printf(
      "%-11s %-24s CPU %s of a core (%4.0f us/sample)  RSS peak %6ld final %6ld KiB  per s: %6.1f interrupt "
      "%5.1f timer %5.2f I/O  lost %llu  vs perf: CPU %s (perf's window %s) RSS %s  load %s  %s  [%s]\n",
      state, run.label().c_str(), Percent(m.cpuPerSecond).c_str(),
      samplesPerSecond > 0 ? m.cpuPerSecond * 1e6 / samplesPerSecond : 0.0, m.peakRssKiB, m.finalRssKiB,
      perSecond[0], perSecond[1], perSecond[2], m.lost,
      perfRan ? Ratio(m.cpuPerSecond, PerfCpuPerSecond(*result.perf)).c_str() : "n/a",
      perfRan ? Ratio(m.cpuPerSecond, result.perf->windowCpuPerSecond).c_str() : "n/a",
      perfRan ? Ratio(static_cast<double>(m.peakRssKiB), static_cast<double>(result.perf->peakRssKiB)).c_str()
              : "n/a",
      result.load.c_str(), CpusLine().c_str(), SettingsUsed(run.settings()).c_str());
  if (m.counted) {
    std::printf(
        "%-11s %-24s its whole run: %llu interrupt, %llu timer (for %llu switches), %llu I/O records for "
        "%llu "
        "bytes; stacks unwound %llu, leaf only %llu; store %llu + %llu B; fetched %llu/%llu/%llu\n",
        state, "", m.interrupt, m.timer, m.switches, m.io, m.bytes, m.unwound, m.leafOnly, m.storeOrdinary,
        m.storeIo, static_cast<unsigned long long>(m.keptSamples[0]),
        static_cast<unsigned long long>(m.keptSamples[1]), static_cast<unsigned long long>(m.keptSamples[2]));
  } else {
    std::printf("%-11s %-24s (no counters line at its end)\n", state, "");
  }
}

void PrintPerf(const char* state, const PerfMeasure& p, const StateResult& result) {
  if (!p.error.empty()) {
    std::printf("%-11s %-24s failed: %s\n", state, "perf record", p.error.c_str());
    return;
  }
  const double samplesPerSecond = p.sleepSeconds > 0 ? static_cast<double>(p.samples) / p.sleepSeconds : 0.0;
  std::printf(
      "%-11s %-24s CPU %s of a core (%4.0f us/sample; its process over the window alone %s)  RSS peak %6ld "
      "KiB  "
      "per s: %6.1f samples  lost %llu  perf.data %llu B  load %s  %s  [-a -e cpu-clock --call-graph dwarf "
      "-F "
      "%d]\n",
      state, "perf record", Percent(PerfCpuPerSecond(p)).c_str(),
      samplesPerSecond > 0 ? PerfCpuPerSecond(p) * 1e6 / samplesPerSecond : 0.0,
      Percent(p.windowCpuPerSecond).c_str(), p.peakRssKiB, samplesPerSecond,
      static_cast<unsigned long long>(p.lost), static_cast<unsigned long long>(p.fileBytes),
      result.load.c_str(), CpusLine().c_str(), kPerfHz);
}

// The target and the cost of the other events, from the two collector runs.
void PrintVerdict(const char* state, const StateResult& result) {
  const CollectorMeasure* cpuOnly = nullptr;
  const CollectorMeasure* defaults = nullptr;
  for (const auto& [run, measure] : result.collectors) {
    if (measure.error[0] != 0) continue;
    (run->settings() == kCpuClockOnlySettings ? cpuOnly : defaults) = &measure;
  }
  if (cpuOnly && result.perf && result.perf->error.empty()) {
    const double perf = PerfCpuPerSecond(*result.perf);
    std::printf("%-11s target (cpu-clock events cost no more than perf's): collector %s, perf %s: %s\n",
                state, Percent(cpuOnly->cpuPerSecond).c_str(), Percent(perf).c_str(),
                cpuOnly->cpuPerSecond <= perf ? "met" : "missed");
  }
  if (cpuOnly && defaults)
    std::printf("%-11s wake and write-stack events at their defaults add %s of a core\n", state,
                Percent(defaults->cpuPerSecond - cpuOnly->cpuPerSecond).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--apart") == 0) {
      options.apart = true;
    } else if (std::atof(argv[i]) > 0) {
      options.seconds = std::atof(argv[i]);
    } else {
      std::fprintf(stderr, "usage: bench_collector [SECONDS] [--apart]\n");
      return 64;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_collector: must run as root (the collector samples the whole machine)\n");
    return 77;
  }
  signal(SIGPIPE, SIG_IGN);
  options.perf = FindInPath("perf");
  options.disk = DiskDirectory(argv[0]);
  std::printf("%s; load %s; window %.0f s after a %.0f s warm-up, %s\n", CpusLine().c_str(),
              LoadAverage().c_str(), options.seconds, kWarmupSeconds,
              options.apart ? "one after the other" : "side by side");
  // utime and stime count whole clock ticks.
  std::printf("CPU is read in ticks: one tick over the window is %.2f%% of a core\n",
              100.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) / options.seconds);
  if (options.perf.empty()) std::printf("perf is not installed: the peer is skipped\n");
  if (options.disk.empty()) std::printf("no disk-backed directory: the write-heavy state is skipped\n");
  std::printf(
      "the settings cannot turn the wake and write-stack events off: \"cpu-clock only\" has them at their "
      "lowest, and counts writes without stacks as always\n");
  std::fflush(stdout);
  const std::string perfOutput = (options.disk.empty() ? std::string("/var/tmp") : options.disk) +
                                 "/bench-collector-" + std::to_string(getpid()) + ".perf.data";

  for (const MachineState& state : MachineStates()) {
    Load load;
    if (!state.start(load, options.disk)) {
      std::printf("%-11s skipped\n", state.name);
      continue;
    }
    std::vector<std::unique_ptr<CollectorRun>> runs;
    runs.push_back(std::make_unique<CollectorRun>("collector cpu-clock only", kCpuClockOnlySettings));
    runs.push_back(std::make_unique<CollectorRun>("collector defaults", kDefaultSettings));
    StateResult result = MeasureState(options, runs, perfOutput);
    for (const auto& [run, measure] : result.collectors)
      PrintCollector(state.name, options, *run, measure, result);
    if (result.perf) PrintPerf(state.name, *result.perf, result);
    PrintVerdict(state.name, result);
    std::fflush(stdout);
  }
  return 0;
}
