// Feeds arbitrary bytes to the switch-record reader as the ring of one cpu,
// with head and tail taken from the first bytes: whatever the kernel were to
// leave there, nothing may be read outside the ring.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kestrom/SwitchLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint16_t tail = 0, span = 0;
  std::memcpy(&tail, data, 2);
  std::memcpy(&span, data + 2, 2);
  data += 4;
  size -= 4;
  // The largest power of two the rest fills, as a ring is (at least 8).
  std::size_t ring = 8;
  while (ring * 2 <= size) ring *= 2;
  std::vector<std::uint8_t> bytes(ring);
  std::memcpy(bytes.data(), data, std::min(size, ring));
  (void)kestrom::ReadSwitchRecords(bytes.data(), bytes.size(), tail, std::uint64_t(tail) + span,
                                   [](const kestrom::SwitchedTask&) {});
  return 0;
}
