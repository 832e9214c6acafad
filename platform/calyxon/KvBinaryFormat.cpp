#include "platform/calyxon/KvBinaryFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "platform/calyxon/KvBase64.h"
#include "platform/calyxon/KvJson.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/sys/ScopedFd.h"

namespace {

// ---- primitive encoding ----

// Appends to a buffer that it hands to its sink whenever a chunk is full, so
// a large payload is never held whole.
class Encoder {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t>)>;
  explicit Encoder(Sink sink) : sink_(std::move(sink)) { out_.reserve(kChunk + 16); }

  void u8(std::uint8_t value) {
    out_.push_back(value);
    drainWhenFull();
  }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
    drainWhenFull();
  }
  void svarint(std::int64_t value) {
    varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
  }
  void f64(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    drainWhenFull();
  }
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
    drainWhenFull();
  }
  void string(const std::string& text) {
    varint(text.size());
    bytes(text.data(), text.size());
  }
  void optionalString(const std::optional<std::string>& text) {
    boolean(text.has_value());
    if (text) string(*text);
  }
  // Hands over what is left.
  void drain() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }

 private:
  static constexpr std::size_t kChunk = 256u << 10;
  void drainWhenFull() {
    if (out_.size() >= kChunk) drain();
  }
  Sink sink_;
  std::vector<std::uint8_t> out_;
};

// Compresses a payload as it comes into a block with room for its header in
// front. The result is the same as compressing the whole payload at once at
// the same level: the compressor waits for input it has not seen, never
// emitting early, so how the input is split does not change its output.
class BlockDeflater {
 public:
  BlockDeflater() : block_(kKvBinaryFormatHeaderSize) {
    ok_ = deflateInit(&stream_, Z_BEST_SPEED + 5) == Z_OK;
    initialized_ = ok_;
  }
  ~BlockDeflater() {
    if (initialized_) deflateEnd(&stream_);
  }
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  void add(std::span<const std::uint8_t> bytes) {
    payloadSize_ += bytes.size();
    // No reader would take a larger payload: stop compressing at once.
    if (payloadSize_ > kKvBinaryFormatMaxPayload) ok_ = false;
    while (ok_ && !bytes.empty()) {
      const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
      run(bytes.first(piece), Z_NO_FLUSH);
      bytes = bytes.subspan(piece);
    }
  }
  // The block (the header still to be filled in) and the payload's size;
  // an empty block when compression failed or the payload is too large.
  std::vector<std::uint8_t> finish(std::uint64_t& payloadSize) {
    if (ok_) run({}, Z_FINISH);
    payloadSize = payloadSize_;
    if (!ok_) return {};
    return std::move(block_);
  }

 private:
  // Gives the compressor all of bytes and keeps what it puts out; with
  // Z_FINISH, up to the end of the stream.
  void run(std::span<const std::uint8_t> bytes, int flush) {
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    do {
      std::uint8_t chunk[64u << 10];
      stream_.next_out = chunk;
      stream_.avail_out = sizeof chunk;
      result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) {
        ok_ = false;
        return;
      }
      block_.insert(block_.end(), chunk, chunk + (sizeof chunk - stream_.avail_out));
    } while (stream_.avail_out == 0);
    if (flush == Z_FINISH && result != Z_STREAM_END) ok_ = false;
  }

  z_stream stream_{};
  bool ok_ = false;
  bool initialized_ = false;
  std::uint64_t payloadSize_ = 0;
  std::vector<std::uint8_t> block_;
};

// Inflates a payload piece by piece as its decoder asks for it, so a large
// payload is never held whole; never more than the expected bytes.
class PayloadInflater {
 public:
  PayloadInflater(std::span<const std::uint8_t> compressed, std::uint64_t expected)
      : compressed_(compressed), expected_(expected) {
    initialized_ = inflateInit(&stream_) == Z_OK;
    result_ = initialized_ ? Z_OK : Z_STREAM_ERROR;
  }
  ~PayloadInflater() {
    if (initialized_) inflateEnd(&stream_);
  }
  PayloadInflater(const PayloadInflater&) = delete;
  PayloadInflater& operator=(const PayloadInflater&) = delete;

  // Inflates up to size bytes into out and answers how many came: fewer
  // only where the stream ended or is damaged.
  std::size_t read(std::uint8_t* out, std::size_t size) {
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, expected_ - produced_));
    std::size_t wrote = 0;
    while (wrote < size && result_ == Z_OK) wrote += step(out + wrote, size - wrote);
    return wrote;
  }
  // Whether the stream held exactly the expected bytes, ended there and
  // took every compressed byte.
  bool endedCleanly() {
    while (result_ == Z_OK && produced_ == expected_) {
      std::uint8_t probe = 0;
      if (step(&probe, 1) > 0) return false;  // more than the header claimed
    }
    return result_ == Z_STREAM_END && produced_ == expected_ && consumed_ == compressed_.size();
  }

 private:
  std::size_t step(std::uint8_t* out, std::size_t size) {
    stream_.next_in = const_cast<Bytef*>(compressed_.data() + consumed_);
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed_.size() - consumed_, 1u << 30));
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    const uInt availIn = stream_.avail_in;
    const uInt availOut = stream_.avail_out;
    int result = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t wrote = availOut - stream_.avail_out;
    consumed_ += availIn - stream_.avail_in;
    produced_ += wrote;
    if (result == Z_OK && wrote == 0 && availIn == stream_.avail_in) {
      result = Z_BUF_ERROR;  // no progress: the input ended early
    }
    result_ = result;
    return wrote;
  }

  z_stream stream_{};
  bool initialized_ = false;
  int result_ = Z_OK;  // Z_OK while the stream goes on
  std::span<const std::uint8_t> compressed_;
  std::size_t consumed_ = 0;
  std::uint64_t expected_;
  std::uint64_t produced_ = 0;
};

