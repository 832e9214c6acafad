// Samples (a) the whole machine and (b) one 64-thread process for a while at
// 10 ms and at 1 ms through the shared kestrom provider, and prints the
// achieved interval (median and 99th percentile lateness), the sampler's own
// CPU time per second, the bytes held per sample, and how much a CPU-bound
// target is slowed by being sampled at 10 ms. Targets: within 5% of the asked
// interval for one process at 10 ms; under 5% of one core for one mostly idle
// process at 10 ms; a sampled CPU-bound target slowed by less than 5%.
//
// Usage: bench_sampling [SECONDS]   (default 10; run as root)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/HvSampleProvider.h"
#include "platform/kestrom/Kestrom.h"

namespace {

std::uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentKiB() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  fclose(status);
  return kib;
}

// Notes when each capture began and how many bytes it gave, then asks the
// live engine.
class TimingBackend final : public kestrom::KestromBackend {
 public:
  explicit TimingBackend(std::shared_ptr<kestrom::KestromBackend> live) : live_(std::move(live)) {}
  int capture(const kestrom::CaptureRequest& request, std::vector<std::uint8_t>* out) override {
    std::uint64_t start = MonotonicNs();
    std::size_t before = out->size();
    int result = live_->capture(request, out);
    std::lock_guard guard(mutex_);
    starts_.push_back(start);
    bytes_ += out->size() - before;
    return result;
  }
  std::vector<std::uint64_t> starts() {
    std::lock_guard guard(mutex_);
    return starts_;
  }
  std::uint64_t bytes() {
    std::lock_guard guard(mutex_);
    return bytes_;
  }

 private:
  std::shared_ptr<kestrom::KestromBackend> live_;
  std::mutex mutex_;
  std::vector<std::uint64_t> starts_;
  std::uint64_t bytes_ = 0;
};

// A program started as a grandchild (the capture layer never traces the
// sampler's own children); its standard input closing ends it.
struct Detached {
  pid_t pid = -1;
  int control = -1;
  int output = -1;
};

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
  char line[64] = {};
  std::size_t got = 0;
  while (got < sizeof line - 1 && read(d.output, line + got, 1) == 1 && line[got] != '\n') ++got;
  if (sscanf(line, "ready %d", &d.pid) != 1) d.pid = -1;
  return d;
}

void Stop(Detached& d) {
  if (d.control >= 0) close(d.control);
  if (d.output >= 0) close(d.output);
  if (d.pid > 0) kill(d.pid, SIGKILL);
  d = Detached{};
}

struct Run {
  std::size_t samples = 0;
  double meanIntervalMs = 0;
  double medianLateMs = 0;
  double p99LateMs = 0;
  double samplerCpuPerSecond = 0;
  double bytesPerSample = 0;
  double rssGrowthPerSample = 0;
};

