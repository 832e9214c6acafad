/*
 * Encodes and decodes microkestrom records through one description of their fields. The Fields
 * templates walk a record's members in wire order, and the Io passed in decides the direction:
 * RecordWriter appends bytes, RecordReader fills the members from a span. Encoding writes a head
 * with a zero length, the fields and padding, then patches the length in. Decoding checks the
 * head, picks the type and accepts the record only if the fields and padding use up exactly its
 * length. Both Io classes must offer the same calls, so a change in one needs its match in the
 * other.
 */
#include "platform/calyxon/KvMicrokestromRecord.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// Frames and strings a record can hold: bounded so that a written record
// always fits the cap (frames 2 x 32 Ki x 8 bytes, names 2 x 4 KiB).
constexpr std::size_t kMaxFramesPerStack = 32 * 1024;
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxImages = 4096;
// Keeps a full set of images under the record cap: an image with a 200-byte path takes 40 + 4 +
// 200 bytes, padded to 248 at most, and 4096 of them come to about 1016000 of the 1048576 bytes.
constexpr std::size_t kMaxPathBytes = 200;

class RecordWriter {
 public:
  // Remembers where the record begins in out, since pad() aligns relative to that point: out may
  // already hold other bytes.
  explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
  static constexpr bool kReading = false;

  void u8(const std::uint8_t& v) { le(v, 1); }
  void u16(const std::uint16_t& v) { le(v, 2); }
  void u32(const std::uint32_t& v) { le(v, 4); }
  void u64(const std::uint64_t& v) { le(v, 8); }
  // Goes through the unsigned type of the same width, so -1 is written as four 0xff bytes and
  // reads back as -1.
  void i32(const std::int32_t& v) { le(static_cast<std::uint32_t>(v), 4); }
  void f64(const double& v) { le(std::bit_cast<std::uint64_t>(v), 8); }
  void bytes(std::uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }
  // A length already written by count(); the text itself, then padding.
  void text(std::string& value, std::size_t size) {
    out_.insert(out_.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size));
  }
  // The number of elements written is what the writer decided to keep.
  template <typename Size>
  std::size_t count(Size& written, std::size_t have, std::size_t cap) {
    // Cuts to the cap without an error; callers must write just the returned number of elements,
    // or the count on the wire would not match what follows.
    written = static_cast<Size>(std::min(have, cap));
    le(written, sizeof(Size));
    return written;
  }
  // Does nothing when writing; it exists so that Sequence can make the same calls on either Io.
  void expect(std::size_t) {}
  void pad() {
    while ((out_.size() - start_) % 8 != 0) out_.push_back(0);
  }
  bool ok() const { return true; }

 private:
  // Lowest byte first, whatever the host's byte order: 0x0102 with width 2 becomes 02 01.
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

