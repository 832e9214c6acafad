// The perf.data reader on arbitrary bytes: it must answer without faults, and
// whatever it decodes must be consistent and feed a store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/calyxon/KvPerfData.h"
#include "platform/calyxon/KvVemmux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  bool headerOk = KvPerfDataCheckHeader(bytes).ok();
  auto trace = KvPerfDataParse(bytes);
  if (!trace) {
    if (trace.status().subject().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (!headerOk) std::abort();  // nothing decodes past a refused header
  for (const KvPerfDataSample& sample : trace->samples) {
    if (sample.eventIndex >= trace->events.size()) std::abort();
  }
  for (std::size_t i = 1; i < trace->samples.size(); ++i) {
    if (trace->samples[i - 1].time > trace->samples[i].time) std::abort();
  }
  auto store = KvSampleStore::createForFileParsing();
  if (!KvAddPerfDataTraceToStore(*store, *trace).ok()) return 0;
  if (store->numSamples() != trace->samples.size()) std::abort();
  store->postprocess();
  for (const auto& [pid, task] : store->tasksByPid()) {
    (void)task->name();
    for (const auto& thread : task->threads()) (void)thread->name();
  }
  return 0;
}
