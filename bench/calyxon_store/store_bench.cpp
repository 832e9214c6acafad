// Measures the sample store on a capture the size of a busy application:
// 10,000 samples of one process with 200 threads and stacks 20 to 60 frames
// deep, fed one capture at a time as the sampling thread does, once as full
// captures and once as delta captures in which most threads did not run.
// Then post-processing, saving in the binary format and loading it back.
// Prints time per sample and bytes per sample; asserts nothing.
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/kestrom/Telvar.h"

namespace {

constexpr int kSamples = 10000;
constexpr int kThreads = 200;
constexpr std::int32_t kPid = 4242;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long PeakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One container per sample. Each thread moves between a few stacks of its
// own, as threads of a real program do; with delta, a thread that kept its
// stack since the previous sample is written as unchanged.
std::vector<std::vector<std::uint8_t>> MakeCaptures(bool delta) {
  std::mt19937_64 random(42);
  std::vector<std::vector<std::vector<std::uint64_t>>> stacks(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int variant = 0; variant < 4; ++variant) {
      std::vector<std::uint64_t> frames(20 + random() % 41);
      for (std::uint64_t& frame : frames) frame = 0x555555554000 + random() % 0x200000;
      frames.back() = 0x555555554100;  // a common root
      stacks[t].push_back(std::move(frames));
    }
  }
  std::vector<int> current(kThreads, 0);
  std::vector<std::vector<std::uint8_t>> captures(kSamples);
  for (int s = 0; s < kSamples; ++s) {
    telvar::Writer w(captures[s]);
    telvar::CaptureHeader header;
    header.captureFlags = delta && s > 0 ? 0x0DA5200B : 0x0DA1200B;
    header.machAbsoluteNs = 1000000000ull + s * 10000000ull;
    header.machContinuousNs = header.machAbsoluteNs + 5;
    header.wallUnixNs = 1766000000ull * 1000000000ull + s * 10000000ull;
    w.beginKestrom(header);
    telvar::ProcessRecord process;
    process.pid = kPid;
    process.parentPid = 1;
    process.name = "busy-app";
    process.executablePath = "/opt/busy/bin/busy-app";
    process.threadCount = kThreads;
    w.addProcess(process);
    telvar::ImageRecord image;
    image.baseAddress = 0x555555554000;
    image.endAddress = 0x555555754000;
    image.uuid[0] = 0x42;
    image.flags = telvar::kImageHasBuildId;
    image.path = process.executablePath;
    w.addImage(image);
    for (int t = 0; t < kThreads; ++t) {
      bool ran = s == 0 || random() % 10 == 0;  // most threads sleep most of the time
      if (ran) current[t] = static_cast<int>(random() % 4);
      if (delta && !ran) {
        w.addThreadUnchanged(kPid + t);
        continue;
      }
      telvar::ThreadRecord thread;
      thread.tid = kPid + t;
      thread.state = ran ? 'R' : 'S';
      thread.priority = 31;
      thread.userTimeNs = s * 1000ull;
      thread.name = "worker";
      thread.waitChannel = ran ? "" : "futex_wait_queue";
      w.addThread(thread);
      w.addUserStack(stacks[t][current[t]], telvar::UnwindStop::kComplete);
      w.addKernelStack(
          {{0xffffffff81100000, 0x20, "futex_wait_queue"}, {0xffffffff81000000, 0x40, "do_syscall_64"}});
    }
    w.endKestrom();
  }
  return captures;
}

void Run(const char* label, bool delta) {
  std::vector<std::vector<std::uint8_t>> captures = MakeCaptures(delta);
  std::uint64_t telvarBytes = 0;
  for (const auto& capture : captures) telvarBytes += capture.size();

  auto store = KvSampleStore::createForFileParsing();
  Clock::time_point start = Clock::now();
  for (const auto& capture : captures) {
    if (!store->addTelvarKestrom(capture).ok()) {
      std::fprintf(stderr, "capture refused\n");
      std::exit(1);
    }
  }
  double parse = Seconds(start);
  start = Clock::now();
  store->postprocess();
  double postprocess = Seconds(start);

  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  start = Clock::now();
  bool saved = store->saveBinaryFormatToStream(stream);
  double save = Seconds(start);
  std::fclose(stream);
  start = Clock::now();
  auto loaded = KvBinaryFormat::Scan({reinterpret_cast<const std::uint8_t*>(buffer), size});
  double load = Seconds(start);
  std::free(buffer);
  if (!saved || !loaded || loaded->numSamples() != kSamples) {
    std::fprintf(stderr, "round trip failed\n");
    std::exit(1);
  }

  std::printf("%s: %d samples x %d threads, telvar %.1f KiB/sample\n", label, kSamples, kThreads,
              telvarBytes / 1024.0 / kSamples);
  std::printf("  parse        %8.2f us/sample  (%.2f s)\n", parse * 1e6 / kSamples, parse);
  std::printf("  postprocess  %8.2f us/sample  (%.3f s)\n", postprocess * 1e6 / kSamples, postprocess);
  std::printf("  save         %8.2f us/sample  (%.3f s), %.1f bytes/sample (%.2f MiB)\n",
              save * 1e6 / kSamples, save, static_cast<double>(size) / kSamples, size / 1048576.0);
  std::printf("  load         %8.2f us/sample  (%.3f s)\n", load * 1e6 / kSamples, load);
  std::printf("  peak RSS so far %ld MiB\n", PeakRssKiB() / 1024);
}

}  // namespace

int main() {
  Run("full captures", false);
  Run("delta captures", true);
  return 0;
}
