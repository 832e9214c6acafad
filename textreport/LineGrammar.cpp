/*
 * Sorts report lines into frame, non-frame, image and UUID lines and reads the values out of their
 * named groups. A line goes in through setLine; matches then tries a hand-written recogniser or
 * cheap character tests before ICU runs, and stores where each group lies in ranges_. The
 * accessors cut text and numbers from those positions, so they mean something only after a
 * successful match and before the next attempt. The free functions at the end build on the
 * accessors to give depths, sample ranges and whole non-frame lines, in the full or the condensed
 * form.
 */
#include "textreport/LineGrammar.h"

#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "core/Assert.h"
#include "textreport/FrameLineRecogniser.h"

namespace textreport {
namespace {

// Indexed by PatternKind, so the order must follow that enum. In the first two patterns kernelDot
// lies inside indentWhitespace, so the measured indent includes the mark's column.
const char* const kFullPatterns[4] = {
    R"(^(?<indentWhitespace> +(?<kernelDot>\*)?)(?<countAndWhitespace>(?<count>\d+)\s+)(?:\?\?\?(?:\s+\+\s+(?<offsetIntoUnknownSymbol>\d+))?|(?<symbolName>.*?)\s+\+\s+(?<offsetIntoSymbol>\d+))(?:\s+\((?:(?<sourceFilepath>.+?)(?::(?<sourceLineNumber>\d+)(?:[:\.,](?<sourceColumnNumber>\d+))?)?\s+in\s+)?(?:<(?<binaryUuid>[\dabcdef\-]{32,36})>|(?<binaryName>.+?))\s+\+\s+(?<offsetIntoBinary>\d+)\))?(?:\s+\[(?<address>(?:0x)?[\dabcdef]+)\])?(?:\s+\((?<stateInfo>.+?)\))?(?:\s+(?<startIndex>\d+)(?:\s*-\s*(?<endIndex>\d+))?)?$)",
    R"(^(?<indentWhitespace> +(?<kernelDot>\*)?)(?<countAndWhitespace>(?<count>\d+)\s+)?<(?<angleBracketContents>.*)>(?:\s+\((?<stateInfo>.+?)\))?(?:\s+(?<startIndex>\d+)(?:\s*-\s*(?<endIndex>\d+))?)?$)",
    R"(^\s*(?<kernelDot>\*)?(?:(?<startAddress>(?:0x)?[\dabcdef]+)|\?\?\?)\s*\-\s*(?:(?<endAddress>(?:0x)?[\dabcdef]+)|\?\?\?)\s*(?:\?\?\?|(?<bundleIdentifier>\S+\.\S+\.\S+)|(?<name>.+?\b))\s+(?<version>(?:\d[\S]*?)?(?:\s*\(\S+?\)))?\s*<(?<binaryUuid>[\dabcdef\-]{32,36})>(?<segmentName>\S+?)?(?:\s+(?<binaryPath>.+?)?)?$)",
    R"(^UUID:(?<whitespace>\s*)(?:<?(?<binaryUuid>[\dabcdef\-]{32,36})>?|(?<binaryIndex>\d+))$)",
};

// The same order as the full patterns. Depth is a written number here instead of a run of blanks,
// so there is no indentWhitespace group, and code that asks for it gets "absent".
const char* const kCondensedPatterns[4] = {
    R"(^(?<indentCount>\d+)(?<kernelDot>\*)?\s+(?<count>\d+)\s+(?:(?<binaryIndex>\d+)\s+\+\s+(?<offsetIntoBinary>\d+)|\?\?\?)$)",
    R"(^(?<indentCount>\d+)(?<kernelDot>\*)?\s+(?<count>\d+)\s+(?:state\s+(?<stateInfo>(?:0x)?[\dabcdef]+)|<(?<angleBracketContents>.*)>|(?<otherInfo>[^<\s\d].*))$)",
    R"(^(?<binaryIndex>\d+)\t(?<kernelDot>\*)?(?<bundleIdentifier>\S+)?\t(?<version>.+?)?\t<(?<binaryUuid>[\dabcdef\-]{32,36})>\t(?<segmentName>\S+?)?\t(?<binaryPath>.+?)?$)",
    R"(^UUID:(?<whitespace>\s*)(?:<?(?<binaryUuid>[\dabcdef\-]{32,36})>?|(?<binaryIndex>\d+))$)",
};

const char* const kPatternNames[4] = {"CallTreeFrameLineRegex", "CallTreeNonFrameLineRegex",
                                      "LoadInfoLineRegex", "UUIDLineRegex"};

// Must stay in the order of Group: compile looks up entry g and files the answer under Group(g),
// so a swapped pair would silently exchange two values.
const char* const kGroupNames[static_cast<int>(Group::kGroupCount)] = {
    "indentWhitespace",
    "kernelDot",
    "countAndWhitespace",
    "count",
    "offsetIntoUnknownSymbol",
    "symbolName",
    "offsetIntoSymbol",
    "sourceFilepath",
    "sourceLineNumber",
    "sourceColumnNumber",
    "binaryUuid",
    "binaryName",
    "offsetIntoBinary",
    "address",
    "stateInfo",
    "startIndex",
    "endIndex",
    "indentCount",
    "binaryIndex",
    "angleBracketContents",
    "otherInfo",
    "startAddress",
    "endAddress",
    "bundleIdentifier",
    "name",
    "version",
    "segmentName",
    "binaryPath",
    "whitespace",
};

// The value of each byte as a digit, 99 for none: addresses are the longest
// numbers a report holds, several on every frame line.
constexpr std::array<std::uint8_t, 256> MakeDigitValues() {
  std::array<std::uint8_t, 256> values{};
  // 99 is above every base in use, so a single "digit >= base" test rejects both non-digits and
  // digits too large for the base.
  for (auto& value : values) value = 99;
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    values[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::uint8_t>(c - 'a' + 10);
  }
  return values;
}
constexpr std::array<std::uint8_t, 256> kDigitValues = MakeDigitValues();

unsigned DigitValue(char c) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return kDigitValues[static_cast<unsigned char>(c)];
}

// Indexed by three-bit fields of the state word, which is why there are exactly eight entries.
const char* const kQosNames[8] = {
    "Thread QoS Unknown",        "Thread QoS Maintenance",      "Thread QoS Background",
    "Thread QoS Utility",        "Thread QoS Default",          "Thread QoS Unspecified",
    "Thread QoS User Initiated", "Thread QoS User Interactive",
};

bool IsPrintableAsciiNonBlank(char c) {
  // Bytes of a non-ASCII character give false whether char is signed or not, so such lines go on
  // to the engine, whose \d and \s know more than ASCII.
  return c > 0x20 && c < 0x7f;
}

// The full non-frame pattern needs, after its blanks and mark, either "<" or
// a count followed by white space; an ASCII character there that is neither
// (an image line's "0x...", a frame's symbol) fails it in every way the
// engine could try. Anything else is left to the engine.
bool MayBeNonFrameLine(std::string_view line) {
  // For example, "  12 <x>" stops at the blank after 12 and may match, while "  0x10 - 0x20 <...>"
  // stops at the "x" after 0 and is ruled out without running the engine.
  if (line.find('<') == std::string_view::npos) return false;
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  if (line[i] == '*') ++i;
  if (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i == line.size() || !IsPrintableAsciiNonBlank(line[i]);
  }
  return i == line.size() || line[i] == '<' || !IsPrintableAsciiNonBlank(line[i]);
}

}  // namespace

