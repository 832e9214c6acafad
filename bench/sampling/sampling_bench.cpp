// Live sampling through the kestrom provider, measured where its users pay,
// each case side by side in one run with the load average beside every row:
//
//   busy      one process of 64 blocked threads and one spinning thread,
//             sampled alone at 10 ms (the sampler's share of a core, its CPU
//             per sample, and how many of the blocked threads each sample
//             really stopped, told by their own run counts) and at 1 ms
//             (samples taken against those asked).
//   machine   every process of a private pid namespace the bench starts
//             itself in, at 10 ms: idle, and under a standard load of 15
//             spinning threads and 200 sleeping ones; samples taken against
//             those asked and where each capture's wall time goes.
//   host      the same rows over every process of this machine itself (its
//             services, kernel threads and whatever else runs here).
//   slowdown  a CPU-bound target alone, sampled at 10 ms, and under
//             "perf record -g -F 100 -p", in interleaved rounds.
//
// Targets: busy under 5% of a core at 10 ms and at least 95% of the asked
// samples at 1 ms; the machine (the namespace's and the host's) at least 95%
// of the asked samples idle and 80% under the load; the target's slowdown within a point of perf's at the
// median, and under 5% in its worst round.
//
// Usage: bench_sampling [SECONDS [ROUNDS [CASE...]]]   (defaults 10, 3, all;
// run as root, with Debian's linux-perf for the slowdown case)
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HvSampleProvider.h"
#include "platform/kestrom/CaptureEngine.h"
#include "platform/kestrom/Kestrom.h"
#include "platform/kestrom/ProcFs.h"

namespace {

constexpr std::uint32_t kTenMs = 10000;
constexpr std::uint32_t kOneMs = 1000;
constexpr int kBlockedThreads = 64;
constexpr int kLoadSpinners = 15;
constexpr int kLoadSleepers = 200;

std::uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  char text[64] = {};
  FILE* file = fopen("/proc/loadavg", "r");
  if (file) {
    if (!fgets(text, sizeof text, file)) text[0] = 0;
    fclose(file);
  }
  std::string load(text);
  // The three averages only.
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = load.find(' ', end + 1);
  return "load " + load.substr(0, end);
}

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
  double p99 = 0;
};

Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.median = values[values.size() / 2];
  s.max = values.back();
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  return s;
}

// Notes when each capture began, its wall time and the capturing thread's
// CPU time, then asks the live engine.
class TimingBackend final : public kestrom::KestromBackend {
 public:
  explicit TimingBackend(std::shared_ptr<kestrom::KestromBackend> live) : live_(std::move(live)) {}
  int capture(const kestrom::CaptureRequest& request, std::vector<std::uint8_t>* out) override {
    double cpuBefore = ThreadCpuSeconds();
    std::uint64_t start = MonotonicNs();
    std::size_t before = out->size();
    int result = live_->capture(request, out);
    std::uint64_t end = MonotonicNs();
    double cpu = ThreadCpuSeconds() - cpuBefore;
    std::lock_guard guard(mutex_);
    starts_.push_back(start);
    wallMs_.push_back(static_cast<double>(end - start) / 1e6);
    cpuSeconds_ += cpu;
    threadCpuSeconds_ = ThreadCpuSeconds();
    bytes_ += out->size() - before;
    return result;
  }
  std::vector<std::uint64_t> starts() {
    std::lock_guard guard(mutex_);
    return starts_;
  }
  std::vector<double> wallMs() {
    std::lock_guard guard(mutex_);
    return wallMs_;
  }
  double cpuSeconds() {
    std::lock_guard guard(mutex_);
    return cpuSeconds_;
  }
  std::uint64_t bytes() {
    std::lock_guard guard(mutex_);
    return bytes_;
  }
  // All the sampling thread has used up to the end of its last capture:
  // its waits and hand-overs besides the captures.
  double threadCpuSeconds() {
    std::lock_guard guard(mutex_);
    return threadCpuSeconds_;
  }

