/*
 * Checks the frame format by encoding dictionaries, decoding them again and breaking valid bytes
 * in one way per case. RoundTrip joins EncodeFrame and DecodeFrame and passes the descriptors
 * beside the bytes; two tests read typed values out of its result. The refusal tests take one side
 * each: EncodeFrame must give the errno that fits what it cannot carry, while DecodeFrame answers
 * EBADMSG for each broken frame and closes the descriptors it was given.
 */
#include "platform/zelq/Codec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zelq {
namespace {

ScopedFd OpenNull() {
  return ScopedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// fstat fails on a number that is not open, so this needs no read from the descriptor. A number
// reused by a later open counts as open too.
bool IsOpen(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0;
}

Frame RoundTrip(const Frame& frame) {
  StatusOr<EncodedFrame> encoded = EncodeFrame(frame);
  EXPECT_TRUE(encoded.ok()) << encoded.status().describe();
  std::vector<ScopedFd> descriptors;
  // DecodeFrame takes ownership of what it is handed, so it gets duplicates while the frame keeps
  // its own descriptors. With the same numbers, both sides would close them.
  for (int fd : encoded->descriptors) descriptors.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  StatusOr<Frame> decoded = DecodeFrame(encoded->bytes, std::move(descriptors));
  EXPECT_TRUE(decoded.ok()) << decoded.status().describe();
  return decoded.ok() ? std::move(*decoded) : Frame();
}

TEST(ZelqCodec, EveryTypeRoundTripsAndKeepsItsType) {
  Frame frame;
  frame.flags = kFrameExpectsReply;
  // Eight different bytes, so a serial that is cut short or read in the wrong byte order comes
  // back changed.
  frame.serial = 0x0102030405060708;
  frame.body.setInt64("message", -9);
  frame.body.setUint64("flags", std::numeric_limits<std::uint64_t>::max());
  frame.body.setDouble("duration", -0.5);
  frame.body.setDouble("nan", std::numeric_limits<double>::quiet_NaN());
  frame.body.setBool("callback", true);
  frame.body.setString("reason", "tab\there");
  frame.body.setString("empty", "");
  frame.body.setData("blob", Data{0, 1, 0xff});
  frame.body.setSendRight("port", OpenNull());

  Frame back = RoundTrip(frame);
  EXPECT_EQ(back.flags, kFrameExpectsReply);
  EXPECT_EQ(back.serial, frame.serial);
  EXPECT_EQ(back.body.int64("message"), -9);
  EXPECT_EQ(back.body.uint64("flags"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(back.body.getDouble("duration"), -0.5);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*back.body.getDouble("nan")));
  EXPECT_EQ(back.body.getBool("callback"), true);
  EXPECT_EQ(*back.body.string("reason"), "tab\there");
  EXPECT_EQ(*back.body.string("empty"), "");
  EXPECT_EQ(*back.body.data("blob"), (Data{0, 1, 0xff}));
  // The send right leaves the dictionary here and closes with port. The fstat check shows that a
  // live descriptor came through, not just a number.
  ScopedFd port = back.body.takeSendRight("port");
  EXPECT_TRUE(port.valid() && IsOpen(port.get()));
}

TEST(ZelqCodec, TypesNeverReadAcross) {
  Frame frame;
  frame.body.setUint64("message", 9);
  frame.body.setInt64("pid", 1);
  frame.body.setBool("callback", true);
  // The values would fit the types asked for below, 9 as an int64 and 1 as a uint64, so it is the
  // stored type and not the range that makes the reads come back empty.
  Frame back = RoundTrip(frame);
  EXPECT_FALSE(back.body.int64("message").has_value());
  EXPECT_FALSE(back.body.uint64("pid").has_value());
  EXPECT_FALSE(back.body.int64("callback").has_value());
  EXPECT_EQ(back.body.string("pid"), nullptr);
  EXPECT_FALSE(back.body.getBool("absent").has_value());
}

TEST(ZelqCodec, EncodeRefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    std::function<void(Dictionary&)> fill;
    int error;
  };
  // Bad content gives EINVAL and excess gives EMSGSIZE. The length 3 keeps the NUL inside the
  // string; without it the string would end at "a" and be valid. The blob alone is kMaxFrameBytes
  // long, so header and key push the frame over the limit.
  const Case cases[] = {
      {"empty key", [](Dictionary& d) { d.setInt64("", 1); }, EINVAL},
      {"key too long", [](Dictionary& d) { d.setInt64(std::string(256, 'k'), 1); }, EINVAL},
      {"NUL in key", [](Dictionary& d) { d.setInt64(std::string("a\0b", 3), 1); }, EINVAL},
      {"NUL in string", [](Dictionary& d) { d.setString("s", std::string("a\0b", 3)); }, EINVAL},
      {"invalid send right", [](Dictionary& d) { d.setSendRight("port", ScopedFd()); }, EINVAL},
      {"frame too big", [](Dictionary& d) { d.setData("blob", Data(kMaxFrameBytes)); }, EMSGSIZE},
      {"too many entries",
       [](Dictionary& d) {
         // Counting up to and including the limit makes one entry too many, and the number in the
         // key keeps the keys distinct.
         for (std::size_t i = 0; i <= kMaxFrameEntries; ++i) d.setBool("k" + std::to_string(i), true);
       },
       EMSGSIZE},
      {"too many descriptors",
       [](Dictionary& d) {
         for (std::size_t i = 0; i <= kMaxFrameDescriptors; ++i)
           d.setSendRight("p" + std::to_string(i), OpenNull());
       },
       EMSGSIZE},
  };
  for (const Case& c : cases) {
    Frame frame;
    c.fill(frame.body);
    StatusOr<EncodedFrame> encoded = EncodeFrame(frame);
    ASSERT_FALSE(encoded.ok()) << c.name;
    EXPECT_EQ(encoded.status().error(), c.error) << c.name;
  }
}

// A valid frame's bytes, to be broken one way per case.
std::vector<std::uint8_t> Bytes(const Dictionary& body, std::uint8_t flags = 0) {
  Frame frame;
  frame.flags = flags;
  // Copies int64 and bool entries alone; a value of another type would be left out of the frame
  // without an error.
  for (const auto& [key, value] : body.entries()) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) frame.body.setInt64(key, *i);
    if (const auto* b = std::get_if<bool>(&value)) frame.body.setBool(key, *b);
  }
  return EncodeFrame(frame)->bytes;
}