// Failure is sticky: once ok_ is false, reads give 0, counts give 0 and at_ stands still. Field
// code can therefore run on without testing each step, as long as ok() is checked at the end.
class RecordReader {
 public:
  RecordReader(std::span<const std::uint8_t> bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  static constexpr bool kReading = true;

  void u8(std::uint8_t& v) { v = static_cast<std::uint8_t>(le(1)); }
  void u16(std::uint16_t& v) { v = static_cast<std::uint16_t>(le(2)); }
  void u32(std::uint32_t& v) { v = static_cast<std::uint32_t>(le(4)); }
  void u64(std::uint64_t& v) { v = le(8); }
  void i32(std::int32_t& v) { v = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4))); }
  void f64(double& v) { v = std::bit_cast<double>(le(8)); }
  void bytes(std::uint8_t* data, std::size_t size) {
    if (!has(size)) return;
    std::memcpy(data, bytes_.data() + at_, size);
    at_ += size;
  }
  void text(std::string& value, std::size_t size) {
    if (!has(size)) return;
    value.assign(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
  }
  template <typename Size>
  std::size_t count(Size& read, std::size_t, std::size_t cap) {
    read = static_cast<Size>(le(sizeof(Size)));
    // Where the writer cuts, the reader refuses: a count above the cap fails the record.
    if (read > cap) ok_ = false;
    return ok_ ? read : 0;
  }
  // A count whose elements need more bytes than are left is a lie: refused
  // before anything is allocated for it.
  void expect(std::size_t size) { has(size); }
  void pad() {
    while (ok_ && at_ % 8 != 0) {
      // Padding must be zero, so that one record has just one encoding.
      if (!has(1) || bytes_[at_] != 0) {
        ok_ = false;
        return;
      }
      ++at_;
    }
  }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  std::size_t at() const { return at_; }

 private:
  bool has(std::size_t size) {
    // at_ never passes the end, because it advances only after this check; the subtraction
    // therefore cannot wrap. Comparing at_ + size instead could overflow.
    if (!ok_ || bytes_.size() - at_ < size) ok_ = false;
    return ok_;
  }
  std::uint64_t le(std::size_t width) {
    if (!has(width)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += width;
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  // Counts from the start of the record, head included, so that alignment in pad() agrees with the
  // writer's.
  std::size_t at_;
  bool ok_ = true;
};

// Each record's fields, once, for reading and writing alike.

template <typename Io>
void Text(Io& io, std::string& value, std::size_t cap) {
  std::uint32_t size = 0;
  std::size_t n = io.count(size, value.size(), cap);
  io.text(value, n);
}

// A counted sequence: the count, then each element; minBytes is the least
// an element takes on the wire.
template <typename Io, typename T, typename Each>
void Sequence(Io& io, std::vector<T>& items, std::size_t cap, std::size_t minBytes, Each each) {
  std::uint32_t size = 0;
  std::size_t n = io.count(size, items.size(), cap);
  // Must come before the resize. n is already within the cap, so the product stays small.
  io.expect(n * minBytes);
  if constexpr (Io::kReading) items.resize(io.ok() ? n : 0);
  // The ok() test also covers a failed expect(): n is then still nonzero while items is empty.
  for (std::size_t i = 0; i < n && io.ok(); ++i) each(items[i]);
}

template <typename Io>
void Frames(Io& io, std::vector<std::uint64_t>& frames) {
  Sequence(io, frames, kMaxFramesPerStack, 8, [&io](std::uint64_t& frame) { io.u64(frame); });
}

// The order of calls in each Fields is the wire format, and it differs from the order of the
// struct's members. Moving, adding or removing a call changes the format for writing and reading
// at once.
template <typename Io>
void Fields(Io& io, KvMicrokestromStreamInfo& info) {
  io.u32(info.timebaseNumer);
  io.u32(info.timebaseDenom);
  io.u32(info.hwPageSize);
  io.u32(info.vmPageSize);
  io.bytes(info.bootId.data(), info.bootId.size());
  Text(io, info.architecture, 64);
}

template <typename Io>
void Fields(Io& io, KvMicrokestromImage& image) {
  io.bytes(image.uuid.data(), image.uuid.size());
  io.u64(image.loadAddress);
  io.u64(image.size);
  io.u64(image.loadBias);
  Text(io, image.path, kMaxPathBytes);
  // Aligns the end of this image, so the next one starts on a multiple of 8 whatever the path's
  // length.
  io.pad();
}

template <typename Io>
void Fields(Io& io, KvMicrokestromLoadInfos& infos) {
  io.i32(infos.pid);
  io.u32(infos.execGeneration);
  Sequence(io, infos.images, kMaxImages, 48, [&io](KvMicrokestromImage& image) { Fields(io, image); });
}

template <typename Io>
void Fields(Io& io, KvMicrokestromSample& sample) {
  io.u32(sample.kind);
  io.i32(sample.pid);
  io.u32(sample.execGeneration);
  io.i32(sample.cpu);
  io.u64(sample.tid);
  // The enum travels as a byte through this local: the writer sends the value set here, the reader
  // overwrites it and stores it back below.
  std::uint8_t power = static_cast<std::uint8_t>(sample.powerSource);
  io.u8(sample.basePriority);
  io.u8(power);
  if constexpr (Io::kReading) {
    // One encoding per record: a power source no writer writes is no record.
    if (power > static_cast<std::uint8_t>(KvPowerSource::kBattery)) io.fail();
    sample.powerSource = static_cast<KvPowerSource>(power);
  }
  // The head and the fields so far take 16 + 26 = 42 bytes; padding brings the times to offset 48.
  io.pad();
  io.u64(sample.machAbsTime);
  io.u64(sample.machContTime);
  io.f64(sample.wallTime);
  io.u64(sample.ioBytes);
  Frames(io, sample.kernelFrames);
  Frames(io, sample.userFrames);
  Text(io, sample.processName, kMaxNameBytes);
  Text(io, sample.threadName, kMaxNameBytes);
}

// Whatever is not stream information or load infos is labelled a sample, so a new alternative of
// the variant needs its own branch here.
constexpr std::uint16_t RecordType(const KvMicrokestromRecord& record) {
  return std::visit(
      [](const auto& r) -> std::uint16_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, KvMicrokestromStreamInfo>) return kKvMicrokestromRecordStreamInfo;
        if constexpr (std::is_same_v<T, KvMicrokestromLoadInfos>) return kKvMicrokestromRecordLoadInfos;
        return kKvMicrokestromRecordSample;
      },
      record);
}

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// Decodes into a local value and moves it to out only on success, so a failed record leaves out as
// it was. The caller must have made sure that the record holds at least a whole head.
template <typename T>
bool DecodeBody(std::span<const std::uint8_t> record, KvMicrokestromRecord& out) {
  T value;
  RecordReader reader(record, kKvMicrokestromHeadBytes);
  Fields(reader, value);
  reader.pad();
  // Every byte of the record is accounted for: nothing may hide after the fields.
  if (!reader.ok() || reader.at() != record.size()) return false;
  out = std::move(value);
  return true;
}

}  // namespace