 private:
  std::shared_ptr<kestrom::KestromBackend> live_;
  std::mutex mutex_;
  std::vector<std::uint64_t> starts_;
  std::vector<double> wallMs_;
  double cpuSeconds_ = 0;
  double threadCpuSeconds_ = 0;
  std::uint64_t bytes_ = 0;
};

// A program started as a grandchild (the capture layer never traces the
// sampler's own children); its standard input closing ends it.
struct Detached {
  pid_t pid = -1;
  int control = -1;
  int output = -1;
};

bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c = 0;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    *line += c;
  }
  return !line->empty();
}

Detached StartDetached(const std::vector<std::string>& argv) {
  Detached d;
  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return d;
  pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  close(in[0]);
  close(out[1]);
  d.control = in[1];
  d.output = out[0];
  std::string line;
  if (!ReadLine(d.output, &line) || sscanf(line.c_str(), "ready %d", &d.pid) != 1) d.pid = -1;
  return d;
}

void Stop(Detached& d) {
  if (d.control >= 0) close(d.control);
  if (d.output >= 0) close(d.output);
  if (d.pid > 0) kill(d.pid, SIGKILL);
  d = Detached{};
}

struct Run {
  std::size_t asked = 0;
  std::size_t taken = 0;
  double samplerCpuShare = 0;  // every thread of this process, per second of wall time
  double captureCpuMs = 0;     // the capturing thread's, per sample
  double threadCpuMs = 0;      // the sampling thread's, waits included, per sample
  double firstCaptureMs = 0;   // the wall time of the first capture
  Spread captureWallMs;
  double bytesPerSample = 0;
  double takenShare() const { return asked ? static_cast<double>(taken) / static_cast<double>(asked) : 0; }
};