// Four bytes of magic, one of flags, eight each for serial and reply-to and two for the count make
// 23. So the cases patch the flags at 4 and the count at 21, and the first entry starts at
// kHeader.
constexpr std::size_t kHeader = 23;

// Works on its own copy, so the valid bytes stay whole for the next case. The index must lie
// inside the bytes.
std::vector<std::uint8_t> Patched(std::vector<std::uint8_t> bytes, std::size_t at, int value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  return bytes;
}  // magic, flags, serial, reply-to, count

TEST(ZelqCodec, MalformedFramesDecodeToNothingAndCloseTheirDescriptors) {
  Dictionary one;
  one.setInt64("pid", 7);
  // One-letter keys make the offsets simple. Changing the byte at kHeader + 2 turns "a" into "b",
  // so the first key equals the second, and equal keys count as out of order. The last byte of the
  // frame is the value of "b".
  Dictionary two;
  two.setBool("a", true);
  two.setBool("b", true);
  const std::vector<std::uint8_t> valid = Bytes(one);
  // A frame with one send right at index 0, its payload last.
  Frame withRight;
  withRight.body.setSendRight("port", OpenNull());
  const std::vector<std::uint8_t> rightBytes = EncodeFrame(withRight)->bytes;

  // An entry starts with its tag at kHeader, then one byte of key length, then the key. "pid"
  // fills kHeader + 2 to kHeader + 4, so its value length starts at kHeader + 5.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    std::size_t descriptors;
  };
  const Case cases[] = {
      {"empty", [] { return std::vector<std::uint8_t>{}; }, 0},
      {"header cut", [&] { return std::vector<std::uint8_t>(valid.begin(), valid.begin() + kHeader - 1); },
       0},
      {"bad magic", [&] { return Patched(valid, 0, valid[0] ^ 1); }, 0},
      {"unknown flag", [&] { return Patched(valid, 4, 0x80); }, 0},
      {"count beyond entries", [&] { return Patched(valid, 21, 2); }, 0},
      {"unknown tag", [&] { return Patched(valid, kHeader, 7); }, 0},
      {"zero key length", [&] { return Patched(valid, kHeader + 1, 0); }, 0},
      {"value length past end", [&] { return Patched(valid, kHeader + 5, 9); }, 0},
      {"trailing byte",
       [&] {
         auto b = valid;
         b.push_back(0);
         return b;
       },
       0},
      {"int64 of four bytes",
       [&] {
         auto b = valid;
         // The length drops from 8 to 4 and four bytes of the value go with it, so the frame is
         // consistent in itself and just the size is wrong for an int64.
         b[kHeader + 5] = 4;
         b.resize(b.size() - 4);
         return b;
       },
       0},
      {"bool of value 2", [&] { return Patched(Bytes(two), Bytes(two).size() - 1, 2); }, 0},
      {"keys out of order", [&] { return Patched(Bytes(two), kHeader + 2, 'b'); }, 0},
      {"send right without descriptor", [&] { return rightBytes; }, 0},
      {"descriptor without send right", [&] { return valid; }, 1},
      {"send right index out of range", [&] { return Patched(rightBytes, rightBytes.size() - 4, 1); }, 1},
      {"too many descriptors", [&] { return valid; }, kMaxFrameDescriptors + 1},
  };
  for (const Case& c : cases) {
    std::vector<ScopedFd> descriptors;
    // The numbers are noted before the descriptors are moved away, so that each can be checked for
    // closure after the failed decode.
    std::vector<int> raw;
    for (std::size_t i = 0; i < c.descriptors; ++i) {
      descriptors.push_back(OpenNull());
      raw.push_back(descriptors.back().get());
    }
    std::vector<std::uint8_t> bytes = c.bytes();
    StatusOr<Frame> frame = DecodeFrame(bytes, std::move(descriptors));
    ASSERT_FALSE(frame.ok()) << c.name;
    EXPECT_EQ(frame.status().error(), EBADMSG) << c.name;
    for (int fd : raw) EXPECT_FALSE(IsOpen(fd)) << c.name << ": descriptor " << fd << " left open";
  }
}

}  // namespace
}  // namespace zelq
