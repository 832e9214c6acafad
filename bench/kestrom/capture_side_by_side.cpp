// Prints, from one run: the CPU cost of capturing (a) every process of the
// machine and (b) one process of 64 threads, each against eu-stack -p on the
// same processes; the bare cost of stopping, reading the registers of and
// detaching those 64 threads; and a delta capture of an idle system against
// a full one, first of the bench and that process alone, then with idle
// small processes beside them (argument 2: how many, 80 unless given).
// Then, round by round with min / median / max: (c) a full capture of the
// 64-thread process after every thread of it ran, against the bare stop,
// eu-stack -p and eu-stack -q -p, each after the threads ran again; (d) the
// first capture of that process by an engine that has seen nothing, against
// eu-stack -q -p; (e) what the switch log adds to every context switch of
// the machine, from a pipe ping-pong with the log closed and open. Each row
// carries the load average it was measured at.
// Targets: (a) and (b) at least 20x cheaper than eu-stack, (b) within 2x of
// the bare stop, the delta capture under a tenth of a full one; (c) within
// 1.5x of the bare stop and 20x cheaper than eu-stack -p; (d) no more CPU
// than eu-stack -q -p.
//
// Run as root. The whole-machine part stops every process of the pid
// namespace it runs in (run it under `unshare --pid --fork --mount-proc` to
// keep it to a few processes); the output says which it was, and what the
// captures held.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
#include "platform/kestrom/SwitchLog.h"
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

// CPU seconds (user + system) that one `eu-stack -p pid` takes; quiet:
// `eu-stack -q -p pid`, which resolves no names, as a capture does not.
double EuStackCpuOnce(pid_t pid, bool quiet = false) {
  // Spawned, not forked: a fork would leave every page of this process
  // copy-on-write, and the next capture would pay a fault for each page it
  // writes, which no sampler pays.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string target = std::to_string(pid);
  std::vector<char*> argv = {const_cast<char*>("eu-stack")};
  if (quiet) argv.push_back(const_cast<char*>("-q"));
  argv.push_back(const_cast<char*>("-p"));
  argv.push_back(target.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int spawned = ::posix_spawnp(&child, "eu-stack", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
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

// The smallest, middle and largest of a series, as "min / median / max".
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {values.front(), median, values.back()};
}

// The machine's load while a row was measured: other work on the machine
// skews what a row shows, and this says how much there was.
std::string LoadAverage() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "load ?";
  char text[64];
  std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

void SpreadRow(const char* what, const std::vector<double>& values, double scale, const char* unit,
               const std::string& load) {
  Spread spread = SpreadOf(values);
  std::printf("  %-40s %9.3f / %9.3f / %9.3f %-2s  (%s)\n", what, spread.min * scale, spread.median * scale,
              spread.max * scale, unit, load.c_str());
}

// Each value of a over the value of b taken in the same round.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return ratios;
}

// How many threads of pid one capture stopped and unwound, and how many
// it holds: a thread taken at rest, unchanged or refused was not stopped.
struct Stops {
  std::size_t stopped = 0;
  std::size_t threads = 0;
};

Stops StopsIn(const std::uint8_t* bytes, std::size_t size, pid_t pid) {
  Stops stops;
  auto kestroms = telvar::DecodeKestroms(bytes, size);
  if (!kestroms) return stops;
  for (const telvar::Kestrom& kestrom : *kestroms) {
    for (const telvar::Process& process : kestrom.processes) {
      if (static_cast<pid_t>(process.record.pid) != pid) continue;
      for (const telvar::Thread& thread : process.threads) {
        ++stops.threads;
        bool taken =
            thread.hasUserStack && !thread.unchanged &&
            !(thread.record.flags & (telvar::kThreadUserStackAtRest | telvar::kThreadUserStackAbsent));
        bool walked = thread.userStackStop == telvar::UnwindStop::kComplete ||
                      thread.userStackStop == telvar::UnwindStop::kTruncated ||
                      thread.userStackStop == telvar::UnwindStop::kUnwindError;
        if (taken && walked) ++stops.stopped;
      }
    }
  }
  return stops;
}

// Makes every thread of pid run once and waits until each has (its
// schedstat shows another time slice) and gone back to sleep, so what
// follows finds every thread changed since the last look at it.
void RunEveryThread(pid_t pid) {
  auto tids = kestrom::ListThreads(pid);
  if (!tids) return;
  std::vector<std::uint64_t> before;
  for (pid_t tid : *tids) {
    auto sched = kestrom::ReadSchedstat(pid, tid);
    before.push_back(sched ? sched->timeslices : 0);
  }
  WakeEveryThread(pid);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool all = true;
    for (std::size_t i = 0; i < tids->size() && all; ++i) {
      auto sched = kestrom::ReadSchedstat(pid, (*tids)[i]);
      all = !sched || sched->timeslices > before[i];
    }
    if (all) break;
    ::usleep(1000);
  }
  ::usleep(2000);
}

