// The perf.data codec: a file as `perf record -g` writes it, decoded into a
// plain model of tasks, threads, images and samples, before any of it reaches
// a sample store. The file is outside input: every length, count and offset
// is checked against the bytes that hold it, allocations are capped, and bad
// input gives an error, never a crash. Pure functions over a byte span; the
// model is a plain value, owned by the caller.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/calyxon/KvUuid.h"
#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"

// Files larger than this are refused rather than read whole into memory.
inline constexpr std::uint64_t kKvPerfDataMaxFileSize = 1ull << 30;
// The fixed part of the file header that identifies the format.
inline constexpr std::size_t kKvPerfDataHeaderSize = 104;

// One mapped file (or the kernel, or a module) of a process.
struct KvPerfDataImage {
  std::string path;
  std::uint64_t loadAddress = 0;  // where offset 0 of the file lies (the kernel: its text start)
  std::uint64_t size = 0;         // from loadAddress to the end of the highest mapping
  std::uint64_t textAddress = 0;  // the first executable mapping
  std::uint64_t textSize = 0;
  std::optional<KvUuid> uuid;  // from the build-id, when the trace carries one
  std::uint64_t inode = 0;     // of the mapped file, where the trace names it instead of a build-id
  bool isKernel = false;
};

struct KvPerfDataThread {
  std::uint32_t tid = 0;
  std::string name;  // the thread's latest command name; empty when none was seen
};

// One process as it ran one program: a pid that executes another program,
// or is reused by a new process, starts a new task, so each sample sees the
// process as it was at that moment.
struct KvPerfDataTask {
  std::int32_t pid = 0;
  // How many tasks of this pid came before this one in the trace.
  std::uint32_t generation = 0;
  std::int32_t parentPid = 0;
  std::string commandName;     // the main thread's command name
  std::string executablePath;  // the first executable mapping after its last exec; empty when unknown
  bool exited = false;
  std::vector<KvPerfDataImage> images;  // ascending by loadAddress
  std::map<std::uint32_t, KvPerfDataThread> threads;
};

struct KvPerfDataSample {
  std::int32_t pid = 0;
  std::uint32_t tid = 0;
  std::uint64_t time = 0;  // nanoseconds on the trace's clock; 0 without PERF_SAMPLE_TIME
  std::int32_t cpu = -1;
  std::uint64_t period =
      0;  // the event's count since the thread's previous sample; 0 without PERF_SAMPLE_PERIOD
  std::uint32_t eventIndex = 0;             // into KvPerfDataTrace::events
  std::optional<std::size_t> task;          // into KvPerfDataTrace::tasks; none outside any task
  std::vector<std::uint64_t> userFrames;    // innermost first
  std::vector<std::uint64_t> kernelFrames;  // innermost first
};

// One event attribute of the trace.
struct KvPerfDataEvent {
  std::uint32_t type = 0;
  std::uint64_t config = 0;
  std::uint64_t sampleType = 0;
  bool sampleIdAll = false;
  std::vector<std::uint64_t> ids;
};

struct KvPerfDataTrace {
  std::vector<KvPerfDataEvent> events;
  // In the order the trace started them; a pid has several when it
  // executed another program or was reused.
  std::vector<KvPerfDataTask> tasks;
  std::vector<KvPerfDataImage> kernelImages;  // the kernel and its modules
  // In time order (file order among equal times). Bookkeeping records are
  // applied in the same order, merged with the samples.
  std::vector<KvPerfDataSample> samples;
  // The trace's clock read beside the wall clock (its clock-data header
  // feature), which dates every time stamp; none when the trace has none.
  struct ClockPair {
    std::uint64_t wallUnixNs = 0;
    std::uint64_t traceClockNs = 0;
  };
  std::optional<ClockPair> clock;
  // Samples the kernel took but could not write (its buffers were full), as
  // the trace's loss records count them.
  std::uint64_t lostSamples = 0;
  // Build-ids of the build-id table, by path.
  std::map<std::string, KvUuid> buildIds;
  // Things the decoder skipped, each said once (with a count where it counts).
  std::vector<std::string> warnings;
};

// Whether the event counts nanoseconds of CPU time (the software CPU and task
// clocks), so that its samples' periods add up to the time a thread ran.
bool KvPerfDataEventCountsCpuTime(const KvPerfDataEvent& event);

// The last task of the pid in the trace; null when it has none.
const KvPerfDataTask* KvPerfDataLastTask(const KvPerfDataTrace& trace, std::int32_t pid);

// The trace's lost samples and their share of all it took: "12 samples
// (0.3% of the samples taken)".
std::string KvPerfDataLostShare(const KvPerfDataTrace& trace);

// A sample's copy of its thread's user registers and stack, as a trace
// recorded with DWARF call graphs holds them.
struct KvPerfDataCopiedStack {
  std::uint64_t registerMask = 0;        // the perf register numbers recorded
  std::vector<std::uint64_t> registers;  // their values, lowest number first
  std::span<const std::uint8_t> stack;   // from the stack pointer up
};

// Unwinds a copied stack in the task's images as they are at the sample's
// time; innermost first, the frames it got when it stops early, none when
// it cannot unwind at all.
using KvPerfDataStackUnwinder = std::function<std::vector<std::uint64_t>(
    const KvPerfDataTask& task, const KvPerfDataCopiedStack& copied)>;

// Whether the bytes begin like a perf.data file this codec reads: the magic
// and a plausible header. Needs at least kKvPerfDataHeaderSize bytes; fails
// (EINVAL) with why not as the subject.
Status KvPerfDataCheckHeader(std::span<const std::uint8_t> head);

// Decodes a whole file. Fails (EINVAL) on malformed input, with what and
// where as the subject; what a well-formed file holds but the decoder does
// not read goes to the trace's warnings. Samples with a copied user stack
// get their user frames from the unwinder when one is given; without one,
// or where it finds nothing, such a sample keeps its sampled user address
// as a one-frame stack.
StatusOr<KvPerfDataTrace> KvPerfDataParse(std::span<const std::uint8_t> file,
                                          const KvPerfDataStackUnwinder& unwinder = {});