Run Sample(const std::optional<HvPidSet>& pids, std::uint32_t intervalUs, double seconds) {
  auto backend = std::make_shared<TimingBackend>(kestrom::LiveKestromBackend());
  auto previous = kestrom::SetKestromBackend(backend);
  double cpuBefore = CpuSeconds(RUSAGE_SELF);
  std::uint64_t wallBefore = MonotonicNs();
  auto start = HvKestromProvider::snapshotWithSamplingIntervalUs(intervalUs, 0, pids, false, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  start->kestromProvider()->stopAndWaitForAllSamplingToComplete(false, nullptr, nullptr);
  double wall = static_cast<double>(MonotonicNs() - wallBefore) / 1e9;
  kestrom::SetKestromBackend(previous);

  Run run;
  run.asked = static_cast<std::size_t>(seconds * 1e6 / intervalUs + 0.5);
  run.taken = backend->starts().size();
  run.samplerCpuShare = (CpuSeconds(RUSAGE_SELF) - cpuBefore) / wall;
  run.captureWallMs = SpreadOf(backend->wallMs());
  if (run.taken > 0) {
    run.captureCpuMs = backend->cpuSeconds() * 1e3 / static_cast<double>(run.taken);
    run.threadCpuMs = backend->threadCpuSeconds() * 1e3 / static_cast<double>(run.taken);
    run.firstCaptureMs = backend->wallMs().front();
    run.bytesPerSample = static_cast<double>(backend->bytes()) / static_cast<double>(run.taken);
  }
  return run;
}

// How a capture learns that a process's maps are as last read: by reading
// the text again every time, or by asking the kernel after its file
// mappings first; both in one run, round after round.
const struct MapsRoad {
  const char* name;
  bool textOnly;
} kMapsRoads[] = {{"maps text", true}, {"maps query", false}};

void UseMapsRoad(const MapsRoad& road) {
  if (auto* engine = dynamic_cast<kestrom::CaptureEngine*>(kestrom::LiveKestromBackend().get()))
    engine->useMapsTextOnly(road.textOnly);
}

// ---- busy: one process of 64 blocked threads and one spinning one ----

// How often each of a process's blocked threads was put on a cpu: a
// blocked thread runs only when something stops it (twice per stop: into
// the stop and back into its wait).
std::uint64_t BlockedTimeslices(pid_t pid, pid_t spinner) {
  std::uint64_t total = 0;
  for (pid_t tid : kestrom::ListThreads(pid).value_or(std::vector<pid_t>{})) {
    if (tid == spinner) continue;
    if (auto sched = kestrom::ReadSchedstat(pid, tid)) total += sched->timeslices;
  }
  return total;
}

// The thread of pid that has used the most CPU: the fixture's spinner.
pid_t SpinningThread(pid_t pid) {
  pid_t best = 0;
  std::uint64_t most = 0;
  for (pid_t tid : kestrom::ListThreads(pid).value_or(std::vector<pid_t>{})) {
    auto sched = kestrom::ReadSchedstat(pid, tid);
    if (sched && sched->runNs >= most) {
      most = sched->runNs;
      best = tid;
    }
  }
  return best;
}

void BusyCase(double seconds, int rounds) {
  // Main thread, reader and 62 more blocked in read(), one spinning.
  Detached busy = StartDetached(
      {SAMPLING_BENCH_FIXTURE, "--threads", std::to_string(kBlockedThreads - 2), "--lifetime", "36000"});
  if (busy.pid <= 0) {
    printf("busy: the fixture did not start\n");
    return;
  }
  usleep(200000);
  pid_t spinner = SpinningThread(busy.pid);
  std::size_t threads = kestrom::ListThreads(busy.pid).value_or(std::vector<pid_t>{}).size();
  printf("busy: pid %d, %zu threads: %zu blocked in read(), 1 spinning (tid %d); -onlyTarget on it\n",
         static_cast<int>(busy.pid), threads, threads - 1, static_cast<int>(spinner));
  std::vector<double> shares[std::size(kMapsRoads)];
  std::vector<double> taken1ms;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t r = 0; r < std::size(kMapsRoads); ++r) {
      UseMapsRoad(kMapsRoads[r]);
      std::uint64_t before = BlockedTimeslices(busy.pid, spinner);
      Run ten = Sample(HvPidSet{busy.pid}, kTenMs, seconds);
      std::uint64_t after = BlockedTimeslices(busy.pid, spinner);
      double stopped =
          ten.taken ? static_cast<double>(after - before) / 2.0 / static_cast<double>(ten.taken) : 0;
      printf(
          "  10 ms round %d, %-10s: %zu of %zu samples, sampler %5.2f%% of a core, per sample %.3f ms CPU in "
          "captures, %.3f ms in the sampling thread (first capture %.1f ms wall; wall median %.3f p99 %.3f "
          "max %.3f ms), %.2f of %zu blocked threads stopped per sample + the spinner, %.0f B/sample  "
          "[%s]\n",
          round + 1, kMapsRoads[r].name, ten.taken, ten.asked, ten.samplerCpuShare * 100, ten.captureCpuMs,
          ten.threadCpuMs, ten.firstCaptureMs, ten.captureWallMs.median, ten.captureWallMs.p99,
          ten.captureWallMs.max, stopped, threads - 1, ten.bytesPerSample, LoadAverage().c_str());
      shares[r].push_back(ten.samplerCpuShare * 100);
    }
    Run one = Sample(HvPidSet{busy.pid}, kOneMs, seconds);
    printf(
        "   1 ms round %d: %zu of %zu samples (%.1f%%), sampler %5.1f%% of a core, capture wall median %.3f "
        "p99 %.3f max %.3f ms  [%s]\n",
        round + 1, one.taken, one.asked, one.takenShare() * 100, one.samplerCpuShare * 100,
        one.captureWallMs.median, one.captureWallMs.p99, one.captureWallMs.max, LoadAverage().c_str());
    taken1ms.push_back(one.takenShare() * 100);
  }
  Spread t = SpreadOf(taken1ms);
  for (std::size_t r = 0; r < std::size(kMapsRoads); ++r) {
    Spread s = SpreadOf(shares[r]);
    printf("busy at 10 ms, %s: sampler %.2f / %.2f / %.2f %% of a core (min/median/max; target < 5%%)\n",
           kMapsRoads[r].name, s.min, s.median, s.max);
  }
  printf("busy at 1 ms: %.1f / %.1f / %.1f %% of asked samples taken (min/median/max; target >= 95%%)\n",
         t.min, t.median, t.max);
  Stop(busy);
}

