// Prints, from one run: the CPU cost of capturing (a) every process of the
// machine and (b) one process of 64 threads, each against eu-stack -p on the
// same processes; the bare cost of stopping, reading the registers of and
// detaching those 64 threads; and a delta capture of an idle system against
// a full one, first of the bench and that process alone, then with idle
// small processes beside them (argument 2: how many, 80 unless given).
// Targets: (a) and (b) at least 20x cheaper than eu-stack, (b) within 2x of
// the bare stop, the delta capture under a tenth of a full one.
//
// Run as root. The whole-machine part stops every process of the pid
// namespace it runs in (run it under `unshare --pid --fork --mount-proc` to
// keep it to a few processes); the output says which it was, and what the
// captures held.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kestrom/CaptureEngine.h"
#include "platform/kestrom/Kestrom.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Ptrace.h"
#include "platform/kestrom/Telvar.h"
#include "platform/sys/ProcessInfo.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"

namespace {

constexpr std::uint64_t kFull = 0x0DA1200B;
constexpr std::uint64_t kDelta = 0x0DA5200B;

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// CPU seconds of one capture (mean of rounds), buffer freed each time.
double CaptureCpu(kestrom_config* config, int pid, std::uint64_t flags, int rounds, bool delta = false) {
  kestrom_config_set_flags(config, flags);
  kestrom_config_set_pid(config, pid);
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    kestrom_config_set_delta_timestamp(config, delta ? MonotonicNs() : 0);
    double start = ThreadCpuSeconds();
    int result = kestrom_capture_with_config(config);
    total += ThreadCpuSeconds() - start;
    if (result != 0) std::fprintf(stderr, "capture of %d failed: %d\n", pid, result);
    kestrom_config_dealloc_buffer(config);
  }
  return total / rounds;
}

