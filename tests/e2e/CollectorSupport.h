// The statistics collector as the end-to-end tests run it: the built
// collector started as root inside the test's private namespaces (where
// /run/quennet, /var/db and /etc/quennet are the test's own), with settings
// of the test's, and what it keeps fetched through the client library.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/qorrin/QorrinClient.h"
#include "tests/e2e/ServiceSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"

namespace collectortest {

namespace fs = std::filesystem;
using kestromtest::FixtureProcess;

inline constexpr const char* kStoreDirectory = "/var/db/qorrin";

// Settings the tests record with: denser than the defaults, so a few
// seconds give enough samples.
inline constexpr const char* kTestSettings =
    "cpu_clock_hz = 100\n"
    "sleep_hz = 20\n"
    "write_stack_hz = 20\n";

inline std::uint64_t UnixNow() {
  return static_cast<std::uint64_t>(::time(nullptr));
}

class RunningCollector {
 public:
  explicit RunningCollector(const std::string& settings = kTestSettings) {
    fs::create_directories("/etc/quennet");
    testsupport::WriteFile("/etc/quennet/qorrin.conf", settings, 0644);
    log_ = "/run/quennet/collector.log";
    start();
  }
  ~RunningCollector() {
    if (pid_ > 0) stop();
  }
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(out, 2);
      ::execl(COLLECTOR_BINARY, COLLECTOR_BINARY, "--config", "/etc/quennet/qorrin.conf", nullptr);
      ::_exit(127);
    }
    // Ready once it answers.
    auto library = qorrin::Library::createForSystem();
    for (int i = 0; i < 200 && !library->present(); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "the collector ended: " << testsupport::ReadFile(log_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(library->present()) << testsupport::ReadFile(log_);
  }
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = servicetest::Wait(pid_);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return testsupport::ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

struct Fetched {
  int error = -1;
  std::vector<KvMicrokestromSample> samples;
  std::vector<KvMicrokestromLoadInfos> loadInfos;
  std::size_t streamInfos = 0;
};

// What the collector delivers for the window from `from` (Unix seconds),
// one pid (0: all) and a kind mask, decoded.
inline Fetched Fetch(std::uint64_t from, pid_t pid, std::uint32_t types) {
  zelq::Dictionary request;
  request.setUint64("time", from);
  if (pid > 0) request.setUint64("pid", static_cast<std::uint64_t>(pid));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> finished = done->get_future();
  qorrin::Library::createForSystem()->getMicrokestroms(
      request, types, [bytes, done](bool last, const zelq::Data* chunk, int error) {
        if (chunk) bytes->insert(bytes->end(), chunk->begin(), chunk->end());
        if (last) done->set_value(error);
      });
  Fetched out;
  out.error = finished.get();
  std::span<const std::uint8_t> rest(*bytes);
  while (!rest.empty()) {
    KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(rest);
    if (decoded.status != KvMicrokestromDecodeStatus::kRecord) {
      ADD_FAILURE() << "a delivery that is not whole records";
      break;
    }
    if (auto* sample = std::get_if<KvMicrokestromSample>(&decoded.record)) out.samples.push_back(*sample);
    if (auto* infos = std::get_if<KvMicrokestromLoadInfos>(&decoded.record)) out.loadInfos.push_back(*infos);
    if (std::holds_alternative<KvMicrokestromStreamInfo>(decoded.record)) ++out.streamInfos;
    rest = rest.subspan(decoded.length);
  }
  return out;
}

inline std::size_t CountOf(const Fetched& fetched, std::uint32_t kind, pid_t pid, std::uint64_t tid = 0) {
  std::size_t count = 0;
  for (const KvMicrokestromSample& s : fetched.samples)
    count += s.kind == kind && s.pid == pid && (tid == 0 || s.tid == tid) ? 1 : 0;
  return count;
}

// Runs a fixture to its end; its pid.
inline pid_t RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  std::unique_ptr<FixtureProcess> fixture = FixtureProcess::start(program, args);
  if (!fixture) {
    ADD_FAILURE() << "cannot start " << program;
    return -1;
  }
  EXPECT_EQ(fixture->readLine(), "done");
  return fixture->pid();
}

// A directory on a file system with a page cache written back to a disk
// (the I/O records count what goes there): the build tree, else /var/tmp
// or /root; empty when none is.
inline std::string DiskDirectory() {
  for (std::string candidate :
       {fs::path(COLLECTOR_BINARY).parent_path().string(), std::string("/var/tmp"), std::string("/root")}) {
    struct statfs fsInfo {};
    if (::statfs(candidate.c_str(), &fsInfo) == 0 && fsInfo.f_type != TMPFS_MAGIC &&
        fsInfo.f_type != RAMFS_MAGIC)
      return candidate;
  }
  return {};
}

// Whether the kernel lets this process open cpu-wide perf events, as the
// collector must.
inline bool CpuWideEventsAllowed() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_CPU_CLOCK;
  attr.disabled = 1;
  int fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace collectortest
