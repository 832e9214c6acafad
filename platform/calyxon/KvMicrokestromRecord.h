// The microkestrom record format: what the statistics collector writes, what
// its client delivers in chunks and what a gzip datastore holds once
// decompressed. One codec for the store's parser, the client and the
// collector, so the three cannot drift apart.
//
// A stream is a sequence of records, each little-endian and a multiple of 8
// bytes long, with a 16-byte head:
//
//   u32 length (of the whole record, head included; 16..kKvMicrokestromMaxRecordBytes)
//   u16 record type (kKvMicrokestromRecord*), u16 zero, u64 zero
//
// Stream information comes first, and again wherever a stream is joined to
// another (a new segment, another boot): it names the machine and resets
// every per-thread order. The load infos of a task (pid and exec generation)
// come before the first sample that needs them; the kernel's images are the
// load infos of pid 0, generation 0, and every kernel frame resolves against
// them. Times: machAbsTime is CLOCK_MONOTONIC in ns, machContTime
// CLOCK_BOOTTIME in ns, wallTime seconds since 2001-01-01 UTC.
//
// Decoding treats its input as hostile: every count and length is checked
// against the record's own length, which is checked against the cap before
// anything else is read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

inline constexpr std::size_t kKvMicrokestromHeadBytes = 16;
inline constexpr std::size_t kKvMicrokestromMaxRecordBytes = 1024 * 1024;

inline constexpr std::uint16_t kKvMicrokestromRecordStreamInfo = 1;
inline constexpr std::uint16_t kKvMicrokestromRecordLoadInfos = 2;
inline constexpr std::uint16_t kKvMicrokestromRecordSample = 3;

// Kinds of samples and the bits of a type mask (0 = every kind). What each
// stands for on Linux: a cpu-clock sample is an interrupt microkestrom, a
// thread going to sleep a timer/wake one, every 10 MiB written to files an
// I/O one. PMI and MACF have no source here and are never written.
inline constexpr std::uint32_t kKvMicrokestromInterrupt = 0x01;
inline constexpr std::uint32_t kKvMicrokestromPmi = 0x02;
inline constexpr std::uint32_t kKvMicrokestromMacf = 0x04;
inline constexpr std::uint32_t kKvMicrokestromIo = 0x08;
inline constexpr std::uint32_t kKvMicrokestromTimer = 0x10;
// The ordinary set and the I/O set, as the report kinds ask for them.
inline constexpr std::uint32_t kKvMicrokestromOrdinaryTypes = kKvMicrokestromInterrupt | kKvMicrokestromTimer;
inline constexpr std::uint32_t kKvMicrokestromIoTypes = kKvMicrokestromIo;

// Where the machine drew its power when the sample was taken.
enum class KvPowerSource : std::uint8_t { kUnknown = 0, kAC = 1, kBattery = 2 };

struct KvMicrokestromStreamInfo {
  std::string architecture;  // "x86_64", "arm64"
  std::uint32_t timebaseNumer = 1;
  std::uint32_t timebaseDenom = 1;
  std::uint32_t hwPageSize = 0;
  std::uint32_t vmPageSize = 0;
  std::array<std::uint8_t, 16> bootId{};
  friend bool operator==(const KvMicrokestromStreamInfo&, const KvMicrokestromStreamInfo&) = default;
};

struct KvMicrokestromImage {
  std::array<std::uint8_t, 16> uuid{};
  std::uint64_t loadAddress = 0;
  std::uint64_t size = 0;
  std::uint64_t loadBias = 0;
  std::string path;
  friend bool operator==(const KvMicrokestromImage&, const KvMicrokestromImage&) = default;
};

// The images of one task. A process gets a new exec generation at every exec
// and when its pid names another process than before (pids are reused within
// the window a collector keeps): the pair names one task of the stream.
struct KvMicrokestromLoadInfos {
  pid_t pid = 0;
  std::uint32_t execGeneration = 0;
  std::vector<KvMicrokestromImage> images;
  friend bool operator==(const KvMicrokestromLoadInfos&, const KvMicrokestromLoadInfos&) = default;
};

// One sample. Kernel threads belong to pid 0; the idle task is never recorded.
struct KvMicrokestromSample {
  std::uint32_t kind = kKvMicrokestromInterrupt;
  pid_t pid = 0;
  std::uint32_t execGeneration = 0;
  std::uint64_t tid = 0;
  std::int32_t cpu = -1;
  std::uint8_t basePriority = 0;
  KvPowerSource powerSource = KvPowerSource::kUnknown;
  std::uint64_t machAbsTime = 0;
  std::uint64_t machContTime = 0;
  double wallTime = 0;
  std::uint64_t ioBytes = 0;                // I/O samples: the bytes the record stands for
  std::vector<std::uint64_t> kernelFrames;  // innermost first
  std::vector<std::uint64_t> userFrames;    // innermost first
  std::string processName;
  std::string threadName;
  friend bool operator==(const KvMicrokestromSample&, const KvMicrokestromSample&) = default;
};

using KvMicrokestromRecord =
    std::variant<KvMicrokestromStreamInfo, KvMicrokestromLoadInfos, KvMicrokestromSample>;

// Appends the record's bytes to out. Names and paths longer than a record
// can hold are cut, and frames beyond the cap dropped, so every record
// written is one a reader accepts.
void KvEncodeMicrokestromRecord(const KvMicrokestromRecord& record, std::vector<std::uint8_t>& out);

enum class KvMicrokestromDecodeStatus {
  kRecord,    // a whole record at the front
  kNeedMore,  // the front is the beginning of a record, not all of it
  kCorrupt,   // the front is not a record
  kTooLarge,  // the head claims more than the cap: the stream cannot be resynced
};

// What lies at the front of bytes. length is the record's length for
// kRecord, otherwise 0.
struct KvMicrokestromDecoded {
  KvMicrokestromDecodeStatus status = KvMicrokestromDecodeStatus::kNeedMore;
  std::size_t length = 0;
  KvMicrokestromRecord record;
};

KvMicrokestromDecoded KvDecodeMicrokestromRecord(std::span<const std::uint8_t> bytes);

// The statistics kind a sample's kind is counted under, one of the bits above,
// 0 for a kind that is none of them.
std::uint32_t KvMicrokestromKnownKind(std::uint32_t kind);