// ---- machine: every process of a private pid namespace ----

// Runs forever: 15 threads spinning, 200 sleeping in one-second naps.
int Load() {
  for (int i = 0; i < kLoadSpinners; ++i) {
    std::thread([] {
      volatile unsigned long sink = 0;
      for (;;) sink = sink + 1;
    }).detach();
  }
  for (int i = 0; i < kLoadSleepers; ++i) {
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
  }
  printf("ready %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}

// What /proc shows: processes and their threads.
std::pair<int, int> NamespaceContents() {
  int processes = 0;
  int threads = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return {0, 0};
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    ++processes;
    threads +=
        static_cast<int>(kestrom::ListThreads(static_cast<pid_t>(pid)).value_or(std::vector<pid_t>{}).size());
  }
  closedir(proc);
  return {processes, threads};
}

// Samples every process /proc shows, idle and under the standard load, in
// alternating rounds; "where" names what that is in the rows.
int MachineRows(const char* self, const char* where, double seconds, int rounds) {
  std::vector<double> idle;
  std::vector<double> loaded;
  // The road the median rows count is the one captures take by default.
  auto row = [&](const char* name, std::vector<double>& into, int round) {
    for (const MapsRoad& road : kMapsRoads) {
      UseMapsRoad(road);
      auto [processes, threads] = NamespaceContents();
      Run run = Sample(std::nullopt, kTenMs, seconds);
      printf(
          "  %-6s round %d, %-10s: before sampling %s held %d processes, %d threads; %zu of %zu "
          "samples (%.1f%%), sampler %5.1f%% of a core, capture %.3f ms CPU/sample, wall median %.3f p99 "
          "%.3f max %.3f ms  [%s]\n",
          name, round + 1, road.name, where, processes, threads, run.taken, run.asked, run.takenShare() * 100,
          run.samplerCpuShare * 100, run.captureCpuMs, run.captureWallMs.median, run.captureWallMs.p99,
          run.captureWallMs.max, LoadAverage().c_str());
      if (!road.textOnly) into.push_back(run.takenShare() * 100);
    }
  };
  for (int round = 0; round < rounds; ++round) {
    row("idle", idle, round);
    Detached load = StartDetached({self, "--load"});
    usleep(300000);
    row("loaded", loaded, round);
    Stop(load);
    usleep(300000);
  }
  Spread i = SpreadOf(idle);
  Spread l = SpreadOf(loaded);
  printf(
      "%s at 10 ms, idle: %.1f / %.1f / %.1f %% of asked samples taken (min/median/max; target >= "
      "95%%)\n",
      where, i.min, i.median, i.max);
  printf(
      "%s at 10 ms, under %d spinning and %d sleeping threads: %.1f / %.1f / %.1f %% of asked samples "
      "taken (min/median/max; target >= 80%%)\n",
      where, kLoadSpinners, kLoadSleepers, l.min, l.median, l.max);
  return 0;
}

void MachineCase(const char* self, double seconds, int rounds) {
  printf("machine: every process of a private pid namespace (the bench, and its load when loaded)\n");
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    std::string s = std::to_string(seconds);
    std::string r = std::to_string(rounds);
    execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", self, "--machine", s.c_str(), r.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printf("machine: unshare failed (status %d)\n", status);
}

// ---- slowdown: a CPU-bound target alone, sampled, and under perf ----

// Waits for a byte on standard input, then counts loop rounds for the given
// time and prints how many it made.
int Worker(double seconds) {
  printf("ready %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  // At a fixed priority the machine's other work cannot take its cpu, so
  // what it loses is what watching it costs.
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  bool fixed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  char go;
  if (read(0, &go, 1) != 1) return 1;
  volatile unsigned long sink = 0;
  unsigned long rounds = 0;
  double cpuBefore = CpuSeconds(RUSAGE_SELF);
  std::uint64_t start = MonotonicNs();
  std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
  while (MonotonicNs() < end) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i) * 7u;
    ++rounds;
  }
  // The share of the time it was kept off its cpu: stopped, above all,
  // as the host's own swings in speed do not show here.
  double wall = static_cast<double>(MonotonicNs() - start) / 1e9;
  double offCpu = 1 - (CpuSeconds(RUSAGE_SELF) - cpuBefore) / wall;
  printf("%lu %.6f %d\n", rounds, offCpu, fixed ? 1 : 0);
  fflush(stdout);
  return 0;
}