// One capture of pid alone, its CPU and what it stopped.
double CaptureStopping(kestrom_config* config, pid_t pid, Stops* stops) {
  kestrom_config_set_flags(config, kFull);
  kestrom_config_set_pid(config, pid);
  kestrom_config_set_delta_timestamp(config, 0);
  double start = ThreadCpuSeconds();
  int result = kestrom_capture_with_config(config);
  double cpu = ThreadCpuSeconds() - start;
  if (result != 0) std::fprintf(stderr, "capture of %d failed: %d\n", pid, result);
  *stops = result == 0 ? StopsIn(static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config)),
                                 kestrom_config_get_kestrom_size(config), pid)
                       : Stops{};
  kestrom_config_dealloc_buffer(config);
  return cpu;
}

// A full capture of one process every thread of which ran since the last
// one, round by round against the bare stop of the same threads and the
// two eu-stack runs, each after the threads ran again.
void EveryThreadRan(kestrom_config* config, pid_t pid, int rounds) {
  std::vector<double> ours, bare, eu, euQuiet;
  std::size_t fewest = SIZE_MAX, most = 0, threads = 0;
  for (int i = 0; i < rounds; ++i) {
    RunEveryThread(pid);
    Stops stops;
    ours.push_back(CaptureStopping(config, pid, &stops));
    fewest = std::min(fewest, stops.stopped);
    most = std::max(most, stops.stopped);
    threads = std::max(threads, stops.threads);
    RunEveryThread(pid);
    bare.push_back(BareStopCpu(pid, 1));
    RunEveryThread(pid);
    eu.push_back(EuStackCpuOnce(pid));
    RunEveryThread(pid);
    euQuiet.push_back(EuStackCpuOnce(pid, true));
  }
  std::string load = LoadAverage();
  std::printf("process %d, every thread ran before each capture; %d rounds, min / median / max:\n", pid,
              rounds);
  if (fewest == most) {
    std::printf("  %zu of %zu threads stopped in each capture\n", most, threads);
  } else {
    std::printf("  %zu to %zu of %zu threads stopped in a capture\n", fewest == SIZE_MAX ? 0 : fewest, most,
                threads);
  }
  SpreadRow("capture", ours, 1e3, "ms", load);
  SpreadRow("bare stop/registers/detach", bare, 1e3, "ms", load);
  SpreadRow("eu-stack -p", eu, 1e3, "ms", load);
  SpreadRow("eu-stack -q -p", euQuiet, 1e3, "ms", load);
  SpreadRow("capture / bare (target <= 1.5)", Ratios(ours, bare), 1, "x", load);
  SpreadRow("eu-stack -p / capture (target >= 20)", Ratios(eu, ours), 1, "x", load);
  SpreadRow("eu-stack -q -p / capture", Ratios(euQuiet, ours), 1, "x", load);
}

