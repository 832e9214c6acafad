// Records one run of the two-thread chain fixture with `perf record -g` at a
// cpu-clock period that gives about 100,000 samples, writes halvork's report
// of it (text and binary format), and then times three roads to a finished
// report of the same samples:
//   halvork -i REPORT      (the binary format)
//   halvork -i PERF.DATA   (the trace)
//   perf report --stdio -i PERF.DATA
// and, beside them, how little a refused input costs: halvork -i on a sparse
// 2 GB file that matches no format.
// For each: the wall time (fastest, median and slowest of a few runs), the
// peak resident memory of the median run and the load average before it.
// Reports go to files in a scratch directory.
//
// Saved data of a real machine may be given as well, and is then timed the
// same ways: a report of a whole-machine capture (its binary format is read
// back into a symbolicated heavy and a symbolicated timeline report), and a
// whole-machine perf.data (reported with symbols, without, and by perf
// report --stdio).
//
//   savedata_side_by_side [MILLIS] [--capture REPORT] [--trace PERF.DATA] [--halvork PROGRAM]
//                         [--given-only]
//
// --halvork times another build of the program (an earlier one, say) on the
// same inputs; --given-only leaves out the fixture's roads. A capture's rows
// are headed by the samples it kept and the threads its report shows, so
// that two captures of different lengths tell how the cost grows with them.
//
// Run as root (or with perf_event_paranoid low enough), with perf installed.
// MILLIS sets the fixture's first CPU milliseconds per thread (1000).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 3;
constexpr long kSamples = 100000;

double Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Cost {
  double wallSeconds = 0;
  long peakKiB = 0;
  int status = -1;
};

Cost Run(const std::vector<std::string>& words, const std::string& outPath) {
  Cost cost;
  double start = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  ::wait4(pid, &wstatus, 0, &usage);
  cost.wallSeconds = Now() - start;
  cost.peakKiB = usage.ru_maxrss;
  cost.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return cost;
}

struct Spread {
  Cost median;
  double fastest = 0;
  double slowest = 0;
  double load = 0;
};

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

Spread Measure(const std::vector<std::string>& words, const std::string& outPath) {
  Spread spread;
  spread.load = LoadAverage();
  std::vector<Cost> costs;
  for (int i = 0; i < kRuns; ++i) costs.push_back(Run(words, outPath));
  std::sort(costs.begin(), costs.end(),
            [](const Cost& a, const Cost& b) { return a.wallSeconds < b.wallSeconds; });
  spread.median = costs[kRuns / 2];
  spread.fastest = costs.front().wallSeconds;
  spread.slowest = costs.back().wallSeconds;
  return spread;
}

struct Road {
  std::string name;
  std::vector<std::string> words;
};

void PrintHeading() {
  std::printf("%-44s %8s %8s %8s %14s %7s %6s\n", "road", "min (s)", "med (s)", "max (s)", "peak RSS (MiB)",
              "status", "load");
}

