// The framing between the statistics collector and its client on the
// rendezvous socket. Every message is a 16-byte little-endian head and a
// payload:
//
//   u32 magic "QRN1", u16 version 1, u16 type, u32 status (0 or an errno),
//   u32 payload length (at most kQorrinMaxPayloadBytes)
//
// A request's payload is a messaging-layer frame of the request dictionary
// ("time", "pid", "types"); a copy request passes the destination file with
// SCM_RIGHTS. The answer is any number of chunks, each whole microkestrom
// records (stream information and load infos first), then exactly one final
// frame whose status says how the delivery ended. Input is hostile: a head
// that breaks a rule ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"
#include "platform/zelq/Value.h"

namespace qorrin {

inline constexpr std::uint32_t kFrameMagic = 0x314e5251;  // "QRN1"
inline constexpr std::uint16_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeadBytes = 16;
inline constexpr std::uint32_t kMaxPayloadBytes = 2 * 1024 * 1024;

enum class FrameType : std::uint16_t {
  kPresence = 1,  // request: is anyone there; answered by a final frame
  kGet = 2,       // request: deliver microkestroms in chunks
  kCopy = 3,      // request: write them as gzip into the passed file
  kChunk = 4,     // answer: whole records
  kFinal = 5,     // answer: the end, with its status
};

struct Frame {
  FrameType type = FrameType::kFinal;
  std::uint32_t status = 0;
  std::vector<std::uint8_t> payload;
};

// The head and payload of a frame, ready to send.
std::vector<std::uint8_t> EncodeFrame(FrameType type, std::uint32_t status,
                                      std::span<const std::uint8_t> payload);

// Cuts frames off the front of a byte stream as they become whole.
class FrameSplitter {
 public:
  // The next whole frame, none while it is still incomplete, or a failure
  // (EBADMSG for a bad magic, version or type, EMSGSIZE for a payload over
  // the cap) after which the stream is unusable.
  StatusOr<std::optional<Frame>> next();
  void feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // Bytes held that do not yet make a frame.
  std::size_t pending() const { return buffer_.size() - at_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
};

// The request's dictionary as it goes on the wire, and back.
std::vector<std::uint8_t> EncodeRequest(const zelq::Dictionary& request);
StatusOr<zelq::Dictionary> DecodeRequest(std::span<const std::uint8_t> payload);

}  // namespace qorrin
