#include "textreport/FrameLineRecogniser.h"

#include <cstring>

namespace textreport {
namespace {

// A line being read against a pattern: the character tests and the runs
// both readings take whole, and the groups they found.
class LineCursor {
 public:
  LineCursor(std::string_view line, GroupRanges& ranges)
      : s_(line), n_(static_cast<int32_t>(line.size())), ranges_(ranges) {
    for (auto& range : ranges_) range = {-1, -1};
  }

 protected:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool IsUuid(char c) { return IsHex(c) || c == '-'; }

  // Printable ASCII only: white space is then the blank alone and case
  // folding is plain. Eight bytes at a time: every frame line is looked at
  // whole, deep ones mostly blanks.
  bool printableAscii() const {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= s_.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, s_.data() + i, sizeof word);
      // A byte below 0x20 borrows into its high bit; one above 0x7e carries
      // into it or has it already. Either runs only past a byte that counts.
      const std::uint64_t below = (word - kOnes * 0x20) & ~word & kHighBits;
      const std::uint64_t above = ((word + kOnes) | word) & kHighBits;
      if (below | above) return false;
    }
    for (; i < s_.size(); ++i) {
      if (s_[i] < 0x20 || s_[i] > 0x7e) return false;
    }
    return true;
  }
  // The next blank at or after i; the end of the line when there is none.
  int32_t nextBlank(int32_t i) const {
    if (i >= n_) return n_;
    const void* blank = std::memchr(s_.data() + i, ' ', static_cast<std::size_t>(n_ - i));
    return blank ? static_cast<int32_t>(static_cast<const char*>(blank) - s_.data()) : n_;
  }
  char at(int32_t i) const { return i < n_ ? s_[static_cast<std::size_t>(i)] : '\0'; }
  int32_t blanks(int32_t i) const {
    while (i < n_ && s_[static_cast<std::size_t>(i)] == ' ') ++i;
    return i;
  }
  int32_t digits(int32_t i) const {
    while (i < n_ && IsDigit(s_[static_cast<std::size_t>(i)])) ++i;
    return i;
  }
  void set(Group group, int32_t start, int32_t end) { ranges_[static_cast<int>(group)] = {start, end}; }

  std::string_view s_;
  int32_t n_;
  GroupRanges& ranges_;
};

// The pattern read piece by piece. Each piece names the choice the engine
// makes there and why no earlier choice of the engine can succeed: a greedy
// run of blanks or digits is always taken whole (one less leaves a blank or
// digit where the pattern needs something else), an optional part is taken
// when its first characters are there, and a lazy group ends at the first
// place where what follows it can begin. When the rest of the line then
// fails, the engine would try the later choices: the reading gives up.
class Reading : LineCursor {
 public:
  using LineCursor::LineCursor;

  Recognised run();

 private:
  // "\s+\+\s+\d+" at i: the digits' bounds.
  bool plusNumber(int32_t i, int32_t& digitsStart, int32_t& end) const;
  // The image part, "(...)", from its opening parenthesis; the end after it.
  bool imagePart(int32_t open, int32_t& end);
  // Address, state and sample range, then the end of the line.
  bool tail(int32_t q);
};

bool Reading::plusNumber(int32_t i, int32_t& digitsStart, int32_t& end) const {
  int32_t plus = blanks(i);
  if (plus == i || at(plus) != '+') return false;
  int32_t number = blanks(plus + 1);
  if (number == plus + 1) return false;
  int32_t stop = digits(number);
  if (stop == number) return false;
  digitsStart = number;
  end = stop;
  return true;
}

