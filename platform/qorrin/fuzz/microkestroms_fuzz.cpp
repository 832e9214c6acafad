// Microkestrom streams on arbitrary bytes, as a datastore holds them (first
// byte even) or as the collector frames them (first byte odd): the frame
// reader and the record parser must refuse or accept without faults, fed in
// pieces of any size; every record accepted must encode back to itself, and
// the store what came of it must print.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/qorrin/QorrinFrames.h"

namespace {

void CheckRecordsRoundTrip(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(bytes);
    if (decoded.status != KvMicrokestromDecodeStatus::kRecord) return;
    std::vector<std::uint8_t> again;
    KvEncodeMicrokestromRecord(decoded.record, again);
    if (again.size() != decoded.length || !std::equal(again.begin(), again.end(), bytes.begin()))
      std::abort();
    bytes = bytes.subspan(decoded.length);
  }
}

// Feeds a stream as the gzip reader does: whatever was not consumed comes again with more.
void Feed(KvSampleStore& store, std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> more,
          KvMicrokestromStatistics& statistics) {
  pending.insert(pending.end(), more.begin(), more.end());
  std::int64_t used = store.addMicrokestromsFromData(pending, 0, 0, 0, -1, 0, &statistics);
  if (used < 0) {
    pending.clear();
    return;
  }
  if (static_cast<std::size_t>(used) > pending.size()) std::abort();
  pending.erase(pending.begin(), pending.begin() + used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool framed = (data[0] & 1) != 0;
  const std::size_t piece = 1 + data[1] % 64;
  std::span<const std::uint8_t> input(data + 2, size - 2);
  auto store = KvSampleStore::createForFileParsing();
  store->setDataGatheringOptions(0);
  KvMicrokestromStatistics statistics;
  std::vector<std::uint8_t> pending;
  if (framed) {
    qorrin::FrameSplitter splitter;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      splitter.feed(input.subspan(at, std::min(piece, input.size() - at)));
      for (;;) {
        StatusOr<std::optional<qorrin::Frame>> frame = splitter.next();
        if (!frame.ok()) return 0;
        if (!*frame) break;
        if ((*frame)->payload.size() > qorrin::kMaxPayloadBytes) std::abort();
        CheckRecordsRoundTrip((*frame)->payload);
        Feed(*store, pending, (*frame)->payload, statistics);
      }
    }
  } else {
    CheckRecordsRoundTrip(input);
    for (std::size_t at = 0; at < input.size(); at += piece)
      Feed(*store, pending, input.subspan(at, std::min(piece, input.size() - at)), statistics);
  }
  store->postprocess();
  auto printer = KvSamplePrinter::createWithSampleStore(store);
  auto options = KvSamplePrintOptions::create();
  options->setMicrokestromsFormat(true);
  printer->setOptions(options);
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink) {
    printer->printToStream(sink);
    std::fclose(sink);
  }
  return 0;
}
