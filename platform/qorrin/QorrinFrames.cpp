/*
 * Packs frames into bytes and cuts a received byte stream back into frames. EncodeFrame and
 * FrameSplitter::next() must agree on the head: magic at offset 0, version at 4, type at 6, status
 * at 8 and payload length at 12, all little-endian. Requests are dictionaries encoded by the zelq
 * codec and carried as a frame's payload.
 */
#include "platform/qorrin/QorrinFrames.h"

#include <cerrno>

#include "platform/zelq/Codec.h"

namespace qorrin {

namespace {

// The caller makes sure that at + width lies within bytes. The bytes 34 12 (hex) read with width 2
// give 0x1234.
std::uint64_t Le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
  return v;
}

void PutLe(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool KnownType(std::uint16_t type) {
  // This holds only while kPresence is the lowest and kFinal the highest value, so a new type
  // belongs between them.
  return type >= static_cast<std::uint16_t>(FrameType::kPresence) &&
         type <= static_cast<std::uint16_t>(FrameType::kFinal);
}

}  // namespace

std::vector<std::uint8_t> EncodeFrame(FrameType type, std::uint32_t status,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeadBytes + payload.size());
  PutLe(out, kFrameMagic, 4);
  PutLe(out, kFrameVersion, 2);
  PutLe(out, static_cast<std::uint16_t>(type), 2);
  PutLe(out, status, 4);
  PutLe(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An empty optional means that more bytes are needed. An error leaves at_ where it was, so later
// calls fail the same way.
StatusOr<std::optional<Frame>> FrameSplitter::next() {
  std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(buffer_).subspan(at_);
  if (rest.size() < kFrameHeadBytes) return std::optional<Frame>();
  if (Le(rest, 0, 4) != kFrameMagic || Le(rest, 4, 2) != kFrameVersion ||
      !KnownType(static_cast<std::uint16_t>(Le(rest, 6, 2))))
    return Status::Error("qorrin frame", "head", EBADMSG);
  std::uint64_t length = Le(rest, 12, 4);
  // Checked before the payload has arrived, so a huge length is refused instead of being buffered
  // for.
  if (length > kMaxPayloadBytes) return Status::Error("qorrin frame", "payload length", EMSGSIZE);
  if (rest.size() < kFrameHeadBytes + length) return std::optional<Frame>();
  Frame frame;
  frame.type = static_cast<FrameType>(Le(rest, 6, 2));
  frame.status = static_cast<std::uint32_t>(Le(rest, 8, 4));
  frame.payload.assign(rest.begin() + kFrameHeadBytes,
                       rest.begin() + static_cast<std::ptrdiff_t>(kFrameHeadBytes + length));
  at_ += kFrameHeadBytes + length;
  // Drop what was taken once it is most of the buffer, so it stays small.
  if (at_ * 2 >= buffer_.size()) {
    // With 100 bytes buffered this happens once 50 are taken. No more bytes are moved than were
    // taken, which keeps the cost in step with the stream.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  return std::optional<Frame>(std::move(frame));
}

std::vector<std::uint8_t> EncodeRequest(const zelq::Dictionary& request) {
  StatusOr<zelq::EncodedFrame> encoded = zelq::EncodeFrame(zelq::FrameHead{}, request);
  return encoded.ok() ? std::move(encoded->bytes) : std::vector<std::uint8_t>();
}

StatusOr<zelq::Dictionary> DecodeRequest(std::span<const std::uint8_t> payload) {
  StatusOr<zelq::Frame> frame = zelq::DecodeFrame(payload, {});
  if (!frame.ok()) return frame.status();
  return std::move(frame->body);
}

}  // namespace qorrin
