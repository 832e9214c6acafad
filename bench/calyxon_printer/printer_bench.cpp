// Two measurements of the report printer.
//
//   bench_calyxon_printer scale [SAMPLES [THREADS]]
//     A store of SAMPLES samples (default 10000) of THREADS threads (default
//     200, in processes of 10) whose frames lie in the fixture's shared
//     object, printed heavy and then timeline. For each: the time to build
//     the report model, to symbolicate it (cold for the first report, warm for
//     the second, since symbols stay with the binaries), to write the text,
//     the report's size and the process's peak resident memory.
//
//   bench_calyxon_printer addr2line [STEP]
//     Every STEPth address (default 16) of the .text of the fixture program
//     and its shared object as a one-frame stack, printed, and each frame's
//     functions and source positions set beside those eu-addr2line gives for
//     the same address; differences are printed, then the agreement.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/calyxon/KvReportModel.h"
#include "platform/calyxon/KvReportText.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSymbolication.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The offset 6 is the length of "VmHWM:"; strtol then skips the blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Writing 5 to clear_refs makes Linux lower the peak resident mark to the current resident size,
// so a later PeakRssKb covers only what follows. Memory still held at that moment, such as the
// store, stays in the figure.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Callers turn an ELF address into a run-time one as load address + (address - base). With base
// 0x400000, the address 0x401010 has offset 0x1010.
struct Text {
  std::uint64_t base = 0;   // ELF address of offset 0
  std::uint64_t start = 0;  // .text, ELF addresses
  std::uint64_t size = 0;
};

// Fills text only when the image base is known and a .text section exists; otherwise it returns
// false and leaves text untouched. elf_version has to come before elf_begin, and elf_end before
// the descriptor is closed.
bool TextOf(const std::string& path, Text& text) {
  elf_version(EV_CURRENT);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  bool found = false;
  if (elf) {
    auto base = KvElfImageBase(elf, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn && base; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      if (!gelf_getshdr(scn, &shdr)) continue;
      const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
      if (name && std::strcmp(name, ".text") == 0) {
        text = Text{*base, shdr.sh_addr, shdr.sh_size};
        found = true;
      }
    }
    elf_end(elf);
  }
  close(fd);
  return found;
}

// A stream that only counts what is written to it, so the text's size does
// not show in the memory measured.
std::FILE* CountingStream(std::size_t* count) {
  // The read, seek and close callbacks stay null, so fclose does nothing to the counter. The
  // caller owns the counter and must keep it alive until the stream is closed.
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char*, std::size_t size) -> ssize_t {
    *static_cast<std::size_t*>(cookie) += size;
    // Returning the full size tells stdio that everything was taken; a smaller number would count
    // as a short write.
    return static_cast<ssize_t>(size);
  };
  return fopencookie(count, "w", functions);
}

KvCapturedImage ImageOf(const std::string& path, std::uint64_t loadAddress) {
  KvCapturedImage image;
  // A file without a UUID gets a default-constructed one instead of stopping the bench.
  image.uuid = KvUuidOfFile(path).value_or(KvUuid());
  image.path = path;
  image.loadAddress = loadAddress;
  // A fixed span of 1 MiB, not measured from the file.
  image.size = 0x100000;
  return image;
}

