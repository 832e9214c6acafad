/*
 * Turns a head and a dictionary of typed values into bytes plus a list of descriptors, and back.
 * After a fixed header, each entry is written as tag, key length, key, value length and value,
 * with integers little-endian; a send right travels as an index into the descriptor list. Decoding
 * follows the same layout with bounds checks and refuses unknown flags or tags, keys out of order,
 * leftover bytes, and descriptors left unclaimed or claimed twice.
 */
#include "platform/zelq/Codec.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace zelq {

namespace {

constexpr std::uint32_t kMagic = 0x31514c5a;  // "ZLQ1"
constexpr std::uint8_t kKnownFlags = kFrameExpectsReply | kFrameIsReply;
// Magic, flags, serial, replyTo and entry count: 23 bytes.
constexpr std::size_t kHeaderBytes = 4 + 1 + 8 + 8 + 2;
// The key length travels in one byte, so 255 is the most it can hold.
constexpr std::size_t kMaxKeyBytes = 255;

// Each tag equals the index of its alternative in Value, so the order must match; the assertion
// below compares only the number of alternatives, not their order.
enum class Tag : std::uint8_t { kInt64, kUint64, kDouble, kBool, kString, kData, kSendRight, kCount };
static_assert(static_cast<std::size_t>(Tag::kCount) == std::variant_size_v<Value>);

class Writer {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  // Lowest byte first: le(0x0102, 2) appends 02 and then 01. Bytes above width are dropped without
  // notice, and width must not exceed 8.
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Borrows the bytes, which must outlive it. A read that asks for more than is left fails and
// leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool le(std::uint64_t& v, std::size_t width) {
    if (left() < width) return false;
    v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += width;
    return true;
  }
  bool take(std::size_t size, std::span<const std::uint8_t>& out) {
    // Comparing with what is left avoids adding an unchecked size to the position, which could
    // wrap.
    if (left() < size) return false;
    out = bytes_.subspan(at_, size);
    at_ += size;
    return true;
  }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool HasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

Status Invalid(const char* what, const std::string& key) {
  return Status::Error(what, "key \"" + key + "\"", EINVAL);
}

// One value's payload; the descriptors of send rights are appended.
Status EncodeValue(const std::string& key, const Value& value, Writer& out, std::vector<int>& descriptors) {
  // Built apart because its length is written ahead of it.
  Writer payload;
  switch (static_cast<Tag>(value.index())) {
    case Tag::kInt64:
      payload.le(static_cast<std::uint64_t>(std::get<std::int64_t>(value)), 8);
      break;
    case Tag::kUint64:
      payload.le(std::get<std::uint64_t>(value), 8);
      break;
    case Tag::kDouble: {
      std::uint64_t bits;
      double d = std::get<double>(value);
      std::memcpy(&bits, &d, sizeof bits);
      payload.le(bits, 8);
      break;
    }
    case Tag::kBool:
      payload.u8(std::get<bool>(value) ? 1 : 0);
      break;
    case Tag::kString: {
      const std::string& text = std::get<std::string>(value);
      if (HasNul(text)) return Invalid("encode string holding NUL", key);
      payload.raw(text.data(), text.size());
      break;
    }
    case Tag::kData: {
      const Data& data = std::get<Data>(value);
      payload.raw(data.data(), data.size());
      break;
    }
    case Tag::kSendRight: {
      const SendRight& right = std::get<SendRight>(value);
      if (!right.valid()) return Invalid("encode invalid send right", key);
      // The position the descriptor is about to take: the frame's first right writes 0, the second
      // 1.
      payload.le(descriptors.size(), 4);
      // Only the number is recorded, so the dictionary's right must stay open until the frame has
      // been sent.
      descriptors.push_back(right.get());
      break;
    }
    case Tag::kCount:
      HV_FATAL("value of no known tag for key \"%s\"", key.c_str());
  }
  out.u8(static_cast<std::uint8_t>(value.index()));
  // Fits one byte because EncodeFrame has already refused keys longer than 255.
  out.u8(static_cast<std::uint8_t>(key.size()));
  out.raw(key.data(), key.size());
  out.le(payload.bytes().size(), 4);
  out.raw(payload.bytes().data(), payload.bytes().size());
  return Status::Ok();
}

// Values whose payload must have one exact width.
constexpr std::size_t kFixedWidth[] = {8, 8, 8, 1, 0, 0, 4};

StatusOr<Value> DecodeValue(Tag tag, std::span<const std::uint8_t> payload,
                            std::vector<ScopedFd>& descriptors, std::vector<bool>& used) {
  const Status bad = Status::Error("decode frame", "value", EBADMSG);
  // Zero means any length; word then stays 0 and goes unused.
  std::size_t width = kFixedWidth[static_cast<std::size_t>(tag)];
  if (width != 0 && payload.size() != width) return bad;
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < width; ++i) word |= std::uint64_t{payload[i]} << (8 * i);
  switch (tag) {
    case Tag::kInt64:
      return Value(static_cast<std::int64_t>(word));
    case Tag::kUint64:
      return Value(word);
    case Tag::kDouble: {
      double d;
      std::memcpy(&d, &word, sizeof d);
      return Value(d);
    }
    case Tag::kBool:
      if (word > 1) return bad;
      return Value(word == 1);
    case Tag::kString: {
      std::string text(payload.begin(), payload.end());
      if (HasNul(text)) return bad;
      return Value(std::move(text));
    }
    case Tag::kData:
      return Value(Data(payload.begin(), payload.end()));
    case Tag::kSendRight:
      // Refuses an index past the list and one already claimed, since the descriptor is moved out
      // on its first use.
      if (word >= descriptors.size() || used[word]) return bad;
      used[word] = true;
      return Value(SendRight(std::move(descriptors[word])));
    case Tag::kCount:
      break;
  }
  return bad;
}

}  // namespace

