// Microkestrom streams and datastores of given records, for tests and
// benches: two processes with known images and frames, a kernel, and the
// gzip file a saved datastore is.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/calyxon/KvMicrokestromRecord.h"

namespace testing_microkestroms {

inline constexpr pid_t kEditorPid = 100;
inline constexpr pid_t kIndexerPid = 200;
inline constexpr std::uint64_t kEditorTid = 101;
inline constexpr std::uint64_t kIndexerTid = 201;
inline constexpr std::uint64_t kEditorBase = 0x400000;
inline constexpr std::uint64_t kIndexerBase = 0x500000;
inline constexpr std::uint64_t kKernelBase = 0xffffffff81000000ull;
// A wall time (seconds since 2001) the samples are taken around.
inline constexpr double kWallBase = 800000000.0;

inline KvMicrokestromImage Image(const char* path, std::uint64_t base, std::uint8_t id) {
  KvMicrokestromImage image;
  image.uuid.fill(id);
  image.loadAddress = base;
  image.size = 0x10000;
  image.path = path;
  return image;
}

// Appends records; each helper answers the stream so calls chain.
class MicrokestromStream {
 public:
  MicrokestromStream& add(const KvMicrokestromRecord& record) {
    KvEncodeMicrokestromRecord(record, bytes_);
    return *this;
  }
  MicrokestromStream& streamInfo() {
    KvMicrokestromStreamInfo info;
    info.architecture = "x86_64";
    info.hwPageSize = 4096;
    info.vmPageSize = 4096;
    info.bootId.fill(0xb0);
    return add(info);
  }
  // The kernel's, the editor's and the indexer's load infos.
  MicrokestromStream& loadInfos() {
    add(KvMicrokestromLoadInfos{0, 0, {Image("kernel", kKernelBase, 0x11)}});
    add(KvMicrokestromLoadInfos{kEditorPid, 0, {Image("/usr/bin/editor", kEditorBase, 0x22)}});
    return add(KvMicrokestromLoadInfos{kIndexerPid, 0, {Image("/usr/bin/indexer", kIndexerBase, 0x33)}});
  }
  // One sample of the editor (pid 100) or the indexer (pid 200) at second
  // `at` after the base times, with frames main -> work (-> the leaf).
  MicrokestromStream& sample(pid_t pid, std::uint32_t kind, double at,
                             KvPowerSource power = KvPowerSource::kAC, std::uint64_t leafOffset = 0x300) {
    return add(Sample(pid, kind, at, power, leafOffset));
  }
  static KvMicrokestromSample Sample(pid_t pid, std::uint32_t kind, double at,
                                     KvPowerSource power = KvPowerSource::kAC,
                                     std::uint64_t leafOffset = 0x300) {
    const bool editor = pid == kEditorPid;
    const std::uint64_t base = editor ? kEditorBase : kIndexerBase;
    KvMicrokestromSample sample;
    sample.kind = kind;
    sample.pid = pid;
    sample.tid = editor ? kEditorTid : kIndexerTid;
    sample.cpu = 1;
    sample.basePriority = 31;
    sample.powerSource = power;
    sample.machAbsTime = 1'000'000'000'000ull + static_cast<std::uint64_t>(at * 1e9);
    sample.machContTime = 2'000'000'000'000ull + static_cast<std::uint64_t>(at * 1e9);
    sample.wallTime = kWallBase + at;
    sample.ioBytes = kind == kKvMicrokestromIo ? 10u << 20 : 0;
    sample.userFrames = {base + leafOffset, base + 0x200, base + 0x100};
    sample.kernelFrames = {kKernelBase + 0x40};
    sample.processName = editor ? "editor" : "indexer";
    sample.threadName = editor ? "ui" : "crawler";
    return sample;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The stream of the reports' tests: stream information, load infos, then
// for each process interrupts at 1, 2, 3 s, a wake at 4 s and an I/O record
// at 5 s (the indexer on battery, the editor on AC).
inline MicrokestromStream TwoProcessStream() {
  MicrokestromStream stream;
  stream.streamInfo().loadInfos();
  for (pid_t pid : {kEditorPid, kIndexerPid}) {
    KvPowerSource power = pid == kEditorPid ? KvPowerSource::kAC : KvPowerSource::kBattery;
    for (double at : {1.0, 2.0, 3.0}) stream.sample(pid, kKvMicrokestromInterrupt, at, power);
    stream.sample(pid, kKvMicrokestromTimer, 4.0, power, 0x380);
    stream.sample(pid, kKvMicrokestromIo, 5.0, power, 0x3c0);
  }
  return stream;
}

// Writes bytes as a datastore at path: `offset` bytes of filler, then the
// bytes gzip-compressed (or as they are). False on any failure.
inline bool WriteDatastore(const std::string& path, std::span<const std::uint8_t> bytes, off_t offset = 0,
                           bool compress = true) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string filler(static_cast<std::size_t>(offset), 'x');
  bool ok = write(fd, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
  if (!compress) {
    ok = ok && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
  }
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    close(fd);
    return false;
  }
  std::size_t at = 0;
  while (ok && at < bytes.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
    ok = gzwrite(gz, bytes.data() + at, chunk) == static_cast<int>(chunk);
    at += chunk;
  }
  return gzclose(gz) == Z_OK && ok;
}

}  // namespace testing_microkestroms