int Scale(std::uint64_t samples, std::uint64_t threads) {
  const std::string lib = HV_FIXTURE_DIR "/libhv_symbols.so";
  Text text;
  if (!TextOf(lib, text)) {
    std::fprintf(stderr, "cannot read %s (build hv_symbols first)\n", lib.c_str());
    return 1;
  }
  constexpr std::uint64_t kLoad = 0x7f0000000000;
  constexpr std::uint64_t kThreadsPerProcess = 10;
  constexpr std::uint64_t kDepth = 24;
  constexpr std::uint64_t kRun = 50;  // samples before a thread's stack changes
  // Maps any number to a run-time address inside .text, wrapping at its end. With .text at offset
  // 0x1000 and 0x100 bytes long, n = 40 gives 280 % 256 = 24, so kLoad + 0x1018.
  auto address = [&](std::uint64_t n) { return kLoad + (text.start - text.base) + (n * 7) % text.size; };

  Clock::time_point start = Clock::now();
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  // Rounds up so that leftover threads get a process: 200 threads make 20 processes, 25 make 3.
  const std::uint64_t processes = (threads + kThreadsPerProcess - 1) / kThreadsPerProcess;
  // Captures go in by batches of 100, so that only one batch is held besides the store. 250
  // samples make batches of 100, 100 and 50.
  for (std::uint64_t batch = 0; batch < samples; batch += 100) {
    std::vector<KvSampleCapture> captures;
    for (std::uint64_t s = batch; s < std::min(samples, batch + 100); ++s) {
      KvSampleCapture capture;
      capture.machAbsTime = 1'000'000'000ull + s * 10'000'000ull;
      for (std::uint64_t p = 0; p < processes; ++p) {
        KvCapturedTask task;
        task.pid = static_cast<pid_t>(1000 + p);
        task.commandName = "bench" + std::to_string(p);
        task.hasLoadInfo = true;
        task.images.push_back(ImageOf(lib, kLoad));
        // The second condition cuts the last process short: with 25 threads, p = 2 gets only t = 0
        // to 4.
        for (std::uint64_t t = 0; t < kThreadsPerProcess && p * kThreadsPerProcess + t < threads; ++t) {
          KvCapturedThread thread;
          // Unique among the threads, since t stays below 10 while the processes' ranges lie 100
          // apart.
          thread.tid = 1000 + p * 100 + t;
          thread.runState =
              (s / kRun + t) % 3 == 0 ? KvThreadRunState::kRunning : KvThreadRunState::kSleeping;
          // State and stack change together every kRun samples. For s = 120 and t = 1, 120 / 50 +
          // 1 = 3, so the thread is running (3 % 3 == 0) and has variant 3; the variants repeat
          // after 16 * 50 = 800 samples.
          const std::uint64_t variant = (s / kRun + t) % 16;
          // For t = 1 and variant 3, frame 0 uses n = 131 and frame 12 uses 3 * 977 + 13 + 12 =
          // 2956. The process number does not enter, so processes share addresses: at most 10 * 12
          // + 16 * 10 * 12 = 2040 different ones need symbols, however many samples are asked for.
          for (std::uint64_t d = 0; d < kDepth; ++d) {
            // The outer half is the same for all of a thread's stacks.
            thread.userFrames.push_back(address(d < kDepth / 2 ? t * 131 + d : variant * 977 + t * 13 + d));
          }
          task.threads.push_back(std::move(thread));
        }
        capture.tasks.push_back(std::move(task));
      }
      captures.push_back(std::move(capture));
    }
    if (!store->addSampleCaptures(captures, true).ok()) {
      std::fprintf(stderr, "the store refused the samples\n");
      return 1;
    }
  }
  // The time includes making the captures, not only adding them.
  std::printf("store: %" PRIu64 " samples x %" PRIu64 " threads in %.0f ms, peak %ld KB\n", samples, threads,
              Since(start), PeakRssKb());

  std::FILE* sink = std::fopen("/dev/null", "w");
  // Heavy has to come first: the line printed below labels its symbolication "cold" and the
  // timeline's "warm" by this order alone, without checking.
  for (bool heavy : {true, false}) {
    ResetPeakRss();
    std::shared_ptr<KvSamplePrintOptions> options = KvSamplePrintOptions::create();
    options->setPrintHeavyStacks(heavy);
    // The range is worked out before the clock starts, so the model time leaves it out.
    KvReportRange range = KvReportRangeForStore(*store, 0, 0, nullptr, nullptr, false, false);
    Clock::time_point t0 = Clock::now();
    KvReport report = KvReportBuild(*store, *options, range);
    double build = Since(t0);
    Clock::time_point t1 = Clock::now();
    KvReportSymbolicate(report, *store, false);
    double symbolicate = Since(t1);
    std::size_t size = 0;
    std::FILE* counter = CountingStream(&size);
    Clock::time_point t2 = Clock::now();
    KvReportWriteText(counter, report, *store, *options, KvReportExtras{});
    // stdio buffers the text, so without this flush both the time and the byte count would miss
    // what is still in the buffer.
    std::fflush(counter);
    double write = Since(t2);
    std::fclose(counter);
    std::printf("%-8s model %.0f ms, symbolication %.0f ms (%s), text %.0f ms, %zu KB of text, peak %ld KB\n",
                heavy ? "heavy" : "timeline", build, symbolicate, heavy ? "cold" : "warm", write, size / 1024,
                PeakRssKb());
  }
  // The whole road as a caller sees it, for comparison.
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  // The printer works on the same store, whose symbols the loop above has already looked up, so
  // this figure compares with the warm runs.
  printer->options()->setPrintHeavyStacks(true);
  Clock::time_point t3 = Clock::now();
  printer->printToStream(sink);
  std::printf("printToStream heavy (warm symbols): %.0f ms\n", Since(t3));
  std::fclose(sink);
  return 0;
}

// eu-addr2line's functions and positions for one address, innermost first:
// "function file:line:column" per line, file reduced to its last component.
std::vector<std::string> Addr2line(const std::string& file, std::uint64_t address) {
  char command[1024];
  std::snprintf(command, sizeof command,
                "env -u DEBUGINFOD_URLS eu-addr2line -f -i -C -e '%s' 0x%" PRIx64 " 2>/dev/null",
                file.c_str(), address);
  std::FILE* pipe = popen(command, "r");
  std::vector<std::string> lines;
  if (!pipe) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  pclose(pipe);
  std::vector<std::string> chain;
  // Lines come in pairs, function and then position; a last line without its partner is dropped.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    std::string where = lines[i + 1];
    std::size_t slash = where.find_last_of('/');
    if (slash != std::string::npos) where = where.substr(slash + 1);
    std::string function = lines[i];
    // "g inlined at /s/a.cpp:10:3 in f" is cut to "g", to compare with the bare symbol name on the
    // other side.
    if (std::size_t inlined = function.find(" inlined at"); inlined != std::string::npos)
      function.resize(inlined);
    chain.push_back(function + " " + where);
  }
  // What it prints for an address no function covers.
  if (chain.size() == 1 && chain[0] == "?? ??:0") chain.clear();
  // An empty chain equals the empty list SideBySide builds for a frame without symbols, so the two
  // count as agreeing.
  return chain;
}

