// Measures microkestrom datastores: a stream of 1 GB uncompressed (or the
// size given in MiB as the first argument) of 100 processes sampled with
// 60-frame stacks is written gzip-compressed into a temporary directory,
// then
//   - read with a pid filter that keeps 1% of the records, at a quarter of
//     the size and at the whole size: the peak memory must not grow with the
//     file, since the reader streams it;
//   - read and reported whole: records per second, and what the store keeps
//     per record.
// Prints its measurements; asserts nothing.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/RuntimeHelpers.h"
#include "microkestrom/Microkestrom.h"
#include "tests/support/MicrokestromDatastore.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace testing_microkestroms;

constexpr int kProcesses = 100;
constexpr pid_t kFirstPid = 1000;
constexpr int kFrames = 60;

// Resident memory now, and the most it has been.
long PeakRssKiB() {
  struct rusage usage {};
  return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : 0;
}

long CurrentRssKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Written {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
};

// Records round-robin over the processes, each with its own images and a
// few stacks that vary at the leaf, as a machine's samples do.
Written WriteDatastoreOfSize(const std::string& path, std::uint64_t wantBytes) {
  gzFile gz = gzopen(path.c_str(), "wb1");
  if (!gz) std::exit(1);
  MicrokestromStream head;
  head.streamInfo();
  head.add(KvMicrokestromLoadInfos{0, 0, {Image("kernel", kKernelBase, 0x11)}});
  for (int p = 0; p < kProcesses; ++p) {
    KvMicrokestromImage image = Image("/usr/bin/worker", 0x400000, static_cast<std::uint8_t>(p));
    image.size = 0x100000;
    head.add(KvMicrokestromLoadInfos{kFirstPid + p, 0, {image}});
  }
  Written written;
  gzwrite(gz, head.bytes().data(), static_cast<unsigned>(head.bytes().size()));
  written.bytes = head.bytes().size();
  std::vector<std::uint8_t> batch;
  KvMicrokestromSample sample = MicrokestromStream::Sample(kEditorPid, kKvMicrokestromInterrupt, 0);
  sample.userFrames.resize(kFrames);
  for (std::uint64_t i = 0; written.bytes < wantBytes; ++i) {
    const int p = static_cast<int>(i % kProcesses);
    sample.pid = kFirstPid + p;
    sample.tid = static_cast<std::uint64_t>(sample.pid);
    sample.kind = i % 5 == 4 ? kKvMicrokestromTimer : kKvMicrokestromInterrupt;
    sample.machAbsTime = 1'000'000'000ull + i * 1000;
    sample.machContTime = sample.machAbsTime;
    sample.wallTime = kWallBase + static_cast<double>(i) * 1e-6;
    for (int f = 0; f < kFrames; ++f) sample.userFrames[f] = 0x400000 + 0x1000 * f + (f == 0 ? i % 7 * 8 : 0);
    batch.clear();
    KvEncodeMicrokestromRecord(sample, batch);
    gzwrite(gz, batch.data(), static_cast<unsigned>(batch.size()));
    written.bytes += batch.size();
    ++written.records;
  }
  gzclose(gz);
  return written;
}

struct ReadOutcome {
  double seconds = 0;
  std::uint64_t kept = 0;
  long rssGrowthKiB = 0;
  std::uint64_t result = 0;
};

ReadOutcome ReadAndReport(const std::string& datastore, const std::string& outputDir, pid_t pid) {
  DoMicrokestromsOnlyArguments a;
  a.report_type = DID_MANUAL_MICROKESTROMS;
  a.datastorePath = datastore.c_str();
  a.outputDirectory = outputDir.c_str();
  a.pid = pid;
  a.types = 0;
  a.statistics = KvMicrokestromStatistics::create();
  // Heavy, as the command line reports microkestroms.
  a.printOptions = KvSamplePrintOptions::create();
  a.printOptions->setPrintHeavyStacks(true);
  ReadOutcome outcome;
  long before = CurrentRssKiB();
  Clock::time_point start = Clock::now();
  outcome.result = DoMicrokestromsOnly(a);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.kept = a.statistics->total().count;
  outcome.rssGrowthKiB = PeakRssKiB() - before;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  std::string dir = (std::filesystem::temp_directory_path() / "hv-microkestrom-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  const std::string quarter = dir + "/quarter.gz", whole = dir + "/whole.gz";

  Clock::time_point start = Clock::now();
  Written small = WriteDatastoreOfSize(quarter, size / 4);
  Written big = WriteDatastoreOfSize(whole, size);
  std::printf("wrote %.0f MiB and %.0f MiB uncompressed (%llu records) in %.1f s\n",
              static_cast<double>(small.bytes) / (1 << 20), static_cast<double>(big.bytes) / (1 << 20),
              static_cast<unsigned long long>(big.records),
              std::chrono::duration<double>(Clock::now() - start).count());

  // Filtered first, so each peak is its own and not the whole read's.
  ReadOutcome filteredSmall = ReadAndReport(quarter, dir, kFirstPid);
  ReadOutcome filteredBig = ReadAndReport(whole, dir, kFirstPid);
  std::printf(
      "pid filter (1%%): %.0f MiB: %llu kept, peak RSS +%ld KiB; %.0f MiB: %llu kept, peak RSS +%ld KiB\n",
      static_cast<double>(small.bytes) / (1 << 20), static_cast<unsigned long long>(filteredSmall.kept),
      filteredSmall.rssGrowthKiB, static_cast<double>(big.bytes) / (1 << 20),
      static_cast<unsigned long long>(filteredBig.kept), filteredBig.rssGrowthKiB);
  std::printf("pid filter (1%%): %.0f records/s through the parser\n",
              static_cast<double>(big.records) / filteredBig.seconds);

  ReadOutcome all = ReadAndReport(whole, dir, -1);
  std::printf("whole: %llu records kept in %.1f s, %.0f records/s parsed and reported (result %#llx)\n",
              static_cast<unsigned long long>(all.kept), all.seconds,
              static_cast<double>(big.records) / all.seconds, static_cast<unsigned long long>(all.result));
  if (all.kept > 0) {
    std::printf("store: %.0f bytes per kept record (peak RSS growth over the kept records)\n",
                static_cast<double>(all.rssGrowthKiB) * 1024 / static_cast<double>(all.kept));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
