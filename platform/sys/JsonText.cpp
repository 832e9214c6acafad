/*
 * Turns arbitrary bytes and numbers into JSON text appended to a caller's string. AppendJsonString
 * walks its input one UTF-8 sequence at a time, asking Utf8SequenceLength how far to step, so its
 * position sits either on a sequence start or on a byte to be replaced. Numbers bypass that walk,
 * since their digits need no escaping.
 */
#include "platform/sys/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace sys {

namespace {

// Well-formed UTF-8 by its lead byte: how long the sequence is and the range
// its second byte must lie in, which is what rules out overlong forms,
// surrogates and code points beyond U+10FFFF. Later bytes are 0x80-0xBF.
struct Utf8Lead {
  unsigned char first;
  unsigned char last;
  std::size_t length;
  unsigned char secondLow;
  unsigned char secondHigh;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0x00, 0x7F, 1, 0x00, 0x00}, {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  for (const Utf8Lead& lead : kUtf8Leads) {
    if (!InRange(byteAt(0), lead.first, lead.last)) continue;
    // Comes before any later byte is read, so a sequence cut off by the end of text never indexes
    // past it.
    if (text.size() - at < lead.length) return 0;
    // E0 80 80 fails here: 0x80 lies below the 0xA0 this lead asks for, so the overlong form gives
    // 0.
    if (lead.length > 1 && !InRange(byteAt(1), lead.secondLow, lead.secondHigh)) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
      if (!InRange(byteAt(k), 0x80, 0xBF)) return 0;
    }
    return lead.length;
  }
  return 0;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      out += kReplacementCharacter;
      // Steps a single byte, not the length the lead promised, so a valid character right after a
      // broken lead survives: C3 41 becomes U+FFFD and then A.
      ++at;
      continue;
    }
    auto byte = static_cast<unsigned char>(text[at]);
    if (length == 1 && (byte < 0x20 || byte == 0x7F)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      if (byte == '"' || byte == '\\') out += '\\';
      out += text.substr(at, length);
    }
    at += length;
  }
  out += '"';
}

void AppendJsonNumber(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

void AppendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::string_view written(
      text, static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text));
  out += written;
  // to_chars writes 10.0 as 10, which would read back as an integer; 1e+21 already has its
  // exponent.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace sys