void Time(const Road& road, const std::string& outPath) {
  Spread spread = Measure(road.words, outPath);
  std::printf("%-44s %8.3f %8.3f %8.3f %14.1f %7d %6.2f\n", road.name.c_str(), spread.fastest,
              spread.median.wallSeconds, spread.slowest, spread.median.peakKiB / 1024.0, spread.median.status,
              spread.load);
  std::fflush(stdout);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ifstream::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The samples a report says it holds (0 when it says nothing).
long SamplesInReport(const std::string& text) {
  std::smatch found;
  return std::regex_search(text, found, std::regex(R"(Samples: +1-(\d+) of)")) ? std::stol(found[1].str())
                                                                               : 0;
}

long ThreadsInReport(const std::string& text) {
  long threads = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) threads += line.rfind("Thread 0x", 0) == 0 ? 1 : 0;
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  long millis = 1000;
  std::string capture, wholeTrace, halvork = SAVEDATA_HALVORK;
  bool givenOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--capture" && i + 1 < argc) {
      capture = argv[++i];
    } else if (word == "--trace" && i + 1 < argc) {
      wholeTrace = argv[++i];
    } else if (word == "--halvork" && i + 1 < argc) {
      halvork = argv[++i];
    } else if (word == "--given-only") {
      givenOnly = true;
    } else {
      millis = std::atol(argv[i]);
    }
  }
  if (millis <= 0) return 2;
  char scratch[] = "/tmp/savedata_bench.XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return 1;
  std::string dir = scratch;
  std::string trace = dir + "/perf.data";
  std::string report = dir + "/report.txt";

  // A 20 us cpu-clock period: 50,000 samples per CPU second and thread, less
  // whatever the kernel throttles; the run is lengthened until the report
  // holds 100,000 samples.
  long samples = givenOnly ? kSamples : 0;
  for (int attempt = 0; attempt < 4 && samples < kSamples; ++attempt) {
    Cost recorded = Run({"perf", "record", "-q", "-g", "-e", "cpu-clock", "-c", "20000", "-o", trace, "--",
                         SAVEDATA_FIXTURE, std::to_string(millis)},
                        dir + "/record.out");
    if (recorded.status != 0) {
      std::fprintf(stderr, "perf record failed (%d); is perf installed and allowed?\n", recorded.status);
      return 1;
    }
    Cost written = Run({halvork, "-i", trace, "-o", report}, dir + "/write.out");
    if (written.status != 0) {
      std::fprintf(stderr, "halvork could not report the trace (%d)\n", written.status);
      return 1;
    }
    samples = SamplesInReport(ReadAll(report));
    if (samples <= 0) {
      std::fprintf(stderr, "no sample count in the report\n");
      return 1;
    }
    if (samples < kSamples) millis = millis * kSamples / samples + 50;
  }

  std::string sparse = dir + "/sparse.bin";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 2000000000) != 0) return 1;
    ::close(fd);
  }

  const Road roads[] = {
      {"halvork -i report (binary format)", {halvork, "-i", report, "-nofile"}},
      {"halvork -i perf.data", {halvork, "-i", trace, "-nofile"}},
      {"perf report --stdio", {"perf", "report", "--stdio", "-i", trace}},
      {"halvork -i sparse 2 GB (refused)", {halvork, "-i", sparse, "-nofile"}},
  };
  if (!givenOnly) {
    std::printf("samples in the report: %ld (%d runs each)\n", samples, kRuns);
    PrintHeading();
    for (const Road& road : roads) Time(road, dir + "/road.out");
  }

  std::vector<Road> given;
  if (!capture.empty()) {
    given.push_back({"capture: heavy, symbols", {halvork, "-i", capture, "-symbolicate", "-nofile"}});
    given.push_back(
        {"capture: timeline, symbols", {halvork, "-i", capture, "-symbolicate", "-timeline", "-nofile"}});
    given.push_back({"capture: heavy, no symbols", {halvork, "-i", capture, "-noSymbolicate", "-nofile"}});
  }
  if (!wholeTrace.empty()) {
    given.push_back({"trace: halvork -i, symbols", {halvork, "-i", wholeTrace, "-symbolicate", "-nofile"}});
    given.push_back(
        {"trace: halvork -i, no symbols", {halvork, "-i", wholeTrace, "-noSymbolicate", "-nofile"}});
    given.push_back({"trace: perf report --stdio", {"perf", "report", "--stdio", "-i", wholeTrace}});
  }
  if (!given.empty()) {
    std::printf("\ngiven saved data%s%s%s%s\n", capture.empty() ? "" : ": capture ", capture.c_str(),
                wholeTrace.empty() ? "" : ", trace ", wholeTrace.c_str());
    if (!capture.empty()) {
      Run({halvork, "-i", capture, "-noSymbolicate", "-stdout"}, dir + "/capture.txt");
      std::string text = ReadAll(dir + "/capture.txt");
      std::printf(
          "capture: %ld samples kept, %ld threads in its report; peak RSS is the median run's VmHWM\n",
          SamplesInReport(text), ThreadsInReport(text));
    }
    PrintHeading();
    for (const Road& road : given) Time(road, dir + "/road.out");
  }
  std::string cleanup = "rm -rf " + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