const char* PatternText(PatternKind kind, bool condensed) {
  return (condensed ? kCondensedPatterns : kFullPatterns)[static_cast<int>(kind)];
}

ReportPatterns::ReportPatterns(bool condensed) : condensed_(condensed) {}

// Const because pattern() calls it on first use; it fills only the mutable caches. Both the
// pattern and its row of group numbers are set here, so groupNumber has to go through pattern()
// first.
void ReportPatterns::compile(int k) const {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  patterns_[k].reset(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(PatternText(PatternKind(k), condensed_)),
                                 UREGEX_CASE_INSENSITIVE, parseError, status));
  if (U_FAILURE(status) || !patterns_[k]) {
    HV_ASSERT_FAIL(-1, "%s: Unable to compile regex %s: %s", "regex", kPatternNames[k], u_errorName(status));
  }
  for (int g = 0; g < static_cast<int>(Group::kGroupCount); ++g) {
    // A fresh status for each name: a name this pattern lacks is reported as an error, and ICU
    // calls do nothing once handed a failed status, so a shared one would lose the groups after
    // it.
    UErrorCode groupStatus = U_ZERO_ERROR;
    int32_t number = patterns_[k]->groupNumberFromName(kGroupNames[g], -1, groupStatus);
    groups_[k][g] = U_SUCCESS(groupStatus) ? number : -1;
  }
}