// Every read checks what remains; the first failure sticks and every later
// read answers zero, so a decoder checks ok() at its decision points. Bytes
// come from the inflater a window at a time.
class Decoder {
 public:
  Decoder(PayloadInflater& source, std::uint64_t size) : size_(size), source_(&source) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && position() == size_; }
  std::uint64_t remaining() const { return ok_ ? size_ - position() : 0; }
  void fail() { ok_ = false; }

  std::uint8_t u8() {
    if (!ok_ || !have(1)) return failed<std::uint8_t>();
    return data_[offset_++];
  }
  bool boolean() {
    std::uint8_t value = u8();
    if (value > 1) fail();
    return value == 1;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t byte = u8();
      if (!ok_) return 0;
      if (shift == 63 && byte > 1) return failed<std::uint64_t>();
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return failed<std::uint64_t>();
  }
  std::int64_t svarint() {
    std::uint64_t raw = varint();
    return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
  }
  double f64() {
    if (remaining() < 8 || !have(8)) return failed<double>();
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(data_[offset_ + i]) << (8 * i);
    offset_ += 8;
    return std::bit_cast<double>(bits);
  }
  // A count of things that each take at least one byte: never more than remains.
  std::uint64_t count() {
    std::uint64_t value = varint();
    if (value > remaining()) return failed<std::uint64_t>();
    return value;
  }
  std::uint64_t bounded(std::uint64_t limit) {
    std::uint64_t value = varint();
    if (value > limit) return failed<std::uint64_t>();
    return value;
  }
  std::string string() {
    std::uint64_t size = count();
    if (!ok_ || !have(size)) return failed<std::string>();
    std::string text(reinterpret_cast<const char*>(data_.data() + offset_), size);
    offset_ += size;
    return text;
  }
  std::optional<std::string> optionalString() {
    if (!boolean()) return std::nullopt;
    std::string text = string();
    if (!ok_) return std::nullopt;
    return text;
  }
  bool bytes(void* out, std::size_t size) {
    if (remaining() < size || !have(size)) {
      fail();
      return false;
    }
    std::memcpy(out, data_.data() + offset_, size);
    offset_ += size;
    return true;
  }

 private:
  template <typename T>
  T failed() {
    ok_ = false;
    return T{};
  }
  static constexpr std::size_t kWindow = 1u << 20;
  std::uint64_t position() const { return base_ + offset_; }
  // Whether size bytes follow in the window, refilling it when not.
  bool have(std::uint64_t size) { return data_.size() - offset_ >= size || refill(size); }
  bool refill(std::uint64_t size) {
    if (size > size_ - position()) return false;
    const std::size_t keep = data_.size() - offset_;
    if (keep > 0) std::memmove(window_.data(), window_.data() + offset_, keep);
    base_ += offset_;
    offset_ = 0;
    // The window grows only for a value larger than itself, and then with
    // what actually inflates: a false length costs no more than the bytes
    // behind it.
    const std::uint64_t left = size_ - base_;
    std::size_t filled = keep;
    do {
      if (window_.size() == filled) {
        window_.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(window_.size() * 2, kWindow), left)));
      }
      const std::size_t got = source_->read(window_.data() + filled, window_.size() - filled);
      filled += got;
      if (got == 0) break;
    } while (filled < size);
    data_ = std::span<const std::uint8_t>(window_.data(), filled);
    return filled >= size;
  }

  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
  std::uint64_t base_ = 0;  // the payload position of data_'s first byte
  std::uint64_t size_;
  PayloadInflater* source_;
  std::vector<std::uint8_t> window_;
  bool ok_ = true;
};

void PutU32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutU64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return value;
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// ---- model encoding ----

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Text before the block plus the block: larger files are not read.
constexpr std::uint64_t kKvMaxFileSize = 2 * kKvBinaryFormatMaxPayload;

// The stacks or wait-channel strings that thread states share, numbered in
// the order first used so the output does not depend on hash order. A state
// names one by its number plus one, 0 for none.
template <typename T>
struct SharedTable {
  std::vector<std::shared_ptr<const T>> entries;
  std::unordered_map<const T*, std::uint64_t> numbers;  // filled only for writing

  void add(const std::shared_ptr<const T>& entry) {
    if (entry && numbers.emplace(entry.get(), entries.size()).second) entries.push_back(entry);
  }
};

}  // namespace

// Each record of the payload is listed once, as a template over Io: Writer
// appends the fields, Reader reads them back with every check a hostile file
// needs. Records are passed const to the writer and mutable to the reader.
// The few steps that only one side has (building shared objects, numbering
// the shared tables) sit beside the fields they concern.
struct KvBinaryFormat::Layout {
  class Writer {
   public:
    static constexpr bool kReading = false;
    bool ok() const { return true; }
    std::uint32_t version() const { return kKvBinaryFormatVersion; }
    void check(bool) {}

