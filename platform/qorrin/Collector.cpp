/*
 * Runs the collector from start to stop: it prepares tracefs, opens the store, starts the server
 * that reads from it, opens the kernel events, then loops on the calling thread, draining events
 * through the recorder into the store. A set-up stage that fails is reported on stderr and ends
 * the run with 1. The store is shared by the recording loop and the server's read callback.
 * Flushes and counter reports depend on elapsed time, checked once per pass.
 */
#include "platform/qorrin/Collector.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/calyxon/KvUuid.h"
#include "platform/dispatch/Time.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/qorrin/ClockOffsets.h"
#include "platform/qorrin/CollectorEvents.h"
#include "platform/qorrin/CollectorRecorder.h"
#include "platform/qorrin/CollectorServer.h"
#include "platform/qorrin/CollectorSettings.h"
#include "platform/qorrin/CollectorStore.h"
#include "platform/qorrin/PowerSource.h"
#include "platform/qorrin/Tracefs.h"

namespace qorrin {

namespace {

constexpr std::chrono::milliseconds kDrainInterval{200};
constexpr std::uint64_t kFlushIntervalNs = 1'000'000'000;
constexpr std::uint64_t kReportIntervalNs = 600'000'000'000;

void Say(const char* what, const std::string& detail) {
  std::fprintf(stderr, "qorrin-collector: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

// Every image file of a process is held open for unwinding (a bounded
// number); the soft limit of 1024 would be too few on a busy machine.
void RaiseDescriptorLimit() {
  // A process may raise its soft limit as far as the hard one without privilege. A failure is
  // ignored and leaves the old limit in force.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void ReportCounters(const RecorderCounters& c, const StoreUsage& usage) {
  char line[512];
  std::snprintf(
      line, sizeof line,
      "%llu interrupt and %llu timer samples (%llu blocking switches), %llu I/O records for %llu bytes "
      "written, %llu events lost; stacks unwound %llu, leaf only %llu; store %llu + %llu bytes",
      static_cast<unsigned long long>(c.interruptSamples), static_cast<unsigned long long>(c.timerSamples),
      static_cast<unsigned long long>(c.switchesRepresented), static_cast<unsigned long long>(c.ioRecords),
      static_cast<unsigned long long>(c.bytesWritten), static_cast<unsigned long long>(c.lostEvents),
      static_cast<unsigned long long>(c.userStacksUnwound),
      static_cast<unsigned long long>(c.userStacksLeafOnly), static_cast<unsigned long long>(usage.bytes[0]),
      static_cast<unsigned long long>(usage.bytes[1]));
  Say(line, "");
}

}  // namespace

StatusOr<KvMicrokestromStreamInfo> CurrentStreamInfo() {
  KvMicrokestromStreamInfo info;
  utsname name{};
  // Comparing with a std::string compares characters, not pointers. Only aarch64 is renamed;
  // x86_64 passes as it is, and if uname fails the field keeps its default.
  if (uname(&name) == 0) info.architecture = name.machine == std::string("aarch64") ? "arm64" : name.machine;
  info.hwPageSize = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  info.vmPageSize = info.hwPageSize;
  // The kernel ends this file with a newline, which is no part of the UUID and is stripped before
  // parsing. Text that does not parse fails the whole call, unlike a failed uname.
  std::string bootId = kestrom::ReadSmallFile("/proc/sys/kernel/random/boot_id").value_or("");
  while (!bootId.empty() && bootId.back() == '\n') bootId.pop_back();
  std::optional<KvUuid> uuid = KvUuid::FromString(bootId);
  if (!uuid) return Status::Error("read boot id", "/proc/sys/kernel/random/boot_id", EIO);
  info.bootId = uuid->bytes();
  return info;
}

int RunCollector(const std::string& settingsPath, const std::atomic<bool>& stop) {
  // Before any thread: it may unshare the mount namespace.
  StatusOr<std::string> tracing = EnsureTracefs();
  if (!tracing.ok()) {
    Say("cannot reach tracefs", tracing.status().describe());
    return 1;
  }
  RaiseDescriptorLimit();
  const CollectorSettings settings = LoadCollectorSettings(settingsPath);
  StatusOr<KvMicrokestromStreamInfo> stream = CurrentStreamInfo();
  if (!stream.ok()) {
    Say("cannot name this boot", stream.status().describe());
    return 1;
  }
  StatusOr<std::unique_ptr<CollectorStore>> opened =
      CollectorStore::open(settings.storeDirectory, settings.store, *stream);
  if (!opened.ok()) {
    Say("cannot open the store", opened.status().describe());
    return 1;
  }
  // Shared from here on: the server's callback copies the pointer, so the store lives at least as
  // long as that callback does.
  std::shared_ptr<CollectorStore> store = std::move(*opened);
  StatusOr<std::unique_ptr<CollectorServer>> server = CollectorServer::start(
      settings.socketPath, settings.maxDeliveries,
      [store](const StoreQuery& query, const std::function<bool(std::span<const std::uint8_t>)>& onChunk) {
        return store->read(query, onChunk);
      });
  if (!server.ok()) {
    Say("cannot listen", server.status().describe());
    return 1;
  }
  // The server's thread ids exist only once it has started, so it comes before the events. gettid
  // adds this thread, which runs the drain loop below.
  std::vector<pid_t> ownThreads = (*server)->threadIds();
  ownThreads.push_back(gettid());
  StatusOr<std::unique_ptr<CollectorEvents>> events =
      CollectorEvents::open(settings.events, *tracing, ownThreads);
  if (!events.ok()) {
    Say("the kernel refuses its events", events.status().describe());
    (*server)->stop();
    return 1;
  }

  ClockOffsets clocks;
  clocks.measure();
  PowerSourceWatch power;
  CollectorEvents& source = **events;
  // The callbacks hold references to clocks, store, source and power, all declared before the
  // recorder and so destroyed after it. handle runs inside source.drain, so a hook it calls would
  // enter source again during a drain.
  CollectorRecorder recorder(
      RecorderClock{[&clocks](std::uint64_t t) { return clocks.continuousAt(t); },
                    [&clocks](std::uint64_t t) { return clocks.wallAt(t); }},
      [&store](const KvMicrokestromSample& sample, const TaskImages& task, const TaskImages& kernel) {
        store->add(sample, task, kernel);
      },
      RecorderHooks{[&source](pid_t tid) { return source.armWriteStack(tid); },
                    [&power] { return power.current(); }});
  Say("recording", "tracefs at " + *tracing + ", store in " + settings.storeDirectory);

  std::uint64_t flushedAt = static_cast<std::uint64_t>(dispatch::Now());
  std::uint64_t reportedAt = flushedAt;
  auto drainOnce = [&] {
    // Comes before the drain so that the newest offsets are in the history when this pass's time
    // stamps are converted.
    if (clocks.due()) clocks.measure();
    source.drain([&recorder](const CollectorEvent& event) { recorder.handle(event); });
    recorder.tick();
  };
  while (!stop.load()) {
    source.wait(kDrainInterval);
    drainOnce();
    const std::uint64_t now = static_cast<std::uint64_t>(dispatch::Now());
    if (now - flushedAt >= kFlushIntervalNs) {
      if (Status flushed = store->flush(); !flushed.ok()) Say("cannot write the store", flushed.describe());
      // Moved on even after a failed flush, so the next try and its message come about a second
      // later, not in the next pass.
      flushedAt = now;
    }
    if (now - reportedAt >= kReportIntervalNs) {
      ReportCounters(recorder.counters(), store->usage());
      reportedAt = now;
    }
  }
  // Takes in what arrived after the last pass. The server is stopped before the final flush, and
  // that flush alone decides between 0 and 1 here; failed flushes during the loop do not count.
  drainOnce();
  (*server)->stop();
  Status flushed = store->flush();
  ReportCounters(recorder.counters(), store->usage());
  return flushed.ok() ? 0 : 1;
}

}  // namespace qorrin