// Only a reference is kept, so the patterns must outlive the matcher.
LineMatcher::LineMatcher(const ReportPatterns& patterns) : patterns_(patterns) {}

icu::RegexMatcher& LineMatcher::engine(int k) {
  // One matcher per pattern is made on first use and then reused for later lines by resetting its
  // text. The limits belong to the matcher and therefore need setting only once.
  if (!matchers_[k]) {
    UErrorCode status = U_ZERO_ERROR;
    matchers_[k].reset(patterns_.pattern(PatternKind(k)).matcher(status));
    HV_ASSERT(U_SUCCESS(status) && matchers_[k], "%s: Unable to make a matcher for %s", "matcher",
              kPatternNames[k]);
    status = U_ZERO_ERROR;
    matchers_[k]->setTimeLimit(kTimeLimit, status);
    // The backtracking stack is capped at one mebibyte. Passing either limit makes the match end
    // with an error status, which matches() turns into hitBound_.
    matchers_[k]->setStackLimit(1 << 20, status);
  }
  return *matchers_[k];
}

namespace {

// Eight bytes at a time: a line is mostly ASCII, and this runs on every one.
bool IsAscii(std::string_view text) {
  // The top bit of each of the eight bytes; in ASCII it is clear, so one AND tests the whole word.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because the text need not be aligned for a
    // 64-bit load.
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// UTF-8 to the engine's UTF-16 in one pass that also checks the bytes: an
// ill-formed sequence fails the conversion instead of becoming a replacement
// character.
bool ToEngineText(const std::string& line, icu::UnicodeString& text, int32_t& length) {
  // UTF-16 never takes more units than UTF-8 takes bytes, so the line's size is enough, with one
  // more for the terminator.
  int32_t capacity = static_cast<int32_t>(line.size()) + 1;
  UChar* buffer = text.getBuffer(capacity);
  if (buffer == nullptr) return false;
  length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buffer, capacity, &length, line.data(), static_cast<int32_t>(line.size()), U_SENTINEL,
                       nullptr, &status);
  // The string cannot be used while its buffer is open, so the buffer is released on failure too,
  // with length 0.
  text.releaseBuffer(U_SUCCESS(status) ? length : 0);
  return U_SUCCESS(status);
}

}  // namespace

bool LineMatcher::setLine(std::string_view line) {
  line_.assign(line.data(), line.size());
  // With current_ negative, range() reports each group as absent, so positions left in ranges_
  // from an earlier line cannot be read against this one.
  current_ = -1;
  hitBound_ = false;
  valid_ = false;
  textReady_ = false;
  // Positions are int32_t throughout; this bound also keeps the casts and the "+ 1" in
  // ToEngineText from overflowing.
  if (line.size() > static_cast<std::size_t>(INT32_MAX / 2)) return false;
  ascii_ = IsAscii(line_);
  // Only a non-ASCII line is converted at once, because its validity must be known now. An ASCII
  // line waits for needText, and often the engine is never needed.
  if (!ascii_) {
    int32_t length = 0;
    if (!ToEngineText(line_, text_, length)) return false;
    textReady_ = true;
  }
  valid_ = true;
  return true;
}

void LineMatcher::needText() {
  if (textReady_) return;
  int32_t length = 0;
  (void)ToEngineText(line_, text_, length);  // ASCII always converts
  textReady_ = true;
}