    // The limits and ranges are the reader's to check.
    template <typename T>
    void varint(const T& value) {
      e_.varint(static_cast<std::uint64_t>(value));
    }
    template <typename T>
    void varint(const T& value, std::uint64_t) {
      varint(value);
    }
    template <typename T>
    void u32(const T& value) {
      varint(value);
    }
    template <typename T>
    void svarint(const T& value) {
      e_.svarint(static_cast<std::int64_t>(value));
    }
    template <typename T>
    void svarint(const T& value, std::int64_t, std::int64_t) {
      svarint(value);
    }
    template <typename T>
    void u8(const T& value) {
      e_.u8(static_cast<std::uint8_t>(value));
    }
    template <typename T>
    void u8(const T& value, T) {
      u8(value);
    }
    void f64(double value) { e_.f64(value); }
    void boolean(bool value) { e_.boolean(value); }
    void string(const std::string& text) { e_.string(text); }
    void optionalString(const std::optional<std::string>& text) { e_.optionalString(text); }
    void uuid(const KvUuid& uuid) { e_.bytes(uuid.bytes().data(), KvUuid::kSize); }
    // Whether an optional part follows; the writer says so, the reader learns it.
    bool present(bool has) {
      e_.boolean(has);
      return has;
    }
    std::uint64_t count(std::uint64_t size) {
      e_.varint(size);
      return size;
    }
    // A sample index that rises from one record to the next, as its distance
    // from the previous one.
    void rising(const std::uint32_t& index, std::uint32_t& previous, bool, std::uint64_t) {
      e_.varint(index - previous);
      previous = index;
    }
    template <typename T>
    void reference(const std::shared_ptr<const T>& entry, const SharedTable<T>& table) {
      e_.varint(entry ? table.numbers.at(entry.get()) + 1 : 0);
    }
    template <typename Container, typename Fields>
    void list(const Container& container, Fields&& fields) {
      count(container.size());
      for (const auto& element : container) fields(element);
    }
    // The element at index, of a list whose count was written already.
    template <typename Container>
    const auto& element(const Container& container, std::size_t index) {
      return container[index];
    }
    template <typename Pointer, typename Fields, typename Make>
    void object(const Pointer& pointer, Fields&& fields, Make&&) {
      fields(*pointer);
    }
    template <typename Value, typename Fields>
    void optional(const std::optional<Value>& value, Fields&& fields) {
      if (present(value.has_value())) fields(*value);
    }

    explicit Writer(Encoder::Sink sink) : e_(std::move(sink)) {}
    void drain() { e_.drain(); }

   private:
    Encoder e_;
  };

  class Reader {
   public:
    static constexpr bool kReading = true;
    static constexpr std::uint64_t kReserveBound = 1u << 16;
    Reader(PayloadInflater& payload, std::uint64_t size, std::uint32_t version)
        : d_(payload, size), version_(version) {}
    std::uint32_t version() const { return version_; }
    bool ok() const { return d_.ok(); }
    bool atEnd() const { return d_.atEnd(); }
    void check(bool holds) {
      if (!holds) d_.fail();
    }

    template <typename T>
    void varint(T& value) {
      value = static_cast<T>(d_.varint());
    }
    // A value above the limit fails.
    template <typename T>
    void varint(T& value, std::uint64_t limit) {
      value = static_cast<T>(d_.bounded(limit));
    }
    template <typename T>
    void u32(T& value) {
      varint(value, kMaxU32);
    }
    template <typename T>
    void svarint(T& value) {
      value = static_cast<T>(d_.svarint());
    }
    // A value outside low..high fails.
    template <typename T>
    void svarint(T& value, std::int64_t low, std::int64_t high) {
      std::int64_t raw = d_.svarint();
      check(raw >= low && raw <= high);
      value = static_cast<T>(raw);
    }
    template <typename T>
    void u8(T& value) {
      value = static_cast<T>(d_.u8());
    }
    // An enumeration: a value above its largest fails.
    template <typename T>
    void u8(T& value, T largest) {
      std::uint8_t raw = d_.u8();
      check(raw <= static_cast<std::uint8_t>(largest));
      value = static_cast<T>(raw);
    }
    // No stored double is infinite or NaN.
    void f64(double& value) {
      value = d_.f64();
      check(std::isfinite(value));
    }
    void boolean(bool& value) { value = d_.boolean(); }
    void string(std::string& text) { text = d_.string(); }
    void optionalString(std::optional<std::string>& text) { text = d_.optionalString(); }
    void uuid(KvUuid& uuid) {
      KvUuid::Bytes bytes;
      if (d_.bytes(bytes.data(), bytes.size())) uuid = KvUuid(bytes);
    }
    bool present(bool) { return d_.boolean(); }
    // A count of things that each take at least one byte.
    std::uint64_t count(std::uint64_t) { return d_.count(); }
    // One record per sample, in order: no step of 0 after the first, no
    // index past the samples.
    void rising(std::uint32_t& index, std::uint64_t& reached, bool first, std::uint64_t limit) {
      std::uint64_t delta = d_.varint();
      check(first || delta != 0);
      // Compared before adding, so a huge step cannot wrap back below limit.
      check(delta < limit - reached);
      reached += delta;
      index = static_cast<std::uint32_t>(reached);
    }
    template <typename T>
    void reference(std::shared_ptr<const T>& entry, const SharedTable<T>& table) {
      std::uint64_t number = d_.bounded(table.entries.size());
      if (ok() && number != 0) entry = table.entries[number - 1];
    }
    // A list is reserved whole up to a bound, so a store's many long lists
    // (a state per sample for every thread) hold no growth slack; a count a
    // hostile file overstates costs at most the bound before decoding fails.
    template <typename Container, typename Fields>
    void list(Container& container, Fields&& fields) {
      const std::uint64_t n = d_.count();
      if constexpr (requires { container.reserve(std::size_t{}); }) {
        if (ok()) container.reserve(container.size() + static_cast<std::size_t>(std::min(n, kReserveBound)));
      }
      for (std::uint64_t i = 0; i < n && ok(); ++i) fields(container.emplace_back());
    }
    template <typename Container>
    auto& element(Container& container, std::size_t) {
      return container.emplace_back();
    }
    // Reads the pointee's fields into a fresh value, then makes the shared
    // object from it (make_shared, or interning).
    template <typename Pointer, typename Fields, typename Make>
    void object(Pointer& pointer, Fields&& fields, Make&& make) {
      std::remove_const_t<typename Pointer::element_type> value{};
      fields(value);
      if (ok()) pointer = make(std::move(value));
    }
    template <typename Value, typename Fields>
    void optional(std::optional<Value>& value, Fields&& fields) {
      if (present(false)) fields(value.emplace());
    }