int SideBySide(std::uint64_t step) {
  const std::vector<std::string> files = {HV_FIXTURE_DIR "/hv_symbols_fixture",
                                          HV_FIXTURE_DIR "/libhv_symbols.so"};
  std::uint64_t total = 0;
  std::uint64_t agreed = 0;
  double oursMs = 0;
  double theirsMs = 0;
  for (const std::string& file : files) {
    Text text;
    if (!TextOf(file, text)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    constexpr std::uint64_t kLoad = 0x7f0000000000;
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t a = text.start; a < text.start + text.size; a += step)
      offsets.push_back(a - text.base);
    KvSampleCapture capture;
    KvCapturedTask task;
    task.pid = 1;
    task.hasLoadInfo = true;
    task.images.push_back(ImageOf(file, kLoad));
    // Each address becomes a thread of its own with a single frame, so the report keeps the
    // addresses apart, one call tree for each, and one capture carries them all.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      KvCapturedThread thread;
      thread.tid = 1 + i;
      thread.userFrames = {kLoad + offsets[i]};
      task.threads.push_back(std::move(thread));
    }
    capture.tasks.push_back(std::move(task));
    std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
    if (!store->addSampleCaptures({capture}, true).ok()) return 1;
    std::shared_ptr<KvSamplePrintOptions> options = KvSamplePrintOptions::create();
    options->setPrintHeavyStacks(true);
    Clock::time_point t0 = Clock::now();
    // Range, model and symbolication are timed together and summed over both files; filling the
    // store is outside the clock, and no report text is written.
    KvReport report =
        KvReportBuild(*store, *options, KvReportRangeForStore(*store, 0, 0, nullptr, nullptr, false, false));
    KvReportSymbolicate(report, *store, false);
    oursMs += Since(t0);
    for (const KvReportThread& thread : report.processes[0].threads) {
      // The stack has one frame, so the first root is the whole tree.
      const KvCallTreeNode& node = *thread.tree.roots()[0];
      const KvReportFrameInfo* info = report.processes[0].frameInfo(node.frame);
      // The address is taken back from the frame rather than from a loop index, so the comparison
      // does not depend on the order in which the report lists its threads.
      std::uint64_t offset = node.frame.address - kLoad;
      std::vector<std::string> ours;
      if (info) {
        // Ours is outermost first; eu-addr2line prints the innermost first.
        for (auto it = info->symbols.rbegin(); it != info->symbols.rend(); ++it) {
          char where[512] = "??:0";
          if (it->source) {
            // Inside this block file is the source file and hides the ELF file of the outer loop,
            // which the code after it uses again.
            const std::string& file = it->source->fileName();
            // As npos + 1 wraps to 0, a name without a slash is printed whole.
            std::snprintf(where, sizeof where, "%s:%u:%u", file.c_str() + file.find_last_of('/') + 1,
                          it->source->lineNum(), it->source->columnNum());
          }
          ours.push_back(it->name + " " + where);
        }
      }
      Clock::time_point t1 = Clock::now();
      // Goes back to the ELF address eu-addr2line expects: with base 0x400000, the run-time
      // address kLoad + 0x1010 becomes 0x401010.
      std::vector<std::string> theirs = Addr2line(file, text.base + offset);
      theirsMs += Since(t1);
      ++total;
      // Vector equality asks for the same number of functions in the same order with identical
      // text, so one differing column makes the whole frame disagree.
      if (ours == theirs) {
        ++agreed;
        continue;
      }
      std::printf("%s + 0x%" PRIx64 ":\n", file.substr(file.find_last_of('/') + 1).c_str(), offset);
      // Runs to the longer of the two chains and leaves the shorter one's column blank.
      for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
        std::printf("  %-60s | %s\n", i < ours.size() ? ours[i].c_str() : "",
                    i < theirs.size() ? theirs[i].c_str() : "");
      }
    }
  }
  std::printf("%" PRIu64 " of %" PRIu64
              " frames agree; printer %.1f ms in all, eu-addr2line %.1f ms (one process per address)\n",
              agreed, total, oursMs, theirsMs);
  // Differences do not change the exit status; 1 is returned only when a file cannot be read or
  // the store refuses the capture.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the scale run is chosen, with its default sizes.
  std::string mode = argc > 1 ? argv[1] : "scale";
  if (mode == "scale") {
    std::uint64_t samples = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
    std::uint64_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
    return Scale(samples, threads);
  }
  if (mode == "addr2line") return SideBySide(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16);
  std::fprintf(stderr, "usage: %s scale [SAMPLES [THREADS]] | addr2line [STEP]\n", argv[0]);
  // Sets a wrong mode apart from the 1 that a failed run returns.
  return 64;
}