bool LineMatcher::matches(PatternKind kind) {
  // Each attempt discards the previous match, even if this one fails. A caller that needs groups
  // from an earlier pattern must read them before trying the next.
  current_ = -1;
  hitBound_ = false;
  if (!valid_) return false;
  int k = static_cast<int>(kind);
  if (kind == PatternKind::kFrame && !patterns_.condensed() && useRecogniser_) {
    // The recogniser fills ranges_ itself. Its yes and no are both final here; only kUnsure goes
    // on to the engine.
    switch (RecogniseFullFrameLine(line_, ranges_)) {
      case Recognised::kMatch:
        current_ = k;
        return true;
      case Recognised::kNoMatch:
        return false;
      case Recognised::kUnsure:
        break;
    }
  }
  // Cheap tests of what every match needs, so most lines try one pattern only.
  if (!patterns_.condensed()) {
    // Both full patterns begin with at least one blank, so any other first character settles the
    // answer.
    if ((kind == PatternKind::kFrame || kind == PatternKind::kNonFrame) &&
        (line_.empty() || line_[0] != ' ')) {
      return false;
    }
    if (kind == PatternKind::kNonFrame && !MayBeNonFrameLine(line_)) return false;
  } else if ((kind == PatternKind::kFrame || kind == PatternKind::kNonFrame ||
              kind == PatternKind::kLoadInfo) &&
             (line_.empty() ||
              (static_cast<unsigned char>(line_[0]) < 0x80 && (line_[0] < '0' || line_[0] > '9')))) {
    // These condensed patterns begin with \d+. A first byte of 0x80 or more is let through, since
    // \d also accepts digits of other scripts.
    return false;
  }
  if (kind == PatternKind::kLoadInfo && line_.find('<') == std::string::npos) return false;
  // Unlike the frame case, only a match is taken from the recogniser; any other answer still goes
  // to the remembered lines and the engine.
  if (kind == PatternKind::kLoadInfo && !patterns_.condensed() && useRecogniser_ &&
      RecogniseFullImageLine(line_, ranges_) == Recognised::kMatch) {
    current_ = k;
    return true;
  }
  if (kind == PatternKind::kUuid && (line_.size() < 5 || (line_[0] != 'U' && line_[0] != 'u'))) return false;

  // Every process section lists the kernel and the same libraries again:
  // an image line seen before has its answer kept.
  const bool remember = kind == PatternKind::kLoadInfo;
  if (remember) {
    auto seen = imageLines_.find(line_);
    if (seen != imageLines_.end()) {
      // An empty entry records that the line was tried and did not match, which saves the failed
      // run as well.
      if (!seen->second) return false;
      ranges_ = *seen->second;
      current_ = k;
      return true;
    }
  }
  needText();
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher& matcher = engine(k);
  // The matcher refers to text_ without copying it, so text_ must not change until the group
  // positions have been read below.
  matcher.reset(text_);
  bool matched = matcher.matches(status);
  // Returns before the remembering step, so a line that ran into the bound is not stored as a
  // plain "no match".
  if (U_FAILURE(status)) {
    hitBound_ = true;
    return false;
  }
  if (matched) {
    current_ = k;
    for (int g = 0; g < static_cast<int>(Group::kGroupCount); ++g) {
      int32_t number = patterns_.groupNumber(kind, Group(g));
      UErrorCode groupStatus = U_ZERO_ERROR;
      // ICU gives -1 for a group that exists but took no part in the match, so it looks the same
      // as one the pattern lacks. Positions count UTF-16 units, which on an ASCII line are also
      // byte offsets into line_; the accessors rely on that.
      int32_t start = number < 0 ? -1 : matcher.start(number, groupStatus);
      int32_t end = number < 0 ? -1 : matcher.end(number, groupStatus);
      ranges_[g] = U_SUCCESS(groupStatus) ? std::make_pair(start, end) : std::make_pair(-1, -1);
    }
  }
  if (remember) {
    // The whole store is dropped when full, which bounds memory without tracking use; the lines
    // still in use are matched once more and come back.
    if (imageLines_.size() >= kRememberedImageLines) imageLines_.clear();
    imageLines_.emplace(line_, matched ? std::optional<Ranges>(ranges_) : std::nullopt);
  }
  return matched;
}