bool Reading::imagePart(int32_t open, int32_t& end) {
  const int32_t inner = open + 1;
  // The source position: the lazy file name ends at the first place where an
  // optional ":LINE[:.,COL]" and " in " follow. Every place inside one run of
  // blanks leads to the same "in", so a run is looked at once.
  int32_t site = -1, afterIn = -1;
  for (int32_t i = nextBlank(inner + 1); i < n_; i = nextBlank(i + 1)) {
    int32_t word = blanks(i);
    if ((at(word) == 'i' || at(word) == 'I') && (at(word + 1) == 'n' || at(word + 1) == 'N') &&
        at(word + 2) == ' ') {
      site = i;
      afterIn = blanks(word + 2);
      break;
    }
    i = word - 1;
  }
  int32_t u = inner;
  if (site >= 0) {
    // The earliest start of ":LINE,COL" or ":LINE" that ends at the blanks.
    int32_t columnStart = site;
    while (columnStart > inner && IsDigit(at(columnStart - 1))) --columnStart;
    int32_t fileEnd = site;
    if (columnStart < site && columnStart - 1 > inner) {
      char separator = at(columnStart - 1);
      int32_t lineStart = columnStart - 1;
      while (lineStart > inner && IsDigit(at(lineStart - 1))) --lineStart;
      if ((separator == ':' || separator == '.' || separator == ',') && lineStart < columnStart - 1 &&
          lineStart - 1 >= inner + 1 && at(lineStart - 1) == ':') {
        fileEnd = lineStart - 1;
        set(Group::kSourceLineNumber, lineStart, columnStart - 1);
        set(Group::kSourceColumnNumber, columnStart, site);
      } else if (separator == ':') {
        fileEnd = columnStart - 1;
        set(Group::kSourceLineNumber, columnStart, site);
      }
    }
    set(Group::kSourceFilepath, inner, fileEnd);
    u = afterIn;
  }
  // The image: a UUID in angle brackets, else a lazy name up to the first
  // " + OFFSET)".
  int32_t offsetStart = 0, offsetEnd = 0;
  if (at(u) == '<') {
    int32_t stop = u + 1;
    while (stop < n_ && IsUuid(at(stop))) ++stop;
    int32_t length = stop - (u + 1);
    if (length >= 32 && length <= 36 && at(stop) == '>') {
      if (!plusNumber(stop + 1, offsetStart, offsetEnd) || at(offsetEnd) != ')') return false;
      set(Group::kBinaryUuid, u + 1, stop);
      set(Group::kOffsetIntoBinary, offsetStart, offsetEnd);
      end = offsetEnd + 1;
      return true;
    }
  }
  for (int32_t j = nextBlank(u + 1); j < n_; j = nextBlank(j + 1)) {
    if (plusNumber(j, offsetStart, offsetEnd) && at(offsetEnd) == ')') {
      set(Group::kBinaryName, u, j);
      set(Group::kOffsetIntoBinary, offsetStart, offsetEnd);
      end = offsetEnd + 1;
      return true;
    }
    j = blanks(j) - 1;
  }
  return false;
}

bool Reading::tail(int32_t q) {
  int32_t j = blanks(q);
  if (j > q && at(j) == '[') {
    int32_t hex = j + 1;
    if (at(hex) == '0' && (at(hex + 1) == 'x' || at(hex + 1) == 'X') && IsHex(at(hex + 2))) hex += 2;
    int32_t stop = hex;
    while (stop < n_ && IsHex(at(stop))) ++stop;
    if (stop > hex && at(stop) == ']') {
      set(Group::kAddress, j + 1, stop);
      q = stop + 1;
    }
  }
  j = blanks(q);
  if (j > q && at(j) == '(' && j + 2 < n_) {
    std::size_t close = s_.find(')', static_cast<std::size_t>(j + 2));
    if (close != std::string_view::npos) {
      set(Group::kStateInfo, j + 1, static_cast<int32_t>(close));
      q = static_cast<int32_t>(close) + 1;
    }
  }
  j = blanks(q);
  if (j > q && IsDigit(at(j))) {
    int32_t stop = digits(j);
    set(Group::kStartIndex, j, stop);
    q = stop;
    int32_t dash = blanks(q);
    if (at(dash) == '-') {
      int32_t number = blanks(dash + 1);
      int32_t numberEnd = digits(number);
      if (numberEnd > number) {
        set(Group::kEndIndex, number, numberEnd);
        q = numberEnd;
      }
    }
  }
  return q == n_;
}

Recognised Reading::run() {
  // What every match begins with decides a miss for any line.
  if (n_ == 0 || at(0) != ' ') return Recognised::kNoMatch;
  int32_t i = blanks(0);
  bool kernel = at(i) == '*';
  if (kernel) ++i;
  if (i >= n_) return Recognised::kNoMatch;
  unsigned char first = static_cast<unsigned char>(at(i));
  if (first < 0x80 && !IsDigit(at(i))) return Recognised::kNoMatch;

  if (!printableAscii()) return Recognised::kUnsure;
  if (kernel) set(Group::kKernelDot, i - 1, i);
  set(Group::kIndentWhitespace, 0, i);
  int32_t countEnd = digits(i);
  int32_t body = blanks(countEnd);
  // The count's digits are taken whole and the blank after them is needed:
  // a count glued to other text (an image line's "0x55...") matches nowhere.
  if (body == countEnd) return Recognised::kNoMatch;
  set(Group::kCount, i, countEnd);
  set(Group::kCountAndWhitespace, i, body);

  int32_t rest = 0, offsetStart = 0, offsetEnd = 0;
  if (s_.substr(static_cast<std::size_t>(body), 3) == "???") {
    rest = body + 3;
    if (plusNumber(rest, offsetStart, offsetEnd)) {
      set(Group::kOffsetIntoUnknownSymbol, offsetStart, offsetEnd);
      rest = offsetEnd;
    }
  } else {
    // The lazy symbol name ends at the first " + OFFSET".
    int32_t j = nextBlank(body);
    for (; j < n_; j = nextBlank(j + 1)) {
      if (plusNumber(j, offsetStart, offsetEnd)) break;
      j = blanks(j) - 1;
    }
    if (j >= n_) return Recognised::kUnsure;
    set(Group::kSymbolName, body, j);
    set(Group::kOffsetIntoSymbol, offsetStart, offsetEnd);
    rest = offsetEnd;
  }

  int32_t open = blanks(rest);
  if (open > rest && at(open) == '(') {
    int32_t end = 0;
    if (!imagePart(open, end)) return Recognised::kUnsure;
    rest = end;
  }
  return tail(rest) ? Recognised::kMatch : Recognised::kUnsure;
}

