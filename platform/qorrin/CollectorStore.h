// (placeholder: the full header replaces this)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace qorrin {

struct RingBounds {
  std::uint64_t maxBytes;              // compressed bytes on disk
  std::chrono::seconds maxAge;         // samples older than this are dropped (by segment)
  std::uint64_t maxWriteBytesPerHour;  // write-rate budget: beyond it samples are dropped, counted
  std::uint64_t segmentBytes;          // a segment is closed at this compressed size ...
  std::chrono::seconds segmentSpan;    // ... or when it spans this long
};
struct StoreBounds {
  RingBounds ordinary;
  RingBounds io;
};
struct StoreQuery {
  std::uint64_t fromUnixSeconds = 0;  // 0 = everything kept
  pid_t pid = 0;                      // 0 = every pid (kernel threads are pid 0; ask 0 = all)
  bool onePid = false;                // true: only `pid`
  std::uint32_t types = 0;            // 0 = all kinds
};

}  // namespace qorrin