LineKind LineMatcher::classify(bool imageLine) {
  // The first match wins, and LineKind(k) works because both enums list the four kinds in the same
  // order.
  for (int k = 0; k < 4; ++k) {
    if (imageLine && PatternKind(k) == PatternKind::kLoadInfo) {
      // The frame and non-frame patterns have been tried by now, so the hint spares only the image
      // match. No groups are offered, because none were read for this line.
      current_ = -1;
      return LineKind::kLoadInfo;
    }
    if (matches(PatternKind(k))) return LineKind(k);
    // Stops instead of trying the remaining patterns, so a line that ran into the bound is not
    // given another kind by a later one.
    if (hitBound_) return LineKind::kOther;
  }
  return LineKind::kOther;
}

int32_t LineMatcher::length(Group group) const {
  int32_t start = 0, end = 0;
  if (!range(group, start, end)) return -1;
  // Counts code points, so a character outside the basic plane, two UTF-16 units, is one column of
  // indent or text.
  return ascii_ ? end - start : text_.countChar32(start, end - start);
}

std::string LineMatcher::text(Group group) const {
  int32_t start = 0, end = 0;
  if (!range(group, start, end)) return {};
  if (ascii_) return line_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  std::string out;
  text_.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::optional<std::string> LineMatcher::optText(Group group) const {
  // Keeps an absent group apart from one that matched no characters, which text() alone returns as
  // the same empty string.
  if (!has(group)) return std::nullopt;
  return text(group);
}

std::optional<std::string_view> LineMatcher::optView(Group group, std::string& scratch) const {
  int32_t start = 0, end = 0;
  if (!range(group, start, end)) return std::nullopt;
  if (ascii_)
    return std::string_view(line_).substr(static_cast<std::size_t>(start),
                                          static_cast<std::size_t>(end - start));
  // The view points into scratch, so the caller must keep scratch alive and unchanged while using
  // it.
  scratch.clear();
  text_.tempSubStringBetween(start, end).toUTF8String(scratch);
  return std::string_view(scratch);
}

std::uint64_t LineMatcher::number(Group group, int base) const {
  int32_t start = 0, end = 0;
  if (!range(group, start, end)) return 0;
  // An ASCII line's groups are read where they lie, without a copy.
  if (ascii_)
    return ParseUnsigned(std::string_view(line_).substr(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start)),
                         base);
  return ParseUnsigned(text(group), base);
}

std::uint64_t LineMatcher::decimal(Group group) const {
  return number(group, 10);
}
std::uint64_t LineMatcher::hex(Group group) const {
  return number(group, 16);
}

std::uint64_t ParseUnsigned(std::string_view text, int base) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  // Skipped only when both characters are there; "0x1F" then reads 1 and 15, giving 1 * 16 + 15 =
  // 31, and a bare "0x" gives 0.
  if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
    i += 2;
  std::uint64_t value = 0;
  if (base == 10) {
    // Counts, offsets and indexes: most numbers a report holds.
    for (; i < text.size(); ++i) {
      // Unsigned on purpose: characters below "0" wrap to a huge value, so one comparison rejects
      // both sides. "12:5" stops at the colon and gives 12.
      const unsigned digit = static_cast<unsigned>(text[i]) - '0';
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    return value;
  }
  if (base == 16) {
    for (; i < text.size(); ++i) {
      const unsigned digit = DigitValue(text[i]);
      if (digit >= 16) break;
      // The shift pushes older digits out at the top, so of 17 digits the last 16 remain.
      value = value << 4 | digit;
    }
    return value;
  }
  for (; i < text.size(); ++i) {
    const unsigned digit = DigitValue(text[i]);
    if (digit >= static_cast<unsigned>(base)) break;
    value = value * static_cast<std::uint64_t>(base) + digit;
  }
  return value;
}

long long VersionNumber(std::string_view line) {
  if (line.size() < kVersionPrefix.size()) return 0;
  // strtoll needs a terminated string, which a view does not promise, hence the copy. After the
  // prefix, " 7" gives 7 and " 0x10" gives 16.
  std::string rest(line.substr(kVersionPrefix.size()));
  return std::strtoll(rest.c_str(), nullptr, 0);
}

