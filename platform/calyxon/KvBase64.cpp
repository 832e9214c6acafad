/*
 * Converts bytes to padded base64 text and back, four characters for three bytes, through a 24-bit
 * group. The encoder indexes the alphabet directly, and the decoder uses a reverse table computed
 * from that same alphabet. Decoding stops at the first fault, and its failures go through one
 * helper that empties the output.
 */
#include "platform/calyxon/KvBase64.h"

#include <array>
#include <cerrno>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Characters outside the alphabet, '=' included, keep kInvalid, which cannot collide with a real
// value because those end at 63.
constexpr std::array<std::uint8_t, 256> MakeValues() {
  std::array<std::uint8_t, 256> values{};
  values.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = MakeValues();

Status BadAt(std::size_t offset, std::vector<std::uint8_t>& out) {
  out.clear();
  return Status::Error("decode base64", "at offset " + std::to_string(offset), EBADMSG);
}

}  // namespace

std::string KvBase64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(KvBase64EncodedSize(bytes.size()));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 0x3F];
  }
  std::size_t left = bytes.size() - i;
  // The missing low bytes count as zero bits: "M" alone gives "TQ==" and "Ma" gives "TWE=".
  if (left > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text += kAlphabet[(group >> 18) & 0x3F];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

Status KvBase64Decode(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return BadAt(text.size(), out);
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" or "xxx=".
    std::size_t data = 4;
    // A '=' anywhere else still counts as data and fails the table look-up below, as in "x=y=".
    if (last && text[i + 3] == '=') data = text[i + 2] == '=' ? 2 : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t value = 0;
      if (k < data) {
        value = kValues[static_cast<unsigned char>(text[i + k])];
        if (value == kInvalid) return BadAt(i + k, out);
      }
      // Padding shifts in zeros, so the first byte is at bits 16 to 23 however many characters
      // carry data.
      group = (group << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (data >= 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (data == 4) out.push_back(static_cast<std::uint8_t>(group));
    // Bits that no byte takes must be zero, or two texts would mean one thing.
    std::uint32_t unused = data == 2 ? group & 0xFFFF : data == 3 ? group & 0xFF : 0;
    // "TR==" makes the group 0x4D1000: its byte is 0x4D, as for "TQ==", but the low 16 bits are
    // 0x1000, so it is refused at offset 1, the last data character.
    if (unused != 0) return BadAt(i + data - 1, out);
  }
  return Status::Ok();
}