   private:
    Decoder d_;
    std::uint32_t version_;
  };

  template <typename Io, typename Timebase>
  static void MachTimebase(Io& io, Timebase& timebase) {
    io.u32(timebase.numer);
    io.u32(timebase.denom);
    io.check(timebase.isValid());
  }

  template <typename Io, typename Pointer>
  static void Timestamp(Io& io, Pointer& timestamp) {
    if (!io.present(timestamp != nullptr)) return;
    io.object(
        timestamp,
        [&io](auto& t) {
          io.varint(t.machAbsTime_);
          io.f64(t.machAbsTimeSec_);
          io.varint(t.machContTime_);
          io.f64(t.machContTimeSec_);
          io.f64(t.wallTime_);
          MachTimebase(io, t.timebase_);
        },
        [](auto&& t) { return std::make_shared<KvTimestamp>(std::move(t)); });
  }

  template <typename Io, typename Pointer>
  static void TimeRange(Io& io, Pointer& range) {
    std::shared_ptr<KvTimestamp> start;
    std::shared_ptr<KvTimestamp> end;
    if constexpr (!Io::kReading) {
      start = range->startTime();
      end = range->endTime();
    }
    Timestamp(io, start);
    Timestamp(io, end);
    if constexpr (Io::kReading) range = KvTimeRange::timeRangeStart(std::move(start), std::move(end));
  }

  template <typename Io, typename Properties>
  static void StoreProperties(Io& io, Properties& p) {
    io.varint(p.dataGatheringOptions);
    io.svarint(p.targetProcessId);
    io.varint(p.targetThreadId);
    io.varint(p.targetHIDEventMachAbs);
    io.varint(p.targetHIDEventEndMachAbs);
    io.optionalString(p.reason);
    io.optionalString(p.event);
    io.optionalString(p.eventNote);
    if (io.present(p.eventTimeRange != nullptr)) TimeRange(io, p.eventTimeRange);
    io.optionalString(p.signature);
    io.f64(p.extraDuration);
    io.optionalString(p.durationNote);
    io.optionalString(p.stepsNote);
    io.boolean(p.sanitizePaths);
    io.optionalString(p.customOutput);
    io.optionalString(p.actionTaken);
    io.f64(p.cpuUsed);
    io.f64(p.cpuLimit);
    io.f64(p.cpuDuration);
    io.f64(p.cpuLimitDuration);
    io.varint(p.numWakeups);
    io.varint(p.numWakeupsLimit);
    io.f64(p.wakeupsDuration);
    io.f64(p.wakeupsLimitDuration);
    io.varint(p.bytesWritten);
    io.varint(p.bytesWrittenLimit);
    io.f64(p.writeDuration);
    io.f64(p.writeLimitDuration);
    io.f64(p.attemptedSamplingInterval);
    io.f64(p.reportTimeThreshold);
    io.boolean(p.shouldGatherModrelStat);
    io.boolean(p.omitSensitiveStrings);
    io.boolean(p.sampleOnlyMainThreads);
    io.boolean(p.kestromsOnlyIncludeSpecificProcesses);
    io.optionalString(p.hardwareModel);
    io.optionalString(p.machineArchitecture);
    io.optionalString(p.osVersion);
    MachTimebase(io, p.machTimebase);
    io.u32(p.hwPageSize);
    io.u32(p.vmPageSize);
  }