// The first capture of a process by an engine that has seen nothing: no
// session, no cached files, tables or kernel symbols. Its CPU includes
// making the engine, against one eu-stack -q run of the same process.
void FirstCaptures(pid_t pid, int rounds) {
  std::vector<double> cold, euQuiet;
  std::size_t coldRounds = 0, fewest = SIZE_MAX, threads = 0;
  for (int i = 0; i < rounds; ++i) {
    double start = ThreadCpuSeconds();
    auto engine = std::make_unique<kestrom::CaptureEngine>();
    bool nothingHeld = engine->warmSessions() == 0 && !engine->holdsCaches();
    kestrom::CaptureRequest request;
    request.flags = kFull;
    request.pid = pid;
    std::vector<std::uint8_t> out;
    int result = engine->capture(request, &out);
    cold.push_back(ThreadCpuSeconds() - start);
    if (result != 0) std::fprintf(stderr, "first capture of %d failed: %d\n", pid, result);
    Stops stops = StopsIn(out.data(), out.size(), pid);
    fewest = std::min(fewest, stops.stopped);
    threads = std::max(threads, stops.threads);
    coldRounds += nothingHeld ? 1 : 0;
    engine.reset();
    euQuiet.push_back(EuStackCpuOnce(pid, true));
  }
  std::string load = LoadAverage();
  std::printf("first captures of process %d; %d rounds, min / median / max:\n", pid, rounds);
  std::printf(
      "  cold: no session for pid %d and nothing cached before %zu of %d captures, each by a new engine; "
      "at least %zu of %zu threads stopped\n",
      pid, coldRounds, rounds, fewest == SIZE_MAX ? 0 : fewest, threads);
  SpreadRow("first capture", cold, 1e3, "ms", load);
  SpreadRow("eu-stack -q -p", euQuiet, 1e3, "ms", load);
  SpreadRow("eu-stack -q -p / first (target >= 1)", Ratios(euQuiet, cold), 1, "x", load);
}

// Two processes on one cpu passing a byte back and forth: their CPU per
// context switch, and how many switches they made (their rusage). While
// they run, log (when given) is drained as a sampler would.
struct PingPongCost {
  double cpuPerSwitch = 0;
  long switches = 0;
};

pid_t PingPonger(int cpu, int readFd, int writeFd, int trips, bool first) {
  pid_t child = ::fork();
  if (child != 0) return child;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
  char byte = 0;
  for (int i = 0; i < trips; ++i) {
    if (first && ::write(writeFd, &byte, 1) != 1) ::_exit(1);
    if (::read(readFd, &byte, 1) != 1) ::_exit(1);
    if (!first && ::write(writeFd, &byte, 1) != 1) ::_exit(1);
  }
  ::_exit(0);
}

PingPongCost PipePingPong(int cpu, int trips, kestrom::SwitchLog* log) {
  int there[2], back[2];
  if (::pipe(there) != 0) return {};
  if (::pipe(back) != 0) {
    ::close(there[0]);
    ::close(there[1]);
    return {};
  }
  pid_t a = PingPonger(cpu, back[0], there[1], trips, true);
  pid_t b = PingPonger(cpu, there[0], back[1], trips, false);
  for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
  PingPongCost cost;
  double cpuSeconds = 0;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  int left = 2;
  while (left > 0) {
    ::usleep(2000);
    if (log) log->advance();
    for (pid_t* child : {&a, &b}) {
      int status = 0;
      rusage usage{};
      if (*child <= 0 || ::wait4(*child, &status, WNOHANG, &usage) != *child) continue;
      cpuSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
      cost.switches += usage.ru_nvcsw + usage.ru_nivcsw;
      *child = 0;
      --left;
    }
  }
  cost.cpuPerSwitch = cost.switches > 0 ? cpuSeconds / static_cast<double>(cost.switches) : 0;
  return cost;
}

