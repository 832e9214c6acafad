// Reparses generated heavy and timeline reports of a given size to heavy and
// prints the throughput and the peak memory of each run. Each run is a child
// process of its own, so one run's peak does not hide the next one's; the
// smaller size shows whether stream mode's memory grows with the file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Log.h"
#include "textreport/HvTextualReportParser.h"

namespace {

const char kImages[] =
    "Binary Images:\n"
    "        0x555555554000 -     0x555555558fff  tool      <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>  "
    "/usr/bin/tool\n"
    "        0x7ffff7c00000 -     0x7ffff7e1ffff  libc.so.6 <11223344-5566-7788-99AA-BBCCDDEEFF00>  "
    "/lib/x86_64-linux-gnu/libc.so.6\n"
    "\n";

// One process section after another until the file holds about `bytes`.
void WriteReport(const std::string& path, std::uint64_t bytes, bool timeline) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (!out) std::exit(1);
  std::fprintf(out, "Report Version:  20\nCommand:         bench\n\n");
  std::uint64_t written = 0;
  for (int process = 0; written < bytes; ++process) {
    written +=
        static_cast<std::uint64_t>(std::fprintf(out, "Process:         tool [%d]\n\n", 1000 + process));
    for (int thread = 0; thread < 20 && written < bytes; ++thread) {
      written +=
          static_cast<std::uint64_t>(std::fprintf(out, "  Thread 0x%x    1000 samples (1-1000)\n", thread));
      for (int stretch = 0; stretch < (timeline ? 10 : 1); ++stretch) {
        int count = timeline ? 100 : 1000;
        int start = stretch * 100 + 1;
        for (int depth = 0; depth < 40; ++depth) {
          std::uint64_t offset =
              4096 + static_cast<std::uint64_t>((depth * 97 + thread * 13 + stretch) % 16000);
          int n = std::fprintf(out,
                               "%*s%-6d frame_%d_%d + %d (file.c:%d,3 in tool + %" PRIu64 ") [0x%" PRIx64 "]",
                               2 + 2 * depth, "", count, depth, stretch % 3, depth + 4, depth + 10, offset,
                               0x555555554000 + offset);
          if (timeline) n += std::fprintf(out, " (running) %d-%d", start, start + count - 1);
          n += std::fprintf(out, "\n");
          written += static_cast<std::uint64_t>(n);
        }
      }
      written += static_cast<std::uint64_t>(std::fprintf(out, "\n"));
    }
    written += static_cast<std::uint64_t>(std::fprintf(out, "%s", kImages));
  }
  std::fclose(out);
}

void Run(const char* label, const std::string& path, std::uint64_t bytes) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    HvTextualReportParser parser;
    parser.setIsHeavy(true);
    FILE* sink = std::fopen("/dev/null", "w");
    auto begin = std::chrono::steady_clock::now();
    bool ok = parser.parseHalvorkFileAndReportToStream(path.c_str(), sink);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::fclose(sink);
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%-34s %s %8.1f MB in %6.2f s: %7.1f MB/s, peak memory %6.1f MB\n", label,
                ok ? "ok  " : "FAIL", static_cast<double>(bytes) / 1e6, seconds,
                static_cast<double>(bytes) / 1e6 / seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  gLogToStderr = 0;
  char dir[] = "/tmp/bench_textreport.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  for (std::uint64_t size : {megabytes / 10, megabytes}) {
    std::uint64_t bytes = size * 1000 * 1000;
    std::string heavy = std::string(dir) + "/heavy.txt";
    std::string timeline = std::string(dir) + "/timeline.txt";
    WriteReport(heavy, bytes, false);
    WriteReport(timeline, bytes, true);
    std::string heavyLabel = "heavy -> heavy (stream mode)";
    std::string timelineLabel = "timeline -> heavy (tree mode)";
    Run(heavyLabel.c_str(), heavy, bytes);
    Run(timelineLabel.c_str(), timeline, bytes);
    ::unlink(heavy.c_str());
    ::unlink(timeline.c_str());
  }
  ::rmdir(dir);
  return 0;
}
