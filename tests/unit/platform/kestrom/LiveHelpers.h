// Helpers of the live capture tests: one capture through the kestrom
// interface, frame names through libdwfl, and facts about a target.
#pragma once

#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/kestrom/Kestrom.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"
#include "tests/support/TestSupport.h"

namespace kestromtest {

inline constexpr std::uint64_t kFullFlags = 0x0DA1200B;
inline constexpr std::uint64_t kDeltaFlags = 0x0DA5200B;

// Waits until a thread a capture stopped is blocked again; false when it is
// not within a few seconds. As short as it can be: a sampler of the whole
// machine running beside the test stops a thread soon after it ran, and so
// makes it run again.
inline bool BackAsleep(pid_t pid, pid_t tid) {
  for (int tries = 0; tries < 20000; ++tries) {
    auto stat = kestrom::ReadStat(pid, tid);
    if (stat && stat->state == 'S') return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

struct ConfigDeleter {
  void operator()(kestrom_config* config) const { (void)kestrom_config_dealloc(config); }
};
using Config = std::unique_ptr<kestrom_config, ConfigDeleter>;

inline Config NewConfig(std::uint64_t flags) {
  Config config(kestrom_config_create());
  (void)kestrom_config_set_flags(config.get(), flags);
  return config;
}

// One capture; the error code, and on success the bytes (copied, buffer freed).
inline int CaptureInto(kestrom_config* config, int pid, std::vector<std::uint8_t>* bytes,
                       std::uint64_t deltaTimestamp = 0) {
  (void)kestrom_config_set_pid(config, pid);
  (void)kestrom_config_set_delta_timestamp(config, deltaTimestamp);
  int result = kestrom_capture_with_config(config);
  if (result != 0) return result;
  auto* data = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config));
  bytes->assign(data, data + kestrom_config_get_kestrom_size(config));
  (void)kestrom_config_dealloc_buffer(config);
  return 0;
}

inline std::optional<telvar::Kestrom> DecodeOne(const std::vector<std::uint8_t>& bytes) {
  auto all = telvar::DecodeKestroms(bytes.data(), bytes.size());
  EXPECT_TRUE(all.ok()) << all.status().describe();
  if (!all || all->size() != 1) return std::nullopt;
  return std::move(all->front());
}

inline const telvar::Process* FindProcess(const telvar::Kestrom& kestrom, int pid) {
  for (const auto& process : kestrom.processes)
    if (process.record.pid == pid) return &process;
  return nullptr;
}

inline const telvar::Thread* FindThread(const telvar::Process& process, const std::string& name) {
  for (const auto& thread : process.threads)
    if (thread.record.name == name) return &thread;
  return nullptr;
}

// Names the frames of a user stack from the captured images alone, so a
// wrong load bias or a wrong image shows up as wrong names.
class Symbolizer {
 public:
  explicit Symbolizer(const telvar::Process& process) {
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, nullptr};
    dwfl_ = dwfl_begin(&callbacks);
    dwfl_report_begin(dwfl_);
    for (const auto& image : process.images) {
      if (image.path.empty() || image.path[0] != '/') continue;
      dwfl_report_elf(dwfl_, image.path.c_str(), image.path.c_str(), -1, image.loadBias, false);
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }
  ~Symbolizer() { dwfl_end(dwfl_); }

  std::string name(std::uint64_t pc, bool leaf) const {
    Dwarf_Addr address = leaf ? pc : pc - 1;
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
    if (!module) return {};
    const char* symbol = dwfl_module_addrname(module, address);
    return symbol ? symbol : "";
  }

  std::vector<std::string> names(const std::vector<std::uint64_t>& pcs) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pcs.size(); ++i) out.push_back(name(pcs[i], i == 0));
    return out;
  }

 private:
  Dwfl* dwfl_ = nullptr;
};

// Whether want appears in names as a subsequence, in order.
inline bool HasInOrder(const std::vector<std::string>& names, const std::vector<std::string>& want) {
  std::size_t next = 0;
  for (const auto& name : names)
    if (next < want.size() && name == want[next]) ++next;
  return next == want.size();
}

inline std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " <- ") + (name.empty() ? "?" : name);
  return text;
}

inline pid_t TracerPidOf(pid_t pid) {
  auto status = kestrom::ReadStatus(pid, 0);
  return status ? status->tracerPid : -1;
}

// Stops of the followed processes' threads by some other process. Another
// sampler of the whole machine on the same host ptrace-stops what it samples;
// a thread it stopped has run, so this process's next capture rightly stops
// and unwinds it again, which a test of what ran and what rested would take
// for a fault. A thread of its own reads each followed thread's tracer over
// and over until the watch goes; a tracer that is not a thread of this
// process is another's stop.
class OutsideStops {
 public:
  OutsideStops() = default;
  ~OutsideStops() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  OutsideStops(const OutsideStops&) = delete;
  OutsideStops& operator=(const OutsideStops&) = delete;

  // The watching thread starts with the first process followed, so a test
  // that only notes may still fork freely.
  void follow(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.push_back(pid);
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  }
  // A test's own evidence of a stop from outside: switch counts that moved
  // more than its own stops explain.
  void note() { seen_ = true; }
  bool seen() const { return seen_; }

 private:
  static bool OwnThread(pid_t tid) {
    return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
  }