StatusOr<EncodedFrame> EncodeFrame(const FrameHead& head, const Dictionary& body) {
  if (body.size() > kMaxFrameEntries) return Status::Error("encode frame", "entries", EMSGSIZE);
  Writer out;
  out.le(kMagic, 4);
  out.u8(head.flags);
  out.le(head.serial, 8);
  out.le(head.replyTo, 8);
  out.le(body.size(), 2);
  EncodedFrame encoded;
  // DecodeFrame accepts keys only in strictly ascending order, so entries() has to yield them that
  // way.
  for (const auto& [key, value] : body.entries()) {
    if (key.empty() || key.size() > kMaxKeyBytes || HasNul(key)) return Invalid("encode key", key);
    Status status = EncodeValue(key, value, out, encoded.descriptors);
    if (!status) return status;
    // Checked after each entry, so an oversized body stops early.
    if (out.bytes().size() > kMaxFrameBytes) return Status::Error("encode frame", "bytes", EMSGSIZE);
  }
  if (encoded.descriptors.size() > kMaxFrameDescriptors) {
    return Status::Error("encode frame", "descriptors", EMSGSIZE);
  }
  encoded.bytes = std::move(out.bytes());
  return encoded;
}

// Owns the descriptors from the call on: those not moved into the frame close on return, whatever
// the outcome.
StatusOr<Frame> DecodeFrame(std::span<const std::uint8_t> bytes, std::vector<ScopedFd> descriptors) {
  const Status bad = Status::Error("decode frame", {}, EBADMSG);
  // With at least 23 bytes present, the five header reads below cannot fail, so their results are
  // ignored.
  if (bytes.size() > kMaxFrameBytes || bytes.size() < kHeaderBytes) return bad;
  if (descriptors.size() > kMaxFrameDescriptors) return bad;
  Reader in(bytes);
  std::uint64_t magic, flags, serial, replyTo, count;
  in.le(magic, 4);
  in.le(flags, 1);
  in.le(serial, 8);
  in.le(replyTo, 8);
  in.le(count, 2);
  if (magic != kMagic || (flags & ~std::uint64_t{kKnownFlags}) != 0 || count > kMaxFrameEntries) return bad;
  Frame frame;
  frame.flags = static_cast<std::uint8_t>(flags);
  frame.serial = serial;
  frame.replyTo = replyTo;
  std::vector<bool> used(descriptors.size(), false);
  std::string previous;  // keys come in strictly ascending order, so each once
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t tag, keyLength, valueLength;
    std::span<const std::uint8_t> key, payload;
    if (!in.le(tag, 1) || tag >= static_cast<std::uint64_t>(Tag::kCount)) return bad;
    if (!in.le(keyLength, 1) || keyLength == 0 || !in.take(keyLength, key)) return bad;
    if (!in.le(valueLength, 4) || !in.take(valueLength, payload)) return bad;
    std::string name(key.begin(), key.end());
    // After key b, a second b or an a is refused, so set never replaces an earlier entry.
    if (HasNul(name) || (i > 0 && name <= previous)) return bad;
    StatusOr<Value> value = DecodeValue(static_cast<Tag>(tag), payload, descriptors, used);
    if (!value) return bad;
    frame.body.set(name, std::move(*value));
    previous = std::move(name);
  }
  if (in.left() != 0) return bad;
  for (bool taken : used) {
    if (!taken) return bad;
  }
  return frame;
}

}  // namespace zelq