  template <typename Io, typename Data>
  static void AuxiliaryData(Io& io, Data& data) {
    // Immutable once made: the writer reads copies of its parts, the reader
    // makes one from what it read.
    std::shared_ptr<KvTimestamp> when;
    std::map<pid_t, KvProcessUsage> usage;
    std::optional<KvMemoryPressure> pressure;
    if constexpr (!Io::kReading) {
      when = data->timestamp();
      usage = data->usageByPid();
      pressure = data->memoryPressure();
    }
    Timestamp(io, when);
    std::uint64_t entries = io.count(usage.size());
    auto next = usage.begin();
    for (std::uint64_t i = 0; i < entries && io.ok(); ++i) {
      pid_t pid = 0;
      KvProcessUsage entry;
      if constexpr (!Io::kReading) std::tie(pid, entry) = *next++;
      io.svarint(pid);
      io.varint(entry.cpuTimeNs);
      io.varint(entry.footprintBytes);
      if constexpr (Io::kReading) usage[pid] = entry;
    }
    io.optional(pressure, [&io](auto& m) {
      io.f64(m.someAvg10);
      io.f64(m.someAvg60);
      io.f64(m.fullAvg10);
      io.f64(m.fullAvg60);
      io.varint(m.someTotalUs);
      io.varint(m.fullTotalUs);
    });
    io.check(when != nullptr);
    if constexpr (Io::kReading) {
      if (io.ok()) data = KvAuxiliaryData::create(std::move(when), std::move(usage), pressure);
    }
  }

  template <typename Io, typename Pointer>
  static void Image(Io& io, Pointer& pointer) {
    io.object(
        pointer,
        [&io](auto& image) {
          io.uuid(image.uuid);
          io.string(image.path);
          io.string(image.name);
          io.varint(image.loadAddress);
          io.varint(image.size);
          io.varint(image.loadBias);
          io.varint(image.textAddress);
          io.varint(image.textSize);
          io.boolean(image.isKernel);
        },
        [](auto&& image) { return std::make_shared<KvLoadInfo>(std::move(image)); });
  }

  template <typename Io, typename Stack>
  static void StackFrames(Io& io, Stack& stack) {
    io.list(stack.frames, [&io](auto& frame) { io.varint(frame); });
    io.check(!stack.frames.empty());  // empty stacks are never stored
    if (io.present(!stack.symbols.empty())) {
      for (std::size_t i = 0; i < stack.frames.size() && io.ok(); ++i) {
        io.string(io.element(stack.symbols, i));
        io.varint(io.element(stack.symbolOffsets, i));
      }
    }
  }

  struct Tables {
    SharedTable<KvStack> stacks;
    SharedTable<std::string> strings;
  };

  template <typename Io, typename Store>
  static void SharedTables(Io& io, Store& store, Tables& tables) {
    if constexpr (!Io::kReading) {
      for (const auto& task : store.allTasks_) {
        for (const auto& [tid, thread] : task->threads_) {
          for (const KvThreadFacts& facts : thread->facts_) {
            tables.stacks.add(facts.userStack);
            tables.stacks.add(facts.kernelStack);
            tables.strings.add(facts.waitChannel);
          }
        }
      }
    }
    io.list(tables.stacks.entries, [&](auto& entry) {
      io.object(
          entry, [&io](auto& stack) { StackFrames(io, stack); },
          [&store](auto&& stack) { return store.internStack(std::move(stack)); });
    });
    io.list(tables.strings.entries, [&](auto& entry) {
      io.object(
          entry,
          [&io](auto& text) {
            io.string(text);
            io.check(!text.empty());
          },
          [&store](auto&& text) { return store.internString(text); });
    });
  }

  template <typename Io, typename Thread>
  static void ThreadStates(Io& io, Thread& thread, std::uint64_t numSamples, const Tables& tables) {
    std::conditional_t<Io::kReading, std::uint64_t, std::uint32_t> previous = 0;
    bool first = true;
    auto fields = [&](auto& sampleIndex, auto& state) {
      io.rising(sampleIndex, previous, first, numSamples);
      first = false;
      io.u8(state.runState, KvThreadRunState::kIdle);
      io.u8(state.userStackStop, KvUnwindStop::kNotStopped);
      io.u8(state.schedPolicy);
      io.u8(state.priority);
      io.u8(state.basePriority);
      if (io.version() >= 2) io.u8(state.unknownFacts, kKvUnknownFacts);
      io.boolean(state.resolvedFromEarlierSample);
      io.svarint(state.cpu, -1, std::numeric_limits<std::int32_t>::max());
      io.varint(state.userTimeNs);
      io.varint(state.systemTimeNs);
      io.reference(state.waitChannel, tables.strings);
      io.reference(state.userStack, tables.stacks);
      io.reference(state.kernelStack, tables.stacks);
    };
    const std::uint64_t n = io.count(thread.numStates_);
    if constexpr (Io::kReading) {
      for (std::uint64_t i = 0; i < n && io.ok(); ++i) {
        std::uint32_t sampleIndex = 0;
        KvThreadFacts facts;
        fields(sampleIndex, facts);
        if (io.ok()) thread.appendState(sampleIndex, std::move(facts));
      }
      // As many runs and records as the thread had changes, known only now.
      thread.runs_.shrink_to_fit();
      thread.facts_.shrink_to_fit();
    } else {
      for (std::size_t run = 0; run < thread.runs_.size(); ++run) {
        const auto& [firstState, firstSample, facts] = thread.runs_[run];
        for (std::size_t i = 0; i < thread.runLength(run); ++i) {
          const std::uint32_t sampleIndex = firstSample + static_cast<std::uint32_t>(i);
          fields(sampleIndex, thread.facts_[facts]);
        }
      }
    }
  }

