/*
 * Checks the byte form of microkestrom records by encoding them, sometimes damaging the bytes, and
 * decoding them again. A record starts with its own total length in 32 bits and fills a multiple
 * of eight bytes, which lets a reader step through a stream and tell an unfinished record from a
 * broken one. The encoder trims oversized fields to the limits the decoder enforces, so whatever
 * it writes can be read back.
 */
#include "platform/calyxon/KvMicrokestromRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/MicrokestromDatastore.h"

namespace {

using testing_microkestroms::MicrokestromStream;

std::vector<std::uint8_t> Encode(const KvMicrokestromRecord& record) {
  std::vector<std::uint8_t> bytes;
  KvEncodeMicrokestromRecord(record, bytes);
  return bytes;
}

// Overwrites four bytes in place, lowest first, so 1000 becomes E8 03 00 00. It does not grow the
// vector: at + 4 must lie within it.
void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(KvMicrokestromRecord, EveryRecordTypeRoundTripsAlignedAndLengthPrefixed) {
  KvMicrokestromStreamInfo info;
  info.architecture = "arm64";
  info.timebaseNumer = 3;
  info.timebaseDenom = 7;
  info.hwPageSize = 16384;
  info.bootId.fill(0x5a);
  KvMicrokestromLoadInfos infos{42, 3, {testing_microkestroms::Image("/usr/lib/odd length.so", 0x7f00, 9)}};
  KvMicrokestromSample sample =
      MicrokestromStream::Sample(100, kKvMicrokestromIo, 1.5, KvPowerSource::kBattery);
  // A negative cpu and an empty thread name have to survive the trip unchanged.
  sample.cpu = -1;
  sample.threadName = "";
  KvMicrokestromSample bare;  // no frames, no names
  for (const KvMicrokestromRecord& record : std::vector<KvMicrokestromRecord>{info, infos, sample, bare}) {
    std::vector<std::uint8_t> bytes = Encode(record);
    SCOPED_TRACE(record.index());
    ASSERT_EQ(bytes.size() % 8, 0u);
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data(), 4);
    EXPECT_EQ(length, bytes.size());
    // A trailing partial record after it is left for later.
    std::vector<std::uint8_t> more = bytes;
    // Twelve bytes hold the next record's length but not its whole 16-byte head. The decoder must
    // still return the first record and report only that record's length.
    more.insert(more.end(), bytes.begin(), bytes.begin() + 12);
    KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(more);
    ASSERT_EQ(decoded.status, KvMicrokestromDecodeStatus::kRecord);
    EXPECT_EQ(decoded.length, bytes.size());
    EXPECT_TRUE(decoded.record == record);
  }
}

TEST(KvMicrokestromRecord, OversizedFieldsAreCutSoTheRecordStaysReadable) {
  KvMicrokestromSample sample;
  sample.processName.assign(10000, 'p');
  // Cutting to 32768 is needed because the decoder treats a larger frame count as corrupt, as the
  // case with 40000 below shows.
  sample.userFrames.assign(40000, 0x1234);
  sample.kernelFrames.assign(40000, 0x5678);
  std::vector<std::uint8_t> bytes = Encode(sample);
  EXPECT_LE(bytes.size(), kKvMicrokestromMaxRecordBytes);
  KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(bytes);
  ASSERT_EQ(decoded.status, KvMicrokestromDecodeStatus::kRecord);
  const auto& read = std::get<KvMicrokestromSample>(decoded.record);
  EXPECT_EQ(read.processName.size(), 4096u);
  EXPECT_EQ(read.userFrames.size(), 32768u);
  EXPECT_EQ(read.kernelFrames.size(), 32768u);
}

TEST(KvMicrokestromRecord, HostileInputIsRefusedByWhatIsWrongWithIt) {
  KvMicrokestromSample sample = MicrokestromStream::Sample(100, kKvMicrokestromInterrupt, 1);
  sample.threadName = "u";  // leaves one byte of padding at the end
  const std::vector<std::uint8_t> good = Encode(sample);
  // The kernel frame count follows the 16-byte head and 64 bytes of fixed fields.
  constexpr std::size_t kFrameCountAt = 80;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    KvMicrokestromDecodeStatus status;
  };
  // Each damage leaves the other rules intact, so the status can be traced to one cause. The cap
  // plus 8 is still aligned, 8 is aligned but shorter than the head, and size minus 4 breaks only
  // the alignment. A count of 1000 is within the frame cap but runs past the record, while 40000
  // exceeds the cap too. A length over the cap gives kTooLarge rather than kNeedMore, so a reader
  // does not wait for bytes it would never accept.
  const Case cases[] = {
      {"partial head", [](auto& b) { b.resize(3); }, KvMicrokestromDecodeStatus::kNeedMore},
      {"partial body", [](auto& b) { b.resize(b.size() - 8); }, KvMicrokestromDecodeStatus::kNeedMore},
      {"length over the cap", [](auto& b) { PutLe32(b, 0, kKvMicrokestromMaxRecordBytes + 8); },
       KvMicrokestromDecodeStatus::kTooLarge},
      {"length below the head", [](auto& b) { PutLe32(b, 0, 8); }, KvMicrokestromDecodeStatus::kCorrupt},
      {"length not aligned", [](auto& b) { PutLe32(b, 0, static_cast<std::uint32_t>(b.size() - 4)); },
       KvMicrokestromDecodeStatus::kCorrupt},
      {"unknown record type", [](auto& b) { b[4] = 9; }, KvMicrokestromDecodeStatus::kCorrupt},
      {"reserved head bytes set", [](auto& b) { b[12] = 1; }, KvMicrokestromDecodeStatus::kCorrupt},
      {"frame count beyond the record", [](auto& b) { PutLe32(b, kFrameCountAt, 1000); },
       KvMicrokestromDecodeStatus::kCorrupt},
      {"frame count beyond the cap", [](auto& b) { PutLe32(b, kFrameCountAt, 40000); },
       KvMicrokestromDecodeStatus::kCorrupt},
      {"bytes after the fields",
       [](auto& b) {
         // The length is raised along with the eight zero bytes, so the record is consistent and
         // aligned and only the leftover after the last field is wrong.
         b.insert(b.end(), 8, 0);
         PutLe32(b, 0, static_cast<std::uint32_t>(b.size()));
       },
       KvMicrokestromDecodeStatus::kCorrupt},
      {"padding not zero", [](auto& b) { b.back() = 0xff; }, KvMicrokestromDecodeStatus::kCorrupt},
      // The power source byte follows the base priority, after the tid.
      {"power source no writer writes", [](auto& b) { b[41] = 3; }, KvMicrokestromDecodeStatus::kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps damage from adding up.
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(bytes);
    EXPECT_EQ(decoded.status, c.status);
    // Without a record the length is 0, for kNeedMore as well, so a caller cannot use it to skip
    // ahead.
    EXPECT_EQ(decoded.length, 0u);
  }
}

}  // namespace