  void watch() {
    while (!done_) {
      std::vector<pid_t> pids;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pids = pids_;
      }
      for (pid_t pid : pids) {
        auto tids = kestrom::ListThreads(pid);
        if (!tids) continue;
        for (pid_t tid : *tids) {
          auto status = kestrom::ReadStatus(pid, tid);
          if (status && status->tracerPid != 0 && !OwnThread(status->tracerPid)) seen_ = true;
        }
      }
      // Often: a stop of a sleeping thread may last only a few tens of microseconds.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  std::mutex mutex_;
  std::vector<pid_t> pids_;
  std::atomic<bool> done_{false};
  std::atomic<bool> seen_{false};
  std::thread watcher_;
};

inline constexpr int kOutsideStopAttempts = 5;

// Runs attempt, a test body that starts its own fixtures and has watch follow
// them, until it passes or fails with no stop from outside seen, at most
// attempts times. Only the last attempt's failures (or skip) are
// reported, so a fault of the capture still fails, and so does a machine
// where something else stops the fixtures every time.
inline void RetryWhileStoppedFromOutside(const std::function<void(OutsideStops& watch)>& attempt,
                                         int attempts = kOutsideStopAttempts) {
  for (int round = 1;; ++round) {
    ::testing::TestPartResultArray results;
    bool disturbed = false;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      OutsideStops watch;
      attempt(watch);
      disturbed = watch.seen();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) failed = failed || results.GetTestPartResult(i).failed();
    if (failed && disturbed && round < attempts) {
      std::printf("attempt %d failed while another process stopped the fixture; once more\n", round);
      continue;
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      if (result.skipped()) GTEST_SKIP() << result.message();
      ADD_FAILURE_AT(result.file_name() ? result.file_name() : "?", result.line_number())
          << result.message()
          << (disturbed ? "\n(another process stopped the fixture in each of " + std::to_string(round) +
                              " attempts)"
                        : "");
    }
    return;
  }
}

// Runs body as the first process of a fresh pid namespace with a /proc of
// its own, so that a capture of every process stops only the test's own
// processes, never another sampler (which may hold this one stopped just
// then, each waiting for the other). What body's checks report is reported
// again here, and a stop from outside that it noted is noted in watch. Inside
// the namespace another's stops show no tracer; body notes them from the
// switch counts it sees.
inline void RunInPrivatePidNamespace(OutsideStops& watch, const std::function<void(OutsideStops&)>& body) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    pid_t init = ::fork();
    if (init == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(77);
      std::string report;
      {
        ::testing::TestPartResultArray results;
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        OutsideStops inner;
        body(inner);
        report += inner.seen() ? 'D' : '-';
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& result = results.GetTestPartResult(i);
          report += result.skipped() ? 'S' : 'F';
          report += std::string(result.file_name() ? result.file_name() : "?") + ":" +
                    std::to_string(result.line_number()) + ": " + result.message();
          report += '\0';
        }
      }
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) HV_SKIP_OR_FAIL("no pid namespace");
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the namespace's first process ended early";
  ASSERT_FALSE(report.empty()) << "no report from the namespace";
  if (report[0] == 'D') watch.note();
  std::size_t at = 1;
  while (at < report.size()) {
    std::size_t end = report.find('\0', at);
    if (end == std::string::npos) end = report.size();
    std::string text = report.substr(at + 1, end - at - 1);
    if (report[at] == 'S') GTEST_SKIP() << text;
    ADD_FAILURE() << text;
    at = end + 1;
  }
}

// Every thread's state letter; a stopped one would show 't' or 'T'.
inline std::string ThreadStates(pid_t pid) {
  std::string states;
  if (auto tids = kestrom::ListThreads(pid)) {
    for (pid_t tid : *tids)
      if (auto stat = kestrom::ReadStat(pid, tid)) states += stat->state;
  }
  return states;
}

// The build-id as readelf prints it.
inline std::string ReadelfBuildId(const std::string& path) {
  std::string command = "readelf -n '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[512];
  std::string id;
  while (std::fgets(line, sizeof line, pipe)) {
    const char* at = std::strstr(line, "Build ID: ");
    if (at) {
      id = at + 10;
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    }
  }
  ::pclose(pipe);
  return id;
}

inline std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char two[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// The tid of the thread of pid with that name; 0 when it has none.
inline pid_t TidNamed(pid_t pid, const std::string& name) {
  if (auto tids = kestrom::ListThreads(pid)) {
    for (pid_t tid : *tids)
      if (kestrom::ReadThreadName(pid, tid) == name) return tid;
  }
  return 0;
}

// Waits (a bounded while) for a thread to be in one of the given states, as
// it is some moments after a capture let it go; answers whether it got there.
inline bool AwaitState(pid_t pid, pid_t tid, const std::string& states) {
  for (int tries = 0; tries < 2000; ++tries) {
    auto stat = kestrom::ReadStat(pid, tid);
    if (stat && states.find(stat->state) != std::string::npos) return true;
    ::usleep(1000);
  }
  return false;
}

// How many descriptors this process has open whose target starts with
// prefix ("/proc/PID/", "anon_inode:[perf_event]"); all of them for "".
inline std::size_t OpenDescriptors(const std::string& prefix = "") {
  std::size_t count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir.get())) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix)) ++count;
  }
  return count;
}

}  // namespace kestromtest
