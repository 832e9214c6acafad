#include "core/Utf8StreamDecoder.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes allowed after a lead byte, as the well-formed sequences of the
// standard give them: the second byte's range depends on the lead (no
// overlong forms, no surrogates, nothing above U+10FFFF); later ones are
// plain continuation bytes.
struct LeadRule {
  std::uint8_t firstLead;
  std::uint8_t lastLead;
  std::size_t length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

constexpr LeadRule kLeadRules[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const LeadRule* RuleFor(std::uint8_t lead) {
  for (const LeadRule& rule : kLeadRules) {
    if (lead >= rule.firstLead && lead <= rule.lastLead) return &rule;
  }
  return nullptr;
}

bool Continues(const LeadRule& rule, std::size_t index, std::uint8_t byte) {
  if (index == 1) return byte >= rule.secondLow && byte <= rule.secondHigh;
  return byte >= 0x80 && byte <= 0xBF;
}

// What starts text: a well-formed sequence of length bytes, the first
// length bytes of one cut off by the end (complete false), or a malformed
// start of length bytes (valid false) that stands as one U+FFFD.
struct Sequence {
  std::size_t length = 0;
  bool complete = true;
  bool valid = true;
};

Sequence SequenceAt(std::string_view text) {
  const LeadRule* rule = RuleFor(static_cast<std::uint8_t>(text[0]));
  if (rule == nullptr) return {1, true, false};
  for (std::size_t i = 1; i < rule->length; ++i) {
    if (i == text.size()) return {i, false, true};
    if (!Continues(*rule, i, static_cast<std::uint8_t>(text[i]))) return {i, true, false};
  }
  return {rule->length, true, true};
}

}  // namespace

void Utf8StreamDecoder::decode(std::string_view piece, std::string& out) {
  std::string joined;
  std::string_view text = piece;
  if (!pending_.empty()) {
    joined = pending_ + std::string(piece);
    text = joined;
    pending_.clear();
  }
  std::size_t at = 0;
  while (at < text.size()) {
    auto byte = static_cast<std::uint8_t>(text[at]);
    if (byte == 0) {
      out += "\\0";
      ++at;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++at;
    } else {
      Sequence sequence = SequenceAt(text.substr(at));
      if (!sequence.complete) {
        pending_.assign(text.substr(at));
        return;
      }
      out += sequence.valid ? text.substr(at, sequence.length) : kReplacement;
      at += sequence.length;
    }
  }
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (!pending_.empty()) out += kReplacement;
  pending_.clear();
}