void KvEncodeMicrokestromRecord(const KvMicrokestromRecord& record, std::vector<std::uint8_t>& out) {
  // Kept as an index and not a pointer, since appending may reallocate out.
  const std::size_t start = out.size();
  RecordWriter writer(out);
  // A placeholder: the true length is known only after the fields and the padding are written, and
  // is then stored over these four bytes.
  std::uint32_t length = 0;
  std::uint16_t type = RecordType(record);
  std::uint16_t zero16 = 0;
  std::uint64_t zero64 = 0;
  writer.u32(length);
  writer.u16(type);
  writer.u16(zero16);
  writer.u64(zero64);
  // The fields are listed over mutable values for the reader's sake; the
  // writer only reads them.
  std::visit([&writer](const auto& r) { Fields(writer, const_cast<std::decay_t<decltype(r)>&>(r)); }, record);
  writer.pad();
  length = static_cast<std::uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i)
    out[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
}

KvMicrokestromDecoded KvDecodeMicrokestromRecord(std::span<const std::uint8_t> bytes) {
  KvMicrokestromDecoded decoded;
  // The default status is kNeedMore with length 0, which is also the answer below when the record
  // is not all there yet.
  if (bytes.size() < 4) return decoded;
  std::uint32_t length = Le32(bytes, 0);
  // The length is judged before waiting for the rest, so a caller is not told to collect bytes for
  // a record that would be refused anyway.
  if (length > kKvMicrokestromMaxRecordBytes) {
    decoded.status = KvMicrokestromDecodeStatus::kTooLarge;
    return decoded;
  }
  // A length of 8 cannot hold the head, and 20 is no multiple of 8; both are corrupt.
  if (length < kKvMicrokestromHeadBytes || length % 8 != 0) {
    decoded.status = KvMicrokestromDecodeStatus::kCorrupt;
    return decoded;
  }
  if (bytes.size() < length) return decoded;
  // From here on only the record's own bytes are visible, so a bad count inside it cannot reach
  // into the next record.
  std::span<const std::uint8_t> record = bytes.first(length);
  std::uint16_t type = static_cast<std::uint16_t>(record[4] | record[5] << 8);
  // Bytes 6 to 15 of the head must be zero; a record using them is refused, not read with them
  // ignored.
  bool zeros = std::all_of(record.begin() + 6, record.begin() + kKvMicrokestromHeadBytes,
                           [](std::uint8_t b) { return b == 0; });
  bool ok = false;
  if (zeros) {
    switch (type) {
      case kKvMicrokestromRecordStreamInfo:
        ok = DecodeBody<KvMicrokestromStreamInfo>(record, decoded.record);
        break;
      case kKvMicrokestromRecordLoadInfos:
        ok = DecodeBody<KvMicrokestromLoadInfos>(record, decoded.record);
        break;
      case kKvMicrokestromRecordSample:
        ok = DecodeBody<KvMicrokestromSample>(record, decoded.record);
        break;
      // An unknown type leaves ok false and ends as kCorrupt; it is not skipped by its length.
      default:
        break;
    }
  }
  decoded.status = ok ? KvMicrokestromDecodeStatus::kRecord : KvMicrokestromDecodeStatus::kCorrupt;
  decoded.length = ok ? length : 0;
  return decoded;
}

// Matches whole values, not bits: 0x10 gives 0x10, but a combination such as 0x11 gives 0.
std::uint32_t KvMicrokestromKnownKind(std::uint32_t kind) {
  switch (kind) {
    case kKvMicrokestromInterrupt:
    case kKvMicrokestromPmi:
    case kKvMicrokestromMacf:
    case kKvMicrokestromIo:
    case kKvMicrokestromTimer:
      return kind;
    default:
      return 0;
  }
}
