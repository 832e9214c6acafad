// Reparses generated heavy and timeline reports of a given size to heavy,
// with and without symbolication, and prints the throughput and the peak
// memory of each run beside the load average. Each run is a child process of
// its own, so one run's peak does not hide the next one's; the smaller size
// shows whether stream mode's memory grows with the file. Half of the
// generated frames fall in this machine's C library under its real UUID, so
// symbolication finds a file and looks their addresses up; the other half
// name an image no file matches.
//
//   bench_textreport [MEGABYTES [REPORT...]]   (default 100)
//
// Reports named after the size (a timeline report written from a capture,
// say) are reparsed to heavy the same ways.
//
// With BENCH_TEXTREPORT_KEEP=DIR each reparsed report is kept in DIR (named
// after its input and whether it was symbolicated) instead of thrown away,
// so that the reports of two builds can be compared byte for byte. With
// BENCH_TEXTREPORT_ONLY=symbols (or text) only those runs are made, so that a
// profile of the bench shows one kind of parse.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/Log.h"
#include "platform/calyxon/KvSymbolication.h"
#include "textreport/HvTextualReportParser.h"

namespace {

const char kLibc[] = "/lib/x86_64-linux-gnu/libc.so.6";
constexpr std::uint64_t kLibcStart = 0x7ffff7c00000;
// Offsets into the C library's code, spread over its executable segment.
constexpr std::uint64_t kLibcCode = 0x26000;
constexpr std::uint64_t kLibcCodeSize = 0x150000;

std::string LibcUuid() {
  std::optional<KvUuid> uuid = KvUuidOfFile(kLibc);
  return uuid ? uuid->UUIDString() : "11223344-5566-7788-99AA-BBCCDDEEFF00";
}

std::string Images(const std::string& libcUuid) {
  char text[1024];
  std::snprintf(
      text, sizeof text,
      "Binary Images:\n"
      "        0x555555554000 -     0x555555558fff  tool      <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>  "
      "/usr/bin/tool\n"
      "        0x%" PRIx64 " -     0x%" PRIx64
      "  libc.so.6 <%s>  %s\n"
      "\n",
      kLibcStart, kLibcStart + 0x1fffff, libcUuid.c_str(), kLibc);
  return text;
}

// One process section after another until the file holds about `bytes`.
void WriteReport(const std::string& path, std::uint64_t bytes, bool timeline, const std::string& images) {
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
          int n = 0;
          if (depth % 2 == 0) {
            std::uint64_t offset =
                kLibcCode +
                static_cast<std::uint64_t>(depth * 7919 + thread * 104729 + stretch * 31) % kLibcCodeSize;
            n = std::fprintf(out, "%*s%-6d libc_%d + %d (libc.so.6 + %" PRIu64 ") [0x%" PRIx64 "]",
                             2 + 2 * depth, "", count, depth, depth + 4, offset, kLibcStart + offset);
          } else {
            std::uint64_t offset =
                4096 + static_cast<std::uint64_t>((depth * 97 + thread * 13 + stretch) % 16000);
            n = std::fprintf(out,
                             "%*s%-6d frame_%d_%d + %d (file.c:%d,3 in tool + %" PRIu64 ") [0x%" PRIx64 "]",
                             2 + 2 * depth, "", count, depth, stretch % 3, depth + 4, depth + 10, offset,
                             0x555555554000 + offset);
          }
          if (timeline) n += std::fprintf(out, " (running) %d-%d", start, start + count - 1);
          n += std::fprintf(out, "\n");
          written += static_cast<std::uint64_t>(n);
        }
      }
      written += static_cast<std::uint64_t>(std::fprintf(out, "\n"));
    }
    written += static_cast<std::uint64_t>(std::fprintf(out, "%s", images.c_str()));
  }
  std::fclose(out);
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Where a run's report goes: /dev/null unless BENCH_TEXTREPORT_KEEP names a
// directory.
std::string SinkPath(const std::string& path, bool symbolicate) {
  const char* keep = std::getenv("BENCH_TEXTREPORT_KEEP");
  if (!keep || !*keep) return "/dev/null";
  std::string name = path.substr(path.find_last_of('/') + 1);
  return std::string(keep) + "/" + name + (symbolicate ? ".symbols" : ".text") + ".heavy";
}

void Run(const std::string& label, const std::string& path, std::uint64_t bytes, bool symbolicate) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    HvTextualReportParser parser;
    parser.setIsHeavy(true);
    parser.setSymbolicate(symbolicate);
    FILE* sink = std::fopen(SinkPath(path, symbolicate).c_str(), "w");
    if (!sink) ::_exit(1);
    double load = LoadAverage();
    auto begin = std::chrono::steady_clock::now();
    bool ok = parser.parseHalvorkFileAndReportToStream(path.c_str(), sink);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::fclose(sink);
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    // The CPU time beside the wall time: on a loaded machine the wall time
    // also counts the waits for a CPU.
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf(
        "%-30s %-10s %s %8.1f MB in %6.2f s: %7.1f MB/s (CPU %6.2f s: %7.1f MB/s), peak memory %6.1f MB, "
        "load %5.2f\n",
        label.c_str(), symbolicate ? "symbols" : "text only", ok ? "ok  " : "FAIL",
        static_cast<double>(bytes) / 1e6, seconds, static_cast<double>(bytes) / 1e6 / seconds, cpu,
        static_cast<double>(bytes) / 1e6 / cpu, static_cast<double>(usage.ru_maxrss) / 1024.0, load);
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

void RunBoth(const std::string& label, const std::string& path, std::uint64_t bytes) {
  const char* only = std::getenv("BENCH_TEXTREPORT_ONLY");
  const std::string kind = only ? only : "";
  if (kind != "symbols") Run(label, path, bytes, false);
  if (kind != "text") Run(label, path, bytes, true);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  gLogToStderr = 0;
  char dir[] = "/tmp/bench_textreport.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string images = Images(LibcUuid());
  for (std::uint64_t size : {megabytes / 10, megabytes}) {
    std::uint64_t bytes = size * 1000 * 1000;
    std::string heavy = std::string(dir) + "/heavy-" + std::to_string(size) + "MB.txt";
    std::string timeline = std::string(dir) + "/timeline-" + std::to_string(size) + "MB.txt";
    WriteReport(heavy, bytes, false, images);
    WriteReport(timeline, bytes, true, images);
    RunBoth("heavy -> heavy (stream mode)", heavy, bytes);
    RunBoth("timeline -> heavy (tree mode)", timeline, bytes);
    ::unlink(heavy.c_str());
    ::unlink(timeline.c_str());
  }
  ::rmdir(dir);
  for (int i = 2; i < argc; ++i) {
    struct stat st {};
    if (::stat(argv[i], &st) != 0) continue;
    std::string name = argv[i];
    RunBoth(name.substr(name.find_last_of('/') + 1) + " -> heavy", argv[i],
            static_cast<std::uint64_t>(st.st_size));
  }
  return 0;
}
