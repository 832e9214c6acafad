// The binary-format reader on arbitrary bytes: no faults, no unbounded
// allocation, and a store it found encodes and loads again. An input whose
// first byte is 0x01 is taken as a payload and wrapped in an intact header
// first, so the model decoder behind the checksums is explored too; one whose
// first byte is 0x02 is taken as a JSON report carrying its block as a member.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSampleStore.h"

namespace {

void Put(std::uint8_t* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> Wrap(const std::uint8_t* payload, std::size_t size) {
  uLongf compressedSize = compressBound(static_cast<uLong>(size));
  std::vector<std::uint8_t> block(kKvBinaryFormatHeaderSize + compressedSize);
  if (compress2(block.data() + kKvBinaryFormatHeaderSize, &compressedSize, payload, static_cast<uLong>(size),
                1) != Z_OK) {
    return {};
  }
  block.resize(kKvBinaryFormatHeaderSize + compressedSize);
  std::memcpy(block.data(), kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker);
  Put(block.data() + 8, kKvBinaryFormatVersion, 4);
  Put(block.data() + 12, kKvBinaryFormatHeaderSize, 4);
  Put(block.data() + 16, compressedSize, 8);
  Put(block.data() + 24, size, 8);
  Put(block.data() + 32,
      crc32(0, block.data() + kKvBinaryFormatHeaderSize, static_cast<uInt>(compressedSize)), 4);
  Put(block.data() + 36, crc32(0, block.data(), 36), 4);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<KvSampleStore> store;
  if (size > 0 && data[0] == 0x01) {
    std::vector<std::uint8_t> block = Wrap(data + 1, size - 1);
    store = KvBinaryFormat::Scan(block);
  } else if (size > 0 && data[0] == 0x02) {
    KvBinaryFormatRead read =
        KvBinaryFormat::DecodeJsonReport(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    // Every refusal says why.
    if (read.store == nullptr && (read.status.ok() || read.status.subject().empty())) std::abort();
    store = read.store;
  } else {
    store = KvBinaryFormat::Scan({data, size});
  }
  if (!store) return 0;
  for (const auto& [pid, task] : store->tasksByPid()) {
    (void)task->debugDescription();
    (void)task->mainBinary();
    for (const auto& state : task->taskStates()) (void)state.sampleCountInSampleIndexRangeStart(0, ~0ull);
  }
  (void)store->indexOfFirstSampleOnOrAfterTimestamp(store->startTime());
  (void)store->indexOfLastSampleOnOrBeforeTimestamp(store->endTime());
  std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  if (!KvBinaryFormat::Scan(block)) std::abort();
  return 0;
}
