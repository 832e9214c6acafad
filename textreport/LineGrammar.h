// The line grammar of the text reports halvork writes: the header lines, the
// four line patterns in their full and condensed forms, and the reading of
// the values their named groups carry.
//
// Every line is outside input. A line whose bytes are not UTF-8 matches no
// pattern, and every match runs under a work bound: the lazy groups of the
// frame pattern backtrack badly on long hostile lines, and a line that hits
// the bound matches nothing.
#pragma once

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace textreport {

inline constexpr std::string_view kVersionPrefix = "Report Version:";
inline constexpr std::string_view kCondensedVariantPrefix = "Report Variant:   condensed";
inline constexpr std::string_view kBinaryImagesMarker = "Binary Images:";

// All offsets and addresses use this for "none".
inline constexpr std::uint64_t kNone = ~std::uint64_t{0};

enum class Group : std::uint8_t {
  kIndentWhitespace,
  kKernelDot,
  kCountAndWhitespace,
  kCount,
  kOffsetIntoUnknownSymbol,
  kSymbolName,
  kOffsetIntoSymbol,
  kSourceFilepath,
  kSourceLineNumber,
  kSourceColumnNumber,
  kBinaryUuid,
  kBinaryName,
  kOffsetIntoBinary,
  kAddress,
  kStateInfo,
  kStartIndex,
  kEndIndex,
  kIndentCount,
  kBinaryIndex,
  kAngleBracketContents,
  kOtherInfo,
  kStartAddress,
  kEndAddress,
  kBundleIdentifier,
  kName,
  kVersion,
  kSegmentName,
  kBinaryPath,
  kWhitespace,
  kGroupCount,
};

enum class PatternKind : std::uint8_t { kFrame, kNonFrame, kLoadInfo, kUuid, kPatternCount };

// Which of the four patterns a line matched first; kOther for none.
enum class LineKind : std::uint8_t { kFrame, kNonFrame, kLoadInfo, kUuid, kOther };

// The pattern texts, exactly as the reports are read; exposed for tests.
const char* PatternText(PatternKind kind, bool condensed);

// The four patterns of one variant (case-insensitive), each compiled when a
// match first needs it: full frame lines mostly never do, and compiling is a
// noticeable part of a short parse. Shared by every LineMatcher of the parse,
// on the parse's thread.
class ReportPatterns {
 public:
  explicit ReportPatterns(bool condensed);
  bool condensed() const { return condensed_; }
  // Aborts through the assertion path when the pattern does not compile (the
  // texts are the program's own).
  const icu::RegexPattern& pattern(PatternKind kind) const {
    const int k = static_cast<int>(kind);
    if (!patterns_[k]) compile(k);
    return *patterns_[k];
  }
  // The group number of a named group in a pattern, -1 when it has none.
  int32_t groupNumber(PatternKind kind, Group group) const {
    (void)pattern(kind);
    return groups_[static_cast<int>(kind)][static_cast<int>(group)];
  }

 private:
  void compile(int k) const;

  bool condensed_;
  mutable std::array<std::unique_ptr<icu::RegexPattern>, 4> patterns_;
  mutable std::array<std::array<int32_t, static_cast<int>(Group::kGroupCount)>, 4> groups_{};
};

// Matches one line at a time against the patterns. A match stays readable
// until the next setLine. Each reader of lines that may run while another
// match is still needed (the look-aheads) has a matcher of its own.
class LineMatcher {
 public:
  // Units of ICU's match engine (about ten thousand steps each).
  static constexpr int32_t kTimeLimit = 400;

  explicit LineMatcher(const ReportPatterns& patterns);

  // Takes a copy of the line; false when it is not valid UTF-8 (it then
  // matches nothing).
  bool setLine(std::string_view line);
  // Whether full frame and image lines are first read without the engine (the default);
  // the differential tests turn it off to get the engine's own answer.
  void setUseRecogniser(bool use) { useRecogniser_ = use; }
  const std::string& line() const { return line_; }

  // Whether the whole line matches; a match that hits the work bound does not.
  bool matches(PatternKind kind);
  // The first of frame, non-frame, image and UUID patterns that matches.
  // imageLine: this very line was seen to match the image pattern already
  // (the image lists are read ahead), so that match is not run again; the
  // image groups are then not read.
  LineKind classify(bool imageLine = false);
  // Whether the last match attempt stopped at the work bound.
  bool hitBound() const { return hitBound_; }

  // Groups of the last successful match (asked several times of every
  // frame line, so inline).
  bool has(Group group) const {
    int32_t start = 0, end = 0;
    return range(group, start, end);
  }
  // Length in characters; -1 when absent.
  int32_t length(Group group) const;
  // The group's text (UTF-8); empty when absent.
  std::string text(Group group) const;
  std::optional<std::string> optText(Group group) const;
  // The same text without a string made for it on an ASCII line (the bytes
  // of the line, valid until the next setLine); any other line's text is
  // made into scratch, which the view then shows.
  std::optional<std::string_view> optView(Group group, std::string& scratch) const;
  // Digit-only groups in base 10, hexadecimal ones (an optional "0x") in
  // base 16; 0 when absent. Too many digits keep the low bits.
  std::uint64_t decimal(Group group) const;
  std::uint64_t hex(Group group) const;

 private:
  using Ranges = std::array<std::pair<int32_t, int32_t>, static_cast<int>(Group::kGroupCount)>;
  static constexpr std::size_t kRememberedImageLines = 4096;

  bool range(Group group, int32_t& start, int32_t& end) const {
    if (current_ < 0) return false;
    std::tie(start, end) = ranges_[static_cast<int>(group)];
    return start >= 0;
  }
  std::uint64_t number(Group group, int base) const;
  // The engine's copy of an ASCII line is made only when the engine runs.
  void needText();
  icu::RegexMatcher& engine(int k);

  const ReportPatterns& patterns_;
  std::array<std::unique_ptr<icu::RegexMatcher>, 4> matchers_;
  std::string line_;
  icu::UnicodeString text_;
  bool valid_ = false;
  bool ascii_ = false;
  bool hitBound_ = false;
  bool textReady_ = false;
  bool useRecogniser_ = true;
  int current_ = -1;  // pattern of the last successful match
  // Where each group of the last match lies (start -1: absent), read once
  // from the engine when the match succeeds.
  Ranges ranges_{};
  // Image lines already matched, with their groups (none: no match).
  std::unordered_map<std::string, std::optional<Ranges>> imageLines_;
};

// Digits in the given base (16 also skips a leading "0x"), keeping the low 64
// bits; reading stops at the first character that does not fit.
std::uint64_t ParseUnsigned(std::string_view text, int base);

// The number on a version line after its prefix, as strtol reads it with
// automatic base detection; 0 when there is none.
long long VersionNumber(std::string_view line);

// The condensed state word as words.
std::string DecodeStateWord(std::uint64_t word);

// The depth of a call-tree line; -1 when the line has no depth group. May be
// negative for a line indented less than the tree's first column.
std::int64_t IndentLevelForMatch(const LineMatcher& match, bool condensed, int initialIndent,
                                 int incrementalIndent);

// A call-tree non-frame line taken apart. indentLevel and whitespaceLength
// keep the caller's presets when the line does not give them.
struct NonFrameLine {
  std::int64_t indentLevel = -1;
  int whitespaceLength = -1;
  bool isKernel = false;
  std::int64_t count = -1;
  int countAndWhitespaceLength = -1;
  std::optional<std::string> angleBracketContents;
  std::optional<std::string> stateInfo;
  std::int64_t startIndex = 0;
  std::int64_t endIndex = 0;
};
void ParseCallTreeNonFrameLine(const LineMatcher& match, bool condensed, int initialIndent,
                               int incrementalIndent, NonFrameLine& out);

// The sample index range of a full call-tree line: one number N is N to N.
void SampleRangeForMatch(const LineMatcher& match, std::int64_t& startIndex, std::int64_t& endIndex);

// A count as the grammar keeps it: the low 32 bits, signed.
inline std::int64_t CountValue(std::uint64_t raw) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
}

}  // namespace textreport