Run Sample(const std::optional<HvPidSet>& pids, std::uint32_t intervalUs, double seconds) {
  auto backend = std::make_shared<TimingBackend>(kestrom::LiveKestromBackend());
  auto previous = kestrom::SetKestromBackend(backend);
  long rssBefore = ResidentKiB();
  double cpuBefore = CpuSeconds(RUSAGE_SELF);
  std::uint64_t wallBefore = MonotonicNs();
  auto start = HvKestromProvider::snapshotWithSamplingIntervalUs(intervalUs, 0, pids, false, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  start->kestromProvider()->stopAndWaitForAllSamplingToComplete(false, nullptr, nullptr);
  double wall = static_cast<double>(MonotonicNs() - wallBefore) / 1e9;
  Run run;
  run.samplerCpuPerSecond = (CpuSeconds(RUSAGE_SELF) - cpuBefore) / wall;
  long rssAfter = ResidentKiB();
  kestrom::SetKestromBackend(previous);

  std::vector<std::uint64_t> starts = backend->starts();
  run.samples = starts.size();
  if (starts.size() >= 2) {
    std::vector<double> late;
    for (std::size_t i = 1; i < starts.size(); ++i) {
      late.push_back(static_cast<double>(starts[i] - starts[i - 1]) / 1e6 - intervalUs / 1000.0);
    }
    run.meanIntervalMs = static_cast<double>(starts.back() - starts.front()) / 1e6 / (starts.size() - 1);
    std::sort(late.begin(), late.end());
    run.medianLateMs = late[late.size() / 2];
    run.p99LateMs = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  }
  if (run.samples > 0) {
    run.bytesPerSample = static_cast<double>(backend->bytes()) / run.samples;
    run.rssGrowthPerSample = static_cast<double>(rssAfter - rssBefore) * 1024.0 / run.samples;
  }
  return run;
}

void Print(const char* name, std::uint32_t intervalUs, const Run& run) {
  printf(
      "%-28s %5.1f ms  samples %6zu  mean interval %7.3f ms (%+5.1f%%)  late median %6.3f ms  p99 %7.3f ms  "
      "sampler CPU %5.1f%% of a core  capture %8.0f B/sample  RSS growth %8.0f B/sample\n",
      name, intervalUs / 1000.0, run.samples, run.meanIntervalMs,
      run.meanIntervalMs > 0 ? (run.meanIntervalMs / (intervalUs / 1000.0) - 1) * 100 : 0.0, run.medianLateMs,
      run.p99LateMs, run.samplerCpuPerSecond * 100, run.bytesPerSample, run.rssGrowthPerSample);
}

// A CPU-bound worker: counts loop rounds for the given time and prints them.
int Worker(double seconds) {
  printf("ready %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  volatile unsigned long sink = 0;
  unsigned long rounds = 0;
  std::uint64_t end = MonotonicNs() + static_cast<std::uint64_t>(seconds * 1e9);
  while (MonotonicNs() < end) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned long>(i) * 7u;
    ++rounds;
  }
  printf("%lu\n", rounds);
  fflush(stdout);
  return 0;
}

double WorkerRoundsPerSecond(const char* self, double seconds, bool sampled) {
  Detached worker = StartDetached({self, "--worker", std::to_string(seconds)});
  if (worker.pid <= 0) return 0;
  std::shared_ptr<HvKestromProviderSnapshot> start;
  if (sampled)
    start = HvKestromProvider::snapshotWithSamplingIntervalUs(10000, 0, HvPidSet{worker.pid}, false, false);
  char line[64] = {};
  std::size_t got = 0;
  while (got < sizeof line - 1 && read(worker.output, line + got, 1) == 1 && line[got] != '\n') ++got;
  if (start) start->kestromProvider()->stopAndWaitForAllSamplingToComplete(false, nullptr, nullptr);
  Stop(worker);
  return atof(line) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--worker") == 0) return Worker(atof(argv[2]));
  double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  if (geteuid() != 0) fprintf(stderr, "not root: captures of other users' processes will fail\n");
  // The sampler's log stays quiet; only the measurements are printed.
  for (std::uint32_t interval : {10000u, 1000u})
    Print("whole machine", interval, Sample(std::nullopt, interval, seconds));

  Detached wide = StartDetached({SAMPLING_BENCH_FIXTURE, "--threads", "61"});
  for (std::uint32_t interval : {10000u, 1000u}) {
    Print("one 64-thread process", interval, Sample(HvPidSet{wide.pid}, interval, seconds));
  }
  Stop(wide);

  Detached idle = StartDetached({SAMPLING_BENCH_FIXTURE, "--idle"});
  Print("one mostly idle process", 10000, Sample(HvPidSet{idle.pid}, 10000, seconds));
  Stop(idle);

  double alone = WorkerRoundsPerSecond(argv[0], seconds, false);
  double sampled = WorkerRoundsPerSecond(argv[0], seconds, true);
  printf("CPU-bound target: %.0f rounds/s alone, %.0f rounds/s sampled at 10 ms: slowed by %.2f%%\n", alone,
         sampled, alone > 0 ? (1 - sampled / alone) * 100 : 0.0);
  return 0;
}