// CPU seconds (user + system) that one `eu-stack -p pid` takes.
double EuStackCpuOnce(pid_t pid) {
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string target = std::to_string(pid);
    ::execlp("eu-stack", "eu-stack", "-p", target.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return 0;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The mean of a few runs: one run's cost varies a good deal.
constexpr int kEuStackRuns = 3;
double EuStackCpu(pid_t pid) {
  double total = 0;
  for (int i = 0; i < kEuStackRuns; ++i) total += EuStackCpuOnce(pid);
  return total / kEuStackRuns;
}

// Seize, stop, read the registers of and detach every thread of pid.
double BareStopCpu(pid_t pid, int rounds) {
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    auto tids = kestrom::ListThreads(pid);
    if (!tids) return 0;
    double start = ThreadCpuSeconds();
    std::vector<kestrom::ScopedPtraceAttach> attached;
    for (pid_t tid : *tids) {
      if (auto attach = kestrom::ScopedPtraceAttach::seize(tid)) attached.push_back(std::move(*attach));
    }
    for (auto& attach : attached) {
      kestrom::ThreadRegisters registers{};
      if (attach.waitForStop(20'000'000)) (void)attach.readRegisters(&registers);
    }
    attached.clear();
    total += ThreadCpuSeconds() - start;
  }
  return total / rounds;
}

// Makes every thread of pid run once: the fixture's SIGUSR2 handler does
// nothing, and each thread goes back to where it was blocked.
void WakeEveryThread(pid_t pid) {
  auto tids = kestrom::ListThreads(pid);
  if (!tids) return;
  for (pid_t tid : *tids) ::syscall(SYS_tgkill, pid, tid, SIGUSR2);
}

// Whether this runs in the machine's own pid namespace: only there are the
// kernel's threads visible (kthreadd is pid 2 of the machine).
bool InMachinePidNamespace() {
  auto stat = kestrom::ReadStat(2, 0);
  return stat && (stat->flags & kestrom::kPfKthread) && stat->comm == "kthreadd";
}

// What one capture of pid holds: processes, their threads (kernel threads
// apart), threads recorded as unchanged, and how many processes were not
// stopped (this bench itself, its children, traced ones).
struct Shape {
  std::size_t processes = 0;
  std::size_t threads = 0;
  std::size_t kernelThreads = 0;
  std::size_t unchanged = 0;
  std::size_t atRest = 0;  // user stack taken from the last unwind, not stopped
  std::size_t notStopped = 0;
  std::size_t bytes = 0;
};

Shape CaptureShape(kestrom_config* config, int pid, std::uint64_t flags, bool delta) {
  Shape shape;
  kestrom_config_set_flags(config, flags);
  kestrom_config_set_pid(config, pid);
  kestrom_config_set_delta_timestamp(config, delta ? MonotonicNs() : 0);
  if (kestrom_capture_with_config(config) != 0) return shape;
  shape.bytes = kestrom_config_get_kestrom_size(config);
  auto kestroms = telvar::DecodeKestroms(kestrom_config_get_kestrom_buffer(config), shape.bytes);
  kestrom_config_dealloc_buffer(config);
  if (!kestroms) return shape;
  for (const telvar::Kestrom& kestrom : *kestroms) {
    for (const telvar::Process& process : kestrom.processes) {
      bool kernel = process.record.flags & telvar::kProcessIsKernel;
      if (!kernel) ++shape.processes;
      if (!kernel && (process.record.flags & telvar::kProcessNotStopped)) ++shape.notStopped;
      for (const telvar::Thread& thread : process.threads) {
        (kernel ? shape.kernelThreads : shape.threads) += 1;
        if (thread.unchanged) ++shape.unchanged;
        if (thread.record.flags & telvar::kThreadUserStackAtRest) ++shape.atRest;
      }
    }
  }
  return shape;
}

void Line(const char* what, double ours, double theirs, const char* theirName) {
  std::printf("%-34s %10.3f ms   %-10s %10.3f ms   ratio %7.1fx\n", what, ours * 1e3, theirName, theirs * 1e3,
              ours > 0 ? theirs / ours : 0.0);
}

// An idle system sampled every 20 ms: the reference capture, then each
// round a pause and a delta capture. A full capture is measured after the
// same pause too, since a capture after an idle pause finds colder caches
// than one run back to back with the last.
void DeltaAgainstFull(kestrom_config* config, pid_t pid, int rounds, const char* what) {
  Shape whole = CaptureShape(config, -1, kFull, false);
  std::printf("an idle system: %s (%zu processes, %zu threads)\n", what, whole.processes,
              whole.threads + whole.kernelThreads);
  double back2back = CaptureCpu(config, -1, kFull, rounds);
  // The first delta capture of a run opens the switch log (and, having no
  // log behind its reference, asks /proc about every thread); a sampler
  // pays that once, so it is left out of the mean.
  CaptureCpu(config, -1, kFull, 1);
  ::usleep(20000);
  CaptureCpu(config, -1, kDelta, 1, true);
  double delta = 0;
  for (int i = 0; i < rounds; ++i) {
    ::usleep(20000);
    delta += CaptureCpu(config, -1, kDelta, 1, true);
  }
  delta /= rounds;
  double paused = 0;
  for (int i = 0; i < rounds; ++i) {
    ::usleep(20000);
    paused += CaptureCpu(config, -1, kFull, 1);
  }
  paused /= rounds;
  ::usleep(20000);
  Shape idle = CaptureShape(config, -1, kDelta, true);
  std::printf(
      "  a delta capture of the same processes after 20 ms: %zu of %zu threads unchanged, %zu bytes\n",
      idle.unchanged, idle.threads + idle.kernelThreads, idle.bytes);
  auto* engine = dynamic_cast<kestrom::CaptureEngine*>(kestrom::LiveKestromBackend().get());
  std::printf("  delta captures judged through the switch log: %s\n",
              engine && engine->lastDeltaUsedSwitchLog() ? "yes" : "no (every thread asked through /proc)");
  Line("full capture after a 20 ms pause", paused, back2back, "back2back");
  // A full capture takes the frames of threads at rest since their last
  // unwind without stopping them, so against an idle system it is little
  // more than a delta capture. What a delta capture saves against a full one
  // that has to stop every thread: the same after each thread has run.
  double woken = 0;
  for (int i = 0; i < rounds; ++i) {
    WakeEveryThread(pid);
    ::usleep(20000);
    woken += CaptureCpu(config, -1, kFull, 1);
  }
  woken /= rounds;
  Line("full capture, 64 threads ran", woken, paused, "at rest");
  Line("delta capture of the idle system", delta, paused, "full");
  Line("  (against back-to-back full)", delta, back2back, "full");
  Line("  (against full, 64 threads ran)", delta, woken, "full");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  int populationSize = argc > 2 ? std::atoi(argv[2]) : 80;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (ptrace of other users' processes)\n");
    return 1;
  }
  // The engine keeps procfs files open across captures within half of the
  // descriptor limit, and raises its soft limit to the hard one when it is
  // created; run under `ulimit -Sn 1024` to see it do so.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    std::printf("descriptor limit at start %llu (hard %llu)\n",
                static_cast<unsigned long long>(files.rlim_cur),
                static_cast<unsigned long long>(files.rlim_max));
  auto fixture = kestromtest::FixtureProcess::start(KESTROM_BENCH_FIXTURE, {"--idle", "--threads", "61"});
  if (!fixture) {
    std::fprintf(stderr, "fixture %s did not start\n", KESTROM_BENCH_FIXTURE);
    return 1;
  }
  pid_t pid = fixture->pid();
  auto tids = kestrom::ListThreads(pid);
  std::printf("64-thread process %d has %zu threads; %d rounds\n", pid, tids ? tids->size() : 0, rounds);

  kestrom_config* config = kestrom_config_create();
  // Warm: the first capture of a process parses its modules and CFI.
  CaptureCpu(config, -1, kFull, 1);
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
    std::printf("descriptor limit after the first capture %llu\n",
                static_cast<unsigned long long>(files.rlim_cur));

  Shape whole = CaptureShape(config, -1, kFull, false);
  if (InMachinePidNamespace()) {
    std::printf("all processes: the whole machine (its own pid namespace)\n");
  } else {
    std::printf(
        "all processes: only those of this bench's private pid namespace, not the whole machine "
        "(no kernel threads are visible here)\n");
  }
  std::printf(
      "  a capture holds %zu processes (%zu not stopped: this bench and its children), %zu user threads, "
      "%zu kernel threads, %zu bytes\n",
      whole.processes, whole.notStopped, whole.threads, whole.kernelThreads, whole.bytes);

  double all = CaptureCpu(config, -1, kFull, rounds);
  // Threads that have not run since the engine last stopped and unwound
  // them keep that unwind's frames without being stopped again.
  Shape steady = CaptureShape(config, -1, kFull, false);
  std::printf(
      "  in these full captures, %zu of %zu user threads were not stopped again "
      "(at rest since their last unwind)\n",
      steady.atRest, steady.threads);
  double euAll = 0;
  int euProcesses = 0;
  for (pid_t each : sys::ListAllPids()) {
    auto stat = kestrom::ReadStat(each, 0);
    if (!stat || (stat->flags & kestrom::kPfKthread) || each == ::getpid()) continue;
    euAll += EuStackCpu(each);
    ++euProcesses;
  }
  std::printf(
      "  eu-stack -p run %d times for each of the %d processes other than this bench "
      "(kernel threads have no eu-stack counterpart); means\n",
      kEuStackRuns, euProcesses);
  Line("all processes (full capture)", all, euAll, "eu-stack");

  double one = CaptureCpu(config, pid, kFull, rounds);
  double euOne = EuStackCpu(pid);
  Line("64 threads (full capture)", one, euOne, "eu-stack");
  double bare = BareStopCpu(pid, rounds);
  Line("64 threads vs bare stop/regs/detach", one, bare, "bare");

  // The delta against the full capture, first with only this bench and the
  // 64-thread process in the namespace, then with an idle population.
  DeltaAgainstFull(config, pid, rounds, "the bench and the 64-thread process");
  std::vector<std::unique_ptr<kestromtest::FixtureProcess>> population;
  for (int i = 0; i < populationSize; ++i) {
    auto idle = kestromtest::FixtureProcess::start(KESTROM_BENCH_FIXTURE, {"--idle"});
    if (!idle) break;
    population.push_back(std::move(idle));
  }
  std::string label = "and " + std::to_string(population.size()) + " idle processes of 3 threads";
  CaptureCpu(config, -1, kFull, 1);  // their first capture parses their modules
  DeltaAgainstFull(config, pid, rounds, label.c_str());

  std::printf("targets: eu-stack ratios >= 20x; bare ratio >= 0.5x (within 2x); full/delta >= 10x\n");
  std::printf("(CPU time of the capturing thread; eu-stack: user + system time of its process)\n");
  kestrom_config_dealloc(config);
  for (auto& idle : population) idle->finish();
  fixture->finish();
  return 0;
}
