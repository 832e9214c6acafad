// The wire form of one message: a fixed header, then one tag-length-value
// entry per dictionary key. Descriptors of send rights travel beside the
// bytes (SCM_RIGHTS); an entry names its descriptor by index.
//
//   header:  u32 magic "ZLQ1", u8 flags, u64 serial, u64 reply-to, u16 count
//   entry:   u8 tag, u8 key length (1..255), key, u32 value length, value
//
// Integers are little-endian. Tags follow zelq::Value's alternatives:
// 0 int64, 1 uint64, 2 double (IEEE bits), 3 bool (one byte, 0 or 1),
// 4 string (no NUL inside), 5 data, 6 send right (u32 descriptor index).
// Input is hostile: every length is checked against what is left, keys come
// in ascending order (so each appears once), and the send-right entries use
// each passed descriptor exactly once. A frame that breaks any rule decodes
// to nothing and its descriptors are closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"
#include "platform/zelq/Value.h"

namespace zelq {

inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;
inline constexpr std::size_t kMaxFrameEntries = 256;
inline constexpr std::size_t kMaxFrameDescriptors = 16;

enum FrameFlag : std::uint8_t {
  kFrameExpectsReply = 1u << 0,  // the sender waits for a reply to this serial
  kFrameIsReply = 1u << 1,       // answers the frame named by replyTo
};

struct FrameHead {
  std::uint8_t flags = 0;
  std::uint64_t serial = 0;
  std::uint64_t replyTo = 0;
};

struct Frame : FrameHead {
  Dictionary body;
};

// The bytes of a frame and the descriptors to pass with them, borrowed from
// the frame's send rights (still owned there).
struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  std::vector<int> descriptors;
};

// Fails with EINVAL for an empty or over-long key, a key or string holding
// NUL, or an invalid send right; EMSGSIZE past the frame limits.
StatusOr<EncodedFrame> EncodeFrame(const FrameHead& head, const Dictionary& body);
inline StatusOr<EncodedFrame> EncodeFrame(const Frame& frame) {
  return EncodeFrame(frame, frame.body);
}

// Takes the descriptors that arrived with the bytes; fails with EBADMSG for
// anything malformed, closing them.
StatusOr<Frame> DecodeFrame(std::span<const std::uint8_t> bytes, std::vector<ScopedFd> descriptors);

}  // namespace zelq
