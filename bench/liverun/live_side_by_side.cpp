// Prints, for the whole machine over the same 5 seconds, two roads to a
// finished call-tree report: "halvork -notarget 5 10" (a sample every 10 ms,
// the report file written) and "perf record -a -g -F 100" (the same rate)
// followed by "perf report --stdio", in interleaved rounds. For each: the wall time until the report is
// finished, the CPU time and the peak resident memory of the programs that
// made it, and the share of the fixture's on-CPU samples that the report
// puts in its hot function (fixture_hot_leaf). The fixture's only running
// thread is "hv_chain", so halvork's share is taken over that thread's
// samples; perf samples only running threads, so its share is taken over
// the fixture process's samples. halvork runs once as given and once with
// "-symbolicate", since perf report always resolves symbols. Target: no
// more CPU than perf's record and report, and peak memory within 1.5 times
// perf's.
//
// Usage: liverun_side_by_side [ROUNDS]   (default 3; run as root, with
// Debian's linux-perf installed)
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 5;

double Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  long peakKiB = 0;
  int status = -1;
};

// Runs a program to its end with standard output into outPath (or
// inherited), and adds its cost to cost.
void RunAndMeasure(const std::vector<std::string>& words, const std::string& outPath, Cost& cost) {
  double start = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!outPath.empty()) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
    }
    int null = ::open("/dev/null", O_WRONLY);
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
  cost.wallSeconds += Now() - start;
  cost.cpuSeconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (usage.ru_maxrss > cost.peakKiB) cost.peakKiB = usage.ru_maxrss;
  cost.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ifstream::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The hot function's addresses in the fixture's symbol table, so frames
// without symbols ("??? (hv_fixture_chain + 4643)") count too.
struct SymbolRange {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};
SymbolRange FindHotLeaf() {
  std::string data = ReadAll(LIVERUN_FIXTURE);
  SymbolRange range;
  if (data.size() < sizeof(Elf64_Ehdr)) return range;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data.data());
  if (header->e_shoff + std::uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) > data.size()) return range;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(data.data() + sections[i].sh_offset);
    for (std::size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
      if (std::strcmp(data.data() + strings.sh_offset + symbols[k].st_name, "fixture_hot_leaf") == 0) {
        range = {symbols[k].st_value, symbols[k].st_size};
      }
    }
  }
  return range;
}

bool InHotLeaf(const std::string& line, const SymbolRange& hotLeaf) {
  if (line.find("fixture_hot_leaf + ") != std::string::npos) return true;
  std::size_t at = line.find("(hv_fixture_chain + ");
  if (at == std::string::npos) return false;
  std::uint64_t offset = std::strtoull(line.c_str() + at + 20, nullptr, 10);
  return offset >= hotLeaf.start && offset < hotLeaf.start + hotLeaf.size;
}

long LeadingCount(const std::string& line) {
  std::size_t at = line.find_first_not_of(" +!:|*");
  return at == std::string::npos ? 0 : std::strtol(line.c_str() + at, nullptr, 10);
}

// In halvork's report: the hv_chain thread of pid, its samples and those in
// the hot function.
double HalvorkShare(const std::string& report, pid_t pid, const SymbolRange& hotLeaf) {
  std::istringstream lines(report);
  std::string line;
  bool inProcess = false;
  bool inThread = false;
  long samples = 0;
  long hot = 0;
  std::string tag = "[";
  tag += std::to_string(pid);
  tag += "]";
  while (std::getline(lines, line)) {
    if (line.rfind("Process:", 0) == 0) inProcess = line.find(tag) != std::string::npos;
    if (!inProcess) continue;
    if (line.rfind("Thread ", 0) == 0) {
      inThread = line.find("\"hv_chain\"") != std::string::npos;
      if (inThread) {
        std::size_t at = line.find(" sample");
        samples = std::strtol(line.c_str() + line.rfind(' ', at - 1) + 1, nullptr, 10);
      }
      continue;
    }
    if (inThread && InHotLeaf(line, hotLeaf)) hot += LeadingCount(line);
  }
  return samples > 0 ? static_cast<double>(hot) / static_cast<double>(samples) : 0;
}