  template <typename Io, typename Store, typename Pointer>
  static void Thread(Io& io, Store& store, Pointer& thread, std::uint64_t numSamples, const Tables& tables) {
    std::uint64_t tid = 0;
    bool isMain = false;
    if constexpr (!Io::kReading) {
      tid = thread->tid_;
      isMain = thread->isMainThread_;
    }
    io.varint(tid);
    io.boolean(isMain);
    if constexpr (Io::kReading) thread = std::make_shared<KvThread>(tid, isMain, store.lock_);
    io.string(thread->name_);
    ThreadStates(io, *thread, numSamples, tables);
  }

  template <typename Io, typename Store, typename Task>
  static void TaskStates(Io& io, Store& store, Task& task, std::uint64_t numSamples) {
    std::uint64_t nextFree = 0;  // task states are ordered and do not overlap
    io.list(task.states_, [&](auto& state) {
      std::uint64_t start = state.startSampleIndex_;
      std::uint64_t end = state.endSampleIndex_;
      io.varint(start);
      io.varint(end);
      io.u32(state.suspendCount_);
      io.boolean(state.isPidSuspended_);
      io.check(start >= nextFree && end >= start && end < numSamples);
      nextFree = end + 1;
      if constexpr (Io::kReading) {
        if (!io.ok()) return;
        state.startSampleIndex_ = static_cast<std::uint32_t>(start);
        state.endSampleIndex_ = static_cast<std::uint32_t>(end);
        state.startTimestamp_ = store.sampleTimestamps_[start];
        state.endTimestamp_ = store.sampleTimestamps_[end];
      }
    });
  }

  template <typename Io, typename Store, typename Pointer>
  static void Task(Io& io, Store& store, Pointer& pointer, std::uint64_t numSamples, const Tables& tables) {
    // Whether this is the task its pid names now (a pid may be reused).
    bool latest = false;
    if constexpr (!Io::kReading) {
      auto found = store.tasksByPid_.find(pointer->pid_);
      latest = found != store.tasksByPid_.end() && found->second == pointer;
    }
    io.boolean(latest);
    if constexpr (Io::kReading) pointer = std::make_shared<KvTask>(0, store.lock_);
    auto& task = *pointer;
    io.svarint(task.pid_);
    io.svarint(task.parentPid_);
    io.u32(task.uid_);
    io.string(task.commandName_);
    io.string(task.mainBinaryPath_);
    io.f64(task.startTime_);
    io.varint(task.startBootTimeNs_);
    io.varint(task.coalitionId_);
    io.varint(task.cpuTimeNs_);
    io.varint(task.footprintBytes_);
    io.varint(task.numSamples_, numSamples);
    io.list(task.images_, [&io](auto& image) { Image(io, image); });
    if constexpr (Io::kReading) {
      // Only whole images are sorted: a failed one is a null entry.
      if (io.ok()) {
        std::stable_sort(task.images_.begin(), task.images_.end(),
                         [](const auto& a, const auto& b) { return a->loadAddress < b->loadAddress; });
      }
    }
    TaskStates(io, store, task, numSamples);
    std::uint64_t threads = io.count(task.threads_.size());
    auto next = task.threads_.begin();
    for (std::uint64_t i = 0; i < threads && io.ok(); ++i) {
      if constexpr (Io::kReading) {
        std::shared_ptr<KvThread> thread;
        Thread(io, store, thread, numSamples, tables);
        io.check(io.ok() && task.threads_.emplace(thread->tid_, thread).second);
      } else {
        Thread(io, store, (next++)->second, numSamples, tables);
      }
    }
    if constexpr (Io::kReading) {
      if (io.ok() && latest) store.tasksByPid_[task.pid_] = pointer;
    }
  }

  template <typename Io, typename Store>
  static void Payload(Io& io, Store& store) {
    StoreProperties(io, store.properties_);

    std::uint64_t numSamples = io.count(store.sampleTimestamps_.size());
    io.check(numSamples < kMaxU32);
    for (std::uint64_t i = 0; i < numSamples && io.ok(); ++i) {
      auto& timestamp = io.element(store.sampleTimestamps_, i);
      Timestamp(io, timestamp);
      io.check(timestamp != nullptr);
    }
    Timestamp(io, store.liveStart_);
    Timestamp(io, store.liveEnd_);

    io.list(store.vexonRequests_, [&io](auto& request) { io.string(request); });
    io.list(store.hidEvents_, [&io](auto& event) {
      Timestamp(io, event.hidEventTimestamp);
      io.list(event.steps, [&io](auto& step) {
        io.svarint(step.pid);
        Timestamp(io, step.timestamp);
      });
    });
    io.list(store.auxiliaryData_, [&io](auto& data) { AuxiliaryData(io, data); });
    io.list(store.kernelImages_, [&io](auto& image) { Image(io, image); });

    Tables tables;
    SharedTables(io, store, tables);
    io.list(store.allTasks_, [&](auto& task) { Task(io, store, task, numSamples, tables); });
    io.varint(store.numUnresolvedUnchangedThreads_);
  }