std::string DecodeStateWord(std::uint64_t word) {
  // For 0x2402, bit 0x2 gives "Frontmost App", the three-bit fields at bits 8 and 11 both hold 4,
  // "Thread QoS Default", and the one at bit 14 holds 0, "Thread QoS Unknown".
  std::string text = (word & 0x2) ? "Frontmost App" : "Non-Frontmost App";
  text += (word & 0x20) ? ", Suppressed" : ", Non-Suppressed";
  text += (word & 0x80) ? ", Kernel mode" : ", User mode";
  // Bit 0x10 says whether idleness is known at all; without it 0x4 is ignored and neither word is
  // printed.
  if (word & 0x10) text += (word & 0x4) ? ", User Idle" : ", User Active";
  text += (word & 0x8) ? ", On Battery" : ", On AC";
  text += ", Effective ";
  text += kQosNames[(word >> 8) & 7];
  text += ", Requested ";
  text += kQosNames[(word >> 11) & 7];
  text += ", Override ";
  text += kQosNames[(word >> 14) & 7];
  return text;
}

std::int64_t IndentLevelForMatch(const LineMatcher& match, bool condensed, int initialIndent,
                                 int incrementalIndent) {
  if (condensed) {
    if (!match.has(Group::kIndentCount)) return -1;
    return CountValue(match.decimal(Group::kIndentCount));
  }
  int32_t w = match.length(Group::kIndentWhitespace);
  if (w < 0) return -1;
  if (incrementalIndent == 0) return 0;
  // With an initial indent of 4 and steps of 2, a width of 8 gives depth 2. Division rounds toward
  // zero, so a width of 3 still gives 0, and 1 gives -1.
  return (static_cast<std::int64_t>(w) - initialIndent) / incrementalIndent;
}

void SampleRangeForMatch(const LineMatcher& match, std::int64_t& startIndex, std::int64_t& endIndex) {
  // Without a range both ends become 0, the value the printing and clipping code treats as "no
  // index".
  startIndex = match.has(Group::kStartIndex) ? CountValue(match.decimal(Group::kStartIndex)) : 0;
  endIndex = match.has(Group::kEndIndex) ? CountValue(match.decimal(Group::kEndIndex)) : startIndex;
}

void ParseCallTreeNonFrameLine(const LineMatcher& match, bool condensed, int initialIndent,
                               int incrementalIndent, NonFrameLine& out) {
  // An empty pair of brackets still counts as present and gives an empty string. otherInfo, which
  // only the condensed pattern has, stands in for the same field.
  if (match.has(Group::kAngleBracketContents)) {
    out.angleBracketContents = match.text(Group::kAngleBracketContents);
  } else if (match.has(Group::kOtherInfo)) {
    out.angleBracketContents = match.text(Group::kOtherInfo);
  } else {
    out.angleBracketContents.reset();
  }
  if (match.has(Group::kStateInfo)) {
    // The condensed form carries the state as a hexadecimal word, which is spelled out here so
    // that callers get words in either form.
    out.stateInfo = condensed ? DecodeStateWord(match.hex(Group::kStateInfo)) : match.text(Group::kStateInfo);
  } else {
    out.stateInfo.reset();
  }
  if (match.has(Group::kCount)) {
    out.count = CountValue(match.decimal(Group::kCount));
    out.countAndWhitespaceLength = condensed ? -1 : match.length(Group::kCountAndWhitespace);
    // Depth is taken only from a line with a count; otherwise the caller's indentLevel stands,
    // even though the blanks are still measured below.
    out.indentLevel = IndentLevelForMatch(match, condensed, initialIndent, incrementalIndent);
  } else {
    out.count = -1;
    out.countAndWhitespaceLength = -1;
  }
  if (match.has(Group::kIndentWhitespace)) out.whitespaceLength = match.length(Group::kIndentWhitespace);
  out.isKernel = match.has(Group::kKernelDot);
  SampleRangeForMatch(match, out.startIndex, out.endIndex);
}

}  // namespace textreport