// perf's own flat profile of the fixture process: the percentage of its
// samples whose leaf is the hot function.
double PerfShare(const std::string& dataPath, pid_t pid, const std::string& dir) {
  Cost ignored;
  std::string out = dir + "/perf-flat.txt";
  RunAndMeasure({"perf", "report", "--stdio", "--no-children", "-g", "none", "--sort", "sym", "--percentage",
                 "relative", "--pid", std::to_string(pid), "-i", dataPath},
                out, ignored);
  std::istringstream lines(ReadAll(out));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("fixture_hot_leaf") != std::string::npos) return std::strtod(line.c_str(), nullptr) / 100.0;
  }
  return 0;
}

std::string LoadAverage() {
  std::string text = ReadAll("/proc/loadavg");
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) end = text.find(' ', end + 1);
  return "load " + text.substr(0, end);
}

void Print(const char* name, const Cost& cost, double share) {
  std::printf("  %-44s wall %7.2f s  cpu %7.2f s  peak %8ld KiB  hot share %5.1f%%  (status %d)  [%s]\n",
              name, cost.wallSeconds, cost.cpuSeconds, cost.peakKiB, share * 100, cost.status,
              LoadAverage().c_str());
}

struct Ratios {
  std::vector<double> cpu;
  std::vector<double> memory;
};

void PrintSpread(const char* name, std::vector<double> values, const char* target) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("%s: %.2f / %.2f / %.2f x perf's (min/median/max; target %s)\n", name, values.front(),
              values[values.size() / 2], values.back(), target);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "run as root\n");
    return 77;
  }
  char dirTemplate[] = "/tmp/liverun_bench.XXXXXX";
  std::string dir = ::mkdtemp(dirTemplate);
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  pid_t fixture = ::fork();
  if (fixture == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(LIVERUN_FIXTURE, LIVERUN_FIXTURE, "--lifetime", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char ready[64] = {};
  if (::read(out[0], ready, sizeof ready - 1) <= 0) return 1;

  std::string seconds = std::to_string(kSeconds);
  SymbolRange hotLeaf = FindHotLeaf();
  std::printf(
      "whole machine, %d s, fixture pid %d, results in %s\n"
      "halvork records every thread at every sample (blocked ones and kernel stacks included); perf records "
      "the on-cpu ones only\n",
      kSeconds, static_cast<int>(fixture), dir.c_str());
  Ratios plain;
  Ratios withSymbols;
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    Cost halvork;
    RunAndMeasure({LIVERUN_HALVORK, "-notarget", seconds, "10", "-o", dir + "/halvork.txt"}, "", halvork);
    Print("halvork -notarget 5 10", halvork, HalvorkShare(ReadAll(dir + "/halvork.txt"), fixture, hotLeaf));
    Cost perf;
    std::string data = dir + "/perf.data";
    RunAndMeasure({"perf", "record", "-a", "-g", "-F", "100", "-o", data, "--", "sleep", seconds}, "", perf);
    RunAndMeasure({"perf", "report", "--stdio", "-i", data}, dir + "/perf-report.txt", perf);
    Print("perf record -a -g -F 100 + perf report --stdio", perf, PerfShare(data, fixture, dir));
    // With symbols, as perf report always resolves them.
    Cost symbolicated;
    RunAndMeasure(
        {LIVERUN_HALVORK, "-notarget", seconds, "10", "-symbolicate", "-o", dir + "/halvork-symbols.txt"}, "",
        symbolicated);
    Print("halvork -notarget 5 10 -symbolicate", symbolicated,
          HalvorkShare(ReadAll(dir + "/halvork-symbols.txt"), fixture, hotLeaf));
    if (perf.cpuSeconds > 0 && perf.peakKiB > 0) {
      plain.cpu.push_back(halvork.cpuSeconds / perf.cpuSeconds);
      plain.memory.push_back(static_cast<double>(halvork.peakKiB) / static_cast<double>(perf.peakKiB));
      withSymbols.cpu.push_back(symbolicated.cpuSeconds / perf.cpuSeconds);
      withSymbols.memory.push_back(static_cast<double>(symbolicated.peakKiB) /
                                   static_cast<double>(perf.peakKiB));
    }
  }
  PrintSpread("halvork CPU", plain.cpu, "<= 1");
  PrintSpread("halvork peak memory", plain.memory, "<= 1.5");
  PrintSpread("halvork -symbolicate CPU", withSymbols.cpu, "<= 1");
  PrintSpread("halvork -symbolicate peak memory", withSymbols.memory, "<= 1.5");
  ::close(in[1]);
  ::waitpid(fixture, nullptr, 0);
  return 0;
}