  // The store the reader's payload holds; none unless it holds exactly one.
  static std::shared_ptr<KvSampleStore> Decode(Reader& reader);
};

void KvBinaryFormat::EncodePayload(const KvSampleStore& store,
                                   const std::function<void(std::span<const std::uint8_t>)>& sink) {
  std::lock_guard guard(*store.lock_);
  Layout::Writer writer(sink);
  Layout::Payload(writer, store);
  writer.drain();
}

std::shared_ptr<KvSampleStore> KvBinaryFormat::Layout::Decode(Reader& reader) {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  std::lock_guard guard(*store->lock_);
  Payload(reader, *store);
  if (!reader.atEnd()) return nullptr;
  // A loaded store never inspects live processes unless its user asks again.
  store->properties_.dataGatheringOptions &= ~kKvLiveInspectionOptions;
  const auto& samples = store->sampleTimestamps_;
  if (std::adjacent_find(samples.begin(), samples.end(),
                         [](const auto& a, const auto& b) { return a->gt(*b); }) != samples.end()) {
    store->samplesInOrder_ = false;
  }
  return store;
}

std::vector<std::uint8_t> KvBinaryFormat::Encode(const KvSampleStore& store) {
  BlockDeflater deflater;
  EncodePayload(store, [&deflater](std::span<const std::uint8_t> bytes) { deflater.add(bytes); });
  std::uint64_t payloadSize = 0;
  std::vector<std::uint8_t> block = deflater.finish(payloadSize);
  if (block.empty()) return {};
  const std::uint64_t compressedSize = block.size() - kKvBinaryFormatHeaderSize;
  std::uint8_t* header = block.data();
  std::memcpy(header, kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker);
  PutU32(header + 8, kKvBinaryFormatVersion);
  PutU32(header + 12, static_cast<std::uint32_t>(kKvBinaryFormatHeaderSize));
  PutU64(header + 16, compressedSize);
  PutU64(header + 24, payloadSize);
  PutU32(header + 32, Crc32(block.data() + kKvBinaryFormatHeaderSize, compressedSize));
  PutU32(header + 36, Crc32(header, 36));
  return block;
}

bool KvBinaryFormat::WriteToStream(const KvSampleStore& store, std::FILE* stream) {
  if (stream == nullptr) return false;
  std::vector<std::uint8_t> block = Encode(store);
  if (block.empty()) return false;
  if (std::fwrite(block.data(), 1, block.size(), stream) != block.size()) return false;
  return std::fflush(stream) == 0;
}

std::shared_ptr<KvSampleStore> KvBinaryFormat::DecodeBlock(std::span<const std::uint8_t> bytes,
                                                           std::size_t* length) {
  if (bytes.size() < kKvBinaryFormatHeaderSize ||
      std::memcmp(bytes.data(), kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker) != 0) {
    return nullptr;
  }
  const std::uint8_t* header = bytes.data();
  const std::uint32_t version = GetU32(header + 8);
  if (version < kKvBinaryFormatOldestVersion || version > kKvBinaryFormatVersion ||
      GetU32(header + 12) != kKvBinaryFormatHeaderSize || GetU32(header + 36) != Crc32(header, 36)) {
    return nullptr;
  }
  std::uint64_t compressedSize = GetU64(header + 16);
  std::uint64_t payloadSize = GetU64(header + 24);
  if (compressedSize > bytes.size() - kKvBinaryFormatHeaderSize || payloadSize > kKvBinaryFormatMaxPayload) {
    return nullptr;
  }
  std::span<const std::uint8_t> compressed = bytes.subspan(kKvBinaryFormatHeaderSize, compressedSize);
  if (GetU32(header + 32) != Crc32(compressed.data(), compressed.size())) return nullptr;
  PayloadInflater payload(compressed, payloadSize);
  Layout::Reader reader(payload, payloadSize, version);
  std::shared_ptr<KvSampleStore> store = Layout::Decode(reader);
  if (!payload.endedCleanly()) return nullptr;
  if (store && length != nullptr) *length = kKvBinaryFormatHeaderSize + compressedSize;
  return store;
}

std::shared_ptr<KvSampleStore> KvBinaryFormat::Scan(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<KvSampleStore> found;
  std::size_t offset = 0;
  while (offset + sizeof kKvBinaryFormatMarker <= bytes.size()) {
    const void* hit = memmem(bytes.data() + offset, bytes.size() - offset, kKvBinaryFormatMarker,
                             sizeof kKvBinaryFormatMarker);
    if (hit == nullptr) break;
    std::size_t at = static_cast<const std::uint8_t*>(hit) - bytes.data();
    std::size_t length = 0;
    // The last intact block wins: the real one is appended after any text,
    // and a copy planted in that text comes before it.
    if (std::shared_ptr<KvSampleStore> store = DecodeBlock(bytes.subspan(at), &length)) {
      found = std::move(store);
      offset = at + length;
    } else {
      offset = at + 1;
    }
  }
  return found;
}

bool KvSampleStore::saveBinaryFormatToStream(std::FILE* stream) const {
  return KvBinaryFormat::WriteToStream(*this, stream);
}