// What the switch log costs the rest of the machine: the kernel writes a
// record at every context switch of every cpu while it is open.
void SwitchLogCost(int rounds) {
  constexpr int kTrips = 20000;
  int cpu = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) - 1;
  std::vector<double> closed, open;
  long switchesClosed = 0, switchesOpen = 0;
  bool logged = true;
  for (int i = 0; i < rounds; ++i) {
    PingPongCost without = PipePingPong(cpu, kTrips, nullptr);
    closed.push_back(without.cpuPerSwitch);
    switchesClosed += without.switches;
    std::shared_ptr<kestrom::SwitchLog> log = kestrom::SwitchLog::create();
    logged = logged && log;
    PingPongCost with = PipePingPong(cpu, kTrips, log.get());
    open.push_back(with.cpuPerSwitch);
    switchesOpen += with.switches;
  }
  std::string load = LoadAverage();
  std::printf(
      "the switch log's cost to others: a pipe ping-pong of %d round trips on cpu %d, with and without "
      "the log open%s; %d rounds, min / median / max:\n",
      kTrips, cpu, logged ? "" : " (the log could NOT be opened)", rounds);
  std::printf("  %ld and %ld context switches a round (their rusage)\n", switchesClosed / std::max(rounds, 1),
              switchesOpen / std::max(rounds, 1));
  SpreadRow("per switch, log closed", closed, 1e9, "ns", load);
  SpreadRow("per switch, log open", open, 1e9, "ns", load);
  std::vector<double> added;
  for (std::size_t i = 0; i < closed.size() && i < open.size(); ++i) added.push_back(open[i] - closed[i]);
  SpreadRow("added per switch by the log", added, 1e9, "ns", load);
}

// The same with an idle population beside them: size processes of three
// threads each, started for it and ended after.
void IdlePopulation(kestrom_config* config, pid_t pid, int rounds, int size) {
  std::vector<std::unique_ptr<kestromtest::FixtureProcess>> population;
  for (int i = 0; i < size; ++i) {
    auto idle = kestromtest::FixtureProcess::start(KESTROM_BENCH_FIXTURE, {"--idle"});
    if (!idle) break;
    population.push_back(std::move(idle));
  }
  std::string label = "and " + std::to_string(population.size()) + " idle processes of 3 threads";
  CaptureCpu(config, -1, kFull, 1);  // their first capture parses their modules
  DeltaAgainstFull(config, pid, rounds, label.c_str());
  for (auto& idle : population) idle->finish();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  int populationSize = argc > 2 ? std::atoi(argv[2]) : 80;
  // Argument 3, for profiling one case: "ran", "cold", "switch" or "idle"
  // (the captures of the idle population) runs only that part.
  std::string only = argc > 3 ? argv[3] : "";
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
  if (only == "cold") FirstCaptures(pid, rounds);
  if (only == "switch") SwitchLogCost(rounds);
  // Warm: the first capture of a process parses its modules and CFI.
  CaptureCpu(config, -1, kFull, 1);
  if (only == "ran") EveryThreadRan(config, pid, rounds);
  if (only == "idle") IdlePopulation(config, pid, rounds, populationSize);
  if (!only.empty()) {
    kestrom_config_dealloc(config);
    fixture->finish();
    return 0;
  }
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
  Line("64 threads at rest (full capture)", one, euOne, "eu-stack");
  double bare = BareStopCpu(pid, rounds);
  Line("64 at rest vs bare stop/regs/detach", one, bare, "bare");

  EveryThreadRan(config, pid, rounds);
  FirstCaptures(pid, rounds);
  SwitchLogCost(rounds);

  // The delta against the full capture, first with only this bench and the
  // 64-thread process in the namespace, then with an idle population.
  DeltaAgainstFull(config, pid, rounds, "the bench and the 64-thread process");
  IdlePopulation(config, pid, rounds, populationSize);

  std::printf(
      "targets: eu-stack ratios >= 20x; bare ratio >= 0.5x (within 2x); full/delta >= 10x; with every thread "
      "run, capture/bare <= 1.5x and eu-stack/capture >= 20x; a first capture no dearer than eu-stack -q\n");
  std::printf("(CPU time of the capturing thread; eu-stack: user + system time of its process)\n");
  kestrom_config_dealloc(config);
  fixture->finish();
  return 0;
}
