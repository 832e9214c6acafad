// (placeholder: the full header replaces this)
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorrin {

struct EventSettings {
  std::uint32_t cpuClockHz = 10;          // per cpu
  std::uint32_t sleepHz = 10;             // per cpu, sample frequency on the tracepoint
  std::uint32_t writeStackHz = 10;        // per cpu, the cpu-wide stack event on writes
  std::uint32_t userStackBytes = 16384;   // PERF_SAMPLE_STACK_USER size (multiple of 8, <= 65528)
  std::size_t ringBytesPerCpu = 1 << 20;  // each stack ring (power of two pages)
  std::size_t countRingBytesPerCpu = 1 << 20;
  std::size_t maxArmedThreads = 64;
};

}  // namespace qorrin