enum class Watcher { kNone, kHalvork, kPerf };

pid_t StartPerf(pid_t target) {
  pid_t perf = fork();
  if (perf == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string p = std::to_string(target);
    execlp("perf", "perf", "record", "-q", "-g", "-F", "100", "-p", p.c_str(), "-o",
           "/tmp/bench_sampling.perf.data", static_cast<char*>(nullptr));
    _exit(127);
  }
  return perf;
}

struct WorkerRun {
  double roundsPerSecond = 0;
  double offCpuShare = 0;
  bool fixedPriority = false;
};

WorkerRun RunWorker(const char* self, double seconds, Watcher watcher) {
  WorkerRun result;
  Detached worker = StartDetached({self, "--worker", std::to_string(seconds)});
  if (worker.pid <= 0) return result;
  std::shared_ptr<HvKestromProviderSnapshot> start;
  pid_t perf = -1;
  if (watcher == Watcher::kHalvork)
    start = HvKestromProvider::snapshotWithSamplingIntervalUs(kTenMs, 0, HvPidSet{worker.pid}, false, false);
  if (watcher == Watcher::kPerf) perf = StartPerf(worker.pid);
  // Both are watching before the target starts counting.
  usleep(watcher == Watcher::kPerf ? 500000 : 50000);
  if (write(worker.control, "g", 1) != 1) return result;
  std::string line;
  ReadLine(worker.output, &line);
  if (start) start->kestromProvider()->stopAndWaitForAllSamplingToComplete(false, nullptr, nullptr);
  if (perf > 0) {
    kill(perf, SIGINT);
    waitpid(perf, nullptr, 0);
  }
  Stop(worker);
  unsigned long rounds = 0;
  int fixed = 0;
  if (sscanf(line.c_str(), "%lu %lf %d", &rounds, &result.offCpuShare, &fixed) == 3) {
    result.roundsPerSecond = static_cast<double>(rounds) / seconds;
    result.fixedPriority = fixed != 0;
  }
  return result;
}