// The image pattern on its common shape. The engine takes the blanks, mark
// and addresses whole (fewer leaves a character no later part accepts).
// After the blanks before the name, a bundle identifier (a word with two
// inner dots) or else a lazy name ending at a word boundary must be followed
// by blanks: the only blanks after the word's start are those that end it,
// so either alternative is the whole word, when its last character is a
// word character. A version would begin with a digit or "(", where this
// shape has "<"; a segment name would need a non-blank right after ">".
class ImageReading : LineCursor {
 public:
  using LineCursor::LineCursor;

  Recognised run();

 private:
  static bool IsWordCharacter(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // "0x" and hexadecimal digits at i: where they end, or -1.
  int32_t address(int32_t i) const {
    if (at(i) != '0' || (at(i + 1) != 'x' && at(i + 1) != 'X') || !IsHex(at(i + 2))) return -1;
    i += 2;
    while (i < n_ && IsHex(at(i))) ++i;
    return i;
  }
  bool isBundleIdentifier(int32_t start, int32_t end) const;
};

// "\S+\.\S+\.\S+" over the whole word: a dot after its first character and
// another at least two further on, before its last character.
bool ImageReading::isBundleIdentifier(int32_t start, int32_t end) const {
  int32_t first = -1;
  for (int32_t i = start + 1; i < end - 1; ++i) {
    if (at(i) != '.') continue;
    if (first < 0) {
      first = i;
    } else if (i >= first + 2) {
      return true;
    }
  }
  return false;
}

Recognised ImageReading::run() {
  if (!printableAscii()) return Recognised::kUnsure;
  int32_t i = blanks(0);
  if (at(i) == '*') {
    set(Group::kKernelDot, i, i + 1);
    ++i;
  }
  int32_t startEnd = address(i);
  if (startEnd < 0) return Recognised::kUnsure;
  set(Group::kStartAddress, i, startEnd);
  int32_t dash = blanks(startEnd);
  if (at(dash) != '-') return Recognised::kUnsure;
  int32_t endStart = blanks(dash + 1);
  int32_t endEnd = address(endStart);
  if (endEnd < 0) return Recognised::kUnsure;
  set(Group::kEndAddress, endStart, endEnd);
  int32_t word = blanks(endEnd);
  if (word == endEnd) return Recognised::kUnsure;
  int32_t wordEnd = word;
  while (wordEnd < n_ && at(wordEnd) != ' ') {
    char c = at(wordEnd);
    if (c == '?' || c == '<' || c == '(') return Recognised::kUnsure;
    ++wordEnd;
  }
  if (wordEnd == word || !IsWordCharacter(at(wordEnd - 1))) return Recognised::kUnsure;
  int32_t open = blanks(wordEnd);
  if (open == wordEnd || at(open) != '<') return Recognised::kUnsure;
  int32_t uuidEnd = open + 1;
  while (uuidEnd < n_ && (IsHex(at(uuidEnd)) || at(uuidEnd) == '-')) ++uuidEnd;
  int32_t uuidLength = uuidEnd - (open + 1);
  if (uuidLength < 32 || uuidLength > 36 || at(uuidEnd) != '>') return Recognised::kUnsure;
  int32_t after = uuidEnd + 1;
  int32_t path = blanks(after);
  if (after < n_ && (path == after || path == n_)) return Recognised::kUnsure;
  set(isBundleIdentifier(word, wordEnd) ? Group::kBundleIdentifier : Group::kName, word, wordEnd);
  set(Group::kBinaryUuid, open + 1, uuidEnd);
  if (path < n_) set(Group::kBinaryPath, path, n_);
  return Recognised::kMatch;
}

}  // namespace

Recognised RecogniseFullImageLine(std::string_view line, GroupRanges& ranges) {
  return ImageReading(line, ranges).run();
}

Recognised RecogniseFullFrameLine(std::string_view line, GroupRanges& ranges) {
  return Reading(line, ranges).run();
}

}  // namespace textreport