namespace {

KvBinaryFormatRead JsonFault(const std::string& fault, int error = EBADMSG) {
  return {nullptr, Status::Error("decode JSON report", fault, error)};
}

// A filed report begins with one line of JSON, its header, and goes on as
// text: that is no JSON report, however it begins.
bool IsHeaderLineBeforeText(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  const std::string_view rest = text.substr(end + 1);
  if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  return KvJsonParseMembers(text.substr(0, end), {}).ok();
}

bool LooksLikeJson(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
    return byte == '{' && !IsHeaderLineBeforeText(
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return false;
}

}  // namespace

KvBinaryFormatRead KvBinaryFormat::DecodeJsonReport(std::string_view text) {
  const std::string member = kKvBinaryFormatJsonMember;
  const std::string_view keep[] = {member};
  StatusOr<KvJsonValue> document = KvJsonParseMembers(text, keep);
  if (!document) return JsonFault("truncated or malformed JSON (" + document.status().subject() + ")");
  const KvJsonValue* value = document->member(member);
  if (value == nullptr) return JsonFault("no " + member + " member", ENODATA);
  if (value->type() != KvJsonValue::Type::kString) return JsonFault(member + " member is not a string");
  // The longest text any block that DecodeBlock accepts can need.
  const std::size_t longest = KvBase64EncodedSize(
      kKvBinaryFormatHeaderSize + compressBound(static_cast<uLong>(kKvBinaryFormatMaxPayload)));
  if (value->text().size() > longest) return JsonFault(member + " member is longer than any binary format");
  std::vector<std::uint8_t> block;
  if (Status decoded = KvBase64Decode(value->text(), block); !decoded.ok()) {
    return JsonFault(member + " member is not base64 (" + decoded.subject() + ")");
  }
  std::size_t length = 0;
  std::shared_ptr<KvSampleStore> store = DecodeBlock(block, &length);
  // Bytes after the block would be data nobody reads: the member was not
  // written by us, or not whole.
  if (!store || length != block.size()) return JsonFault(member + " member holds no intact binary format");
  return {std::move(store), Status::Ok()};
}

namespace {

// The marker is looked for a piece of the file at a time, so a file that
// holds no block costs one piece of memory, however large it is.
constexpr std::size_t kScanPiece = 1u << 20;

// Up to size bytes at offset; fewer only at the end of the file.
std::vector<std::uint8_t> ReadAt(int fd, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

KvBinaryFormatRead KvBinaryFormat::ReadFile(const char* path) {
  if (path == nullptr) return {};
  // Non-blocking, so a FIFO named as input cannot stall the open.
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Read, not mapped: a file its owner truncates meanwhile must not fault us.
  if (static_cast<std::uint64_t>(st.st_size) > kKvMaxFileSize) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::shared_ptr<KvSampleStore> found;
  bool json = false;
  std::uint64_t offset = 0;
  while (offset < size) {
    std::vector<std::uint8_t> piece = ReadAt(
        fd.get(), offset, static_cast<std::size_t>(std::min<std::uint64_t>(kScanPiece, size - offset)));
    if (offset == 0) json = LooksLikeJson(piece);
    if (piece.size() < sizeof kKvBinaryFormatMarker) break;
    // A block found is read whole and decoded; the last intact one wins (the
    // real one is appended after any text, and a copy planted in that text
    // comes before it). The scan goes on after it, or after the marker.
    std::uint64_t next = offset + piece.size() - (sizeof kKvBinaryFormatMarker - 1);
    const void* hit = memmem(piece.data(), piece.size(), kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker);
    if (hit != nullptr) {
      std::uint64_t at =
          offset + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - piece.data());
      next = at + 1;
      std::vector<std::uint8_t> header = ReadAt(fd.get(), at, kKvBinaryFormatHeaderSize);
      // Only a block whose header holds together is read whole.
      if (header.size() == kKvBinaryFormatHeaderSize &&
          GetU32(header.data() + 8) >= kKvBinaryFormatOldestVersion &&
          GetU32(header.data() + 8) <= kKvBinaryFormatVersion &&
          GetU32(header.data() + 36) == Crc32(header.data(), 36) &&
          GetU64(header.data() + 16) <= size - at - header.size()) {
        piece.clear();
        std::vector<std::uint8_t> block = ReadAt(
            fd.get(), at, static_cast<std::size_t>(kKvBinaryFormatHeaderSize + GetU64(header.data() + 16)));
        std::size_t length = 0;
        if (std::shared_ptr<KvSampleStore> store = DecodeBlock(block, &length)) {
          found = std::move(store);
          next = at + length;
        }
      }
    } else if (offset + piece.size() >= size) {
      break;
    }
    offset = next;
  }
  if (found) return {std::move(found), Status::Ok()};
  // A JSON document cannot hold the marker (its 0xFF is no UTF-8), so a JSON
  // report is looked at only once no block was found.
  if (!json) return {};
  std::vector<std::uint8_t> bytes = ReadAt(fd.get(), 0, static_cast<std::size_t>(size));
  return DecodeJsonReport(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<KvSampleStore> KvSampleStore::sampleStoreForHalvorkFile(const char* path) {
  return KvBinaryFormat::ReadFile(path).store;
}