void SlowdownCase(const char* self, double seconds, int rounds) {
  printf(
      "slowdown: a CPU-bound target at the lowest fixed priority counting loop rounds for %.1f s, alone, "
      "sampled at 10 ms by halvork, and under perf record -g -F 100 -p, interleaved; \"off cpu\" is the "
      "share of its time it did not run (stopped, mostly)\n",
      seconds);
  std::vector<double> halvork, perf, halvorkOff, perfOff, aloneOff, halvorkLost, perfLost;
  const Watcher orders[3][3] = {{Watcher::kNone, Watcher::kHalvork, Watcher::kPerf},
                                {Watcher::kPerf, Watcher::kNone, Watcher::kHalvork},
                                {Watcher::kHalvork, Watcher::kPerf, Watcher::kNone}};
  for (int round = 0; round < rounds; ++round) {
    WorkerRun run[3];
    for (Watcher w : orders[round % 3]) run[static_cast<int>(w)] = RunWorker(self, seconds, w);
    double alone = run[0].roundsPerSecond;
    double h = alone > 0 ? (1 - run[1].roundsPerSecond / alone) * 100 : 0;
    double p = alone > 0 ? (1 - run[2].roundsPerSecond / alone) * 100 : 0;
    printf(
        "  round %d: %.0f rounds/s alone (off cpu %.2f%%), %.0f sampled by halvork (%+.2f%%, off cpu "
        "%.2f%%), "
        "%.0f under perf (%+.2f%%, off cpu %.2f%%)%s  [%s]\n",
        round + 1, alone, run[0].offCpuShare * 100, run[1].roundsPerSecond, h, run[1].offCpuShare * 100,
        run[2].roundsPerSecond, p, run[2].offCpuShare * 100,
        run[0].fixedPriority ? "" : " (not at fixed priority)", LoadAverage().c_str());
    halvork.push_back(h);
    perf.push_back(p);
    aloneOff.push_back(run[0].offCpuShare * 100);
    halvorkOff.push_back(run[1].offCpuShare * 100);
    perfOff.push_back(run[2].offCpuShare * 100);
    halvorkLost.push_back((run[1].offCpuShare - run[0].offCpuShare) * 100);
    perfLost.push_back((run[2].offCpuShare - run[0].offCpuShare) * 100);
  }
  Spread h = SpreadOf(halvork);
  Spread p = SpreadOf(perf);
  printf(
      "slowdown: halvork %+.2f / %+.2f / %+.2f %%, perf %+.2f / %+.2f / %+.2f %% (min/median/max; target: "
      "median within 1 point of perf's, worst under 5%%)\n",
      h.min, h.median, h.max, p.min, p.median, p.max);
  Spread a = SpreadOf(aloneOff);
  Spread ho = SpreadOf(halvorkOff);
  Spread po = SpreadOf(perfOff);
  printf(
      "off cpu: alone %.2f / %.2f / %.2f %%, halvork %.2f / %.2f / %.2f %%, perf %.2f / %.2f / %.2f %% "
      "(min/median/max)\n",
      a.min, a.median, a.max, ho.min, ho.median, ho.max, po.min, po.median, po.max);
  // The host's own swings in speed between runs dwarf a slowdown of a few
  // percent in rounds per second; the time the target was kept off its cpu
  // beyond its alone run of the same round is what watching it took.
  Spread hl = SpreadOf(halvorkLost);
  Spread pl = SpreadOf(perfLost);
  printf(
      "slowdown by time kept off its cpu beyond the alone run: halvork %+.2f / %+.2f / %+.2f %%, "
      "perf %+.2f / %+.2f / %+.2f %% (min/median/max; target: median within 1 point of perf's, worst under "
      "5%%)\n",
      hl.min, hl.median, hl.max, pl.min, pl.median, pl.max);
  unlink("/tmp/bench_sampling.perf.data");
}

bool Wanted(int argc, char** argv, const char* name) {
  if (argc <= 3) return true;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Started again as its own helpers, by the path of this very program.
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  argv[0] = self;
  if (argc == 3 && strcmp(argv[1], "--worker") == 0) return Worker(atof(argv[2]));
  if (argc == 2 && strcmp(argv[1], "--load") == 0) return Load();
  if (argc == 4 && strcmp(argv[1], "--machine") == 0)
    return MachineRows(argv[0], "the namespace", atof(argv[2]), atoi(argv[3]));
  double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (geteuid() != 0) fprintf(stderr, "not root: captures of other users' processes will fail\n");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("%ld cpus, %s\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  if (Wanted(argc, argv, "busy")) BusyCase(seconds, rounds);
  if (Wanted(argc, argv, "machine")) MachineCase(argv[0], seconds, rounds);
  if (Wanted(argc, argv, "host")) {
    printf("host: every process of this machine, without a private pid namespace\n");
    MachineRows(argv[0], "the machine", seconds, rounds);
  }
  if (Wanted(argc, argv, "slowdown")) SlowdownCase(argv[0], seconds / 5, rounds * 5);
  return 0;
}
